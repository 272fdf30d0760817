// The native events the page hears for its whole life. (The LoRA conversion progress is heard
// only while a conversion runs, by that screen.)
import type { Bridge } from "./bridge";
import type { Toast } from "./toast";
import type { VisualPrivacy } from "./visual-privacy";

export const CLOSE_BLOCKED_FALLBACK = "An operation is still finishing.";

/**
 * The state a "visual-privacy-changed" payload asks for: only an explicit false turns it off, so
 * that whatever else arrives keeps media hidden.
 */
export function privacyFromPayload(payload: unknown): boolean {
  const enabled = payload !== null && typeof payload === "object" ? (payload as { enabled?: unknown }).enabled : undefined;
  return enabled !== false;
}

export function listenNativeEvents(bridge: Bridge, toast: Toast, privacy: VisualPrivacy): void {
  if (!bridge.canListen) return;
  void bridge.listen("close-blocked", ({ payload }) => {
    toast.show(payload || CLOSE_BLOCKED_FALLBACK);
  });
  // The native side already holds this state: apply it quietly and do not echo it back.
  void bridge.listen("visual-privacy-changed", ({ payload }) => privacy.set(privacyFromPayload(payload), false, false));
}
