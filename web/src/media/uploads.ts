// Upload tokens: every image the user adds becomes an engine upload named by a token. The screen
// that holds one previews it through the image cache and discards it natively (and from the
// cache) once it is replaced or no longer needed.
import type { Bridge } from "../frame/bridge";
import type { ImageUpload } from "../generated/commands";

export const UPLOADED_PREFIX = "uploaded:";
export const NO_IMAGE_TOKEN = "The app engine did not return an image token.";

/** The image cache key of an upload's preview. */
export const uploadedKey = (token: string) => UPLOADED_PREFIX + token;

/** The `token` of an upload answer; "" for a picker the user cancelled. */
export function uploadTokenOf(answer: ImageUpload | null): string {
  return answer?.token ?? "";
}

/** Discards an upload natively and forgets its cached preview. */
export function discardUpload(bridge: Bridge, dropCached: (key: string) => void, token: string): Promise<unknown> {
  dropCached(uploadedKey(token));
  return bridge.invoke("discard_uploaded_image", { token });
}

/** The upload's preview as a data URL, through the image cache. */
export function loadUploaded(bridge: Bridge, cached: (key: string, load: () => Promise<unknown>) => Promise<unknown>, token: string): Promise<unknown> {
  return cached(uploadedKey(token), () => bridge.invoke("get_uploaded_image", { token }));
}
