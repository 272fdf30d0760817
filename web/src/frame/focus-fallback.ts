// A control can be out of reach when focus should go back to it (folded into a closed menu, for
// one). The container that hides it names, with this mark, the control that stands in for it.
export const FOCUS_FALLBACK = "data-focus-fallback";

/** The stand-in named around the element, when it can take the focus; else null. */
export function focusFallback(element: HTMLElement | null): HTMLElement | null {
  const holder = element?.isConnected ? element.closest(`[${FOCUS_FALLBACK}]`) : null;
  const fallback = holder ? element!.ownerDocument.getElementById(holder.getAttribute(FOCUS_FALLBACK) ?? "") : null;
  return fallback && fallback.getClientRects().length > 0 && !fallback.closest("[inert], [hidden]") ? fallback : null;
}

/** The element itself while it can take the focus, else its stand-in. */
export function focusReturnTarget(element: HTMLElement | null): HTMLElement | null {
  if (!element?.isConnected) return null;
  if (element.getClientRects().length > 0 && !element.closest("[inert], [hidden]")) return element;
  return focusFallback(element);
}
