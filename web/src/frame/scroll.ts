// Scrolling started by the script is smooth unless the system asks for reduced motion.
export function scrollBehavior(): ScrollBehavior {
  return window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ? "instant" : "smooth";
}

export function scrollIntoViewGently(element: Element, block: ScrollLogicalPosition = "start"): void {
  element.scrollIntoView({ behavior: scrollBehavior(), block });
}
