// Page-level signals: plain events on the document that let screens hear about shared changes
// without importing each other.
export const PAGE_SIGNALS = Object.freeze({
  /** The shared assistant model was stored; the Prompt Assistant and Style Studio reload it. */
  assistantModelChanged: "assistant-model-changed",
  /** Clear Private Data finished; screens drop their private history. */
  privateHistoryCleared: "qor:private-history-cleared",
});

export type PageSignal = (typeof PAGE_SIGNALS)[keyof typeof PAGE_SIGNALS];

export function emitPageSignal(signal: PageSignal): void {
  if (typeof document === "undefined") return;
  document.dispatchEvent(new Event(signal));
}

/** Returns the function that stops listening. */
export function onPageSignal(signal: PageSignal, handler: () => void): () => void {
  document.addEventListener(signal, handler);
  return () => document.removeEventListener(signal, handler);
}
