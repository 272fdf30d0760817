// Images reach the page only as data URLs answered by native commands. They are kept in one
// small cache (each can be several megabytes), and one command call serves every request for
// the same key while it runs. Metadata and the facts of loaded images have caches of their own.
import type { Bridge, InvokeArguments } from "../frame/bridge";
import type { CommandName, MediaMetadata } from "../generated/commands";
import { LruCache } from "./lru";

export const IMAGE_CACHE_SIZE = 24;
export const METADATA_CACHE_SIZE = 128;
export const FACTS_CACHE_SIZE = 128;

export const INVALID_IMAGE_DATA = "The local image bridge returned invalid image data";

export interface ImageFacts {
  width: number;
  height: number;
  bytes: number;
}

export type ImageCommand = "get_recent_image" | "get_active_image" | "get_uploaded_image" | "get_style_image";

export class ImageCache {
  readonly images = new LruCache<string>(IMAGE_CACHE_SIZE);
  readonly metadata = new LruCache<MediaMetadata>(METADATA_CACHE_SIZE);
  readonly facts = new LruCache<ImageFacts>(FACTS_CACHE_SIZE);
  private readonly loading = new Map<string, Promise<string>>();

  constructor(private readonly bridge: Bridge) {}

  /** The data URL under the key, fetched with the image command when it is not cached. */
  fetch<C extends ImageCommand & CommandName>(command: C, key: string, ...args: InvokeArguments<C>): Promise<string> {
    return this.load(key, () => this.bridge.invoke(command, ...args));
  }

  /**
   * The data URL under the key: from the cache, from the load already under way, or from
   * `call`. Without the native bridge there is none (""). An answer that is not an image data
   * URL fails and caches nothing.
   */
  load(key: string, call: () => Promise<unknown>): Promise<string> {
    if (!this.bridge.available) return Promise.resolve("");
    const cached = this.images.get(key);
    if (cached !== undefined) return Promise.resolve(cached);
    const running = this.loading.get(key);
    if (running) return running;
    let started: Promise<unknown>;
    try {
      started = Promise.resolve(call());
    } catch (error) {
      started = Promise.reject(error);
    }
    const load = started.then((answer) => {
      if (typeof answer !== "string" || !answer.startsWith("data:image/")) throw new Error(INVALID_IMAGE_DATA);
      this.images.set(key, answer);
      return answer;
    });
    const forget = () => {
      if (this.loading.get(key) === load) this.loading.delete(key);
    };
    load.then(forget, forget);
    this.loading.set(key, load);
    return load;
  }

  /** The metadata of a saved image: from the cache, else asked for and then cached. */
  async fetchMetadata(name: string): Promise<MediaMetadata> {
    const cached = this.metadata.get(name);
    if (cached) return cached;
    const payload = await this.bridge.invoke("get_image_metadata", { name });
    this.metadata.set(name, payload);
    return payload;
  }

  drop(key: string): void {
    this.images.delete(key);
  }
}

/** The decoded size of a data URL's base64 payload; 0 without a comma. */
export function dataUrlBytes(url: string): number {
  const comma = url.indexOf(",");
  if (comma < 0) return 0;
  const payload = url.slice(comma + 1);
  const padding = payload.endsWith("==") ? 2 : payload.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((payload.length * 3) / 4) - padding);
}
