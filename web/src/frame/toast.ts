// The page's one toast: a new message replaces the shown one and restarts its timer.
export const TOAST_MS = 2_200;
export const ERROR_TOAST_MS = 6_000;

export class Toast {
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly element: HTMLElement | null) {}

  show(text: string, error = false): void {
    const element = this.element;
    if (!element) return;
    clearTimeout(this.timer);
    element.textContent = text;
    element.classList.toggle("error", error);
    element.classList.add("show");
    this.timer = setTimeout(() => {
      this.timer = undefined;
      element.classList.remove("show");
    }, error ? ERROR_TOAST_MS : TOAST_MS);
  }
}
