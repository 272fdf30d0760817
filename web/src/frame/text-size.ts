// Text size of the whole page, in eight fixed steps. With the native side the web view itself is
// zoomed; without it (or when that is refused) the page zooms itself by style.
import type { Bridge } from "./bridge";
import { GenerationToken } from "./generation";
import { STORAGE_KEYS, writeText } from "./storage-keys";

export const TEXT_SIZE_STEPS: readonly number[] = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

const SHORTCUTS = "Keyboard shortcuts: Ctrl+Plus, Ctrl+Minus, or Ctrl+0.";

/** Anything that is not exactly one of the steps (as a number, or as its stored text) is 1. */
export function normalizeScale(value: unknown): number {
  if (typeof value === "number") return TEXT_SIZE_STEPS.includes(value) ? value : 1;
  if (typeof value === "string") return TEXT_SIZE_STEPS.find((step) => String(step) === value) ?? 1;
  return 1;
}

/** One step up or down from `scale`; the ends hold. */
export function stepScale(scale: number, direction: 1 | -1): number {
  const at = TEXT_SIZE_STEPS.indexOf(normalizeScale(scale));
  const next = Math.min(TEXT_SIZE_STEPS.length - 1, Math.max(0, at + direction));
  return TEXT_SIZE_STEPS[next]!;
}

export function textSizeTitle(scale: number): string {
  return `Text size: ${Math.round(scale * 100)}%. ${SHORTCUTS}`;
}

/** What a key press asks of the text size, or null when it is not a text-size shortcut. */
export function textSizeKey(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">): "up" | "down" | "reset" | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  switch (event.key) {
    case "+":
    case "=":
      return "up";
    case "-":
    case "_":
      return "down";
    case "0":
      return "reset";
    default:
      return null;
  }
}

export class TextSize {
  private scale = 1;
  // A late answer for an older size must not undo a newer one.
  private readonly zoomCalls = new GenerationToken();

  constructor(
    private readonly bridge: Bridge,
    private readonly select: HTMLSelectElement | null,
    private readonly root: HTMLElement = document.documentElement,
  ) {}

  current(): number {
    return this.scale;
  }

  apply(value: unknown, persist = true): void {
    const scale = normalizeScale(value);
    this.scale = scale;
    if (this.select) {
      this.select.value = String(scale);
      const label = this.select.closest("label");
      label?.setAttribute("data-scale", String(scale));
      if (label) label.title = textSizeTitle(scale);
    }
    if (persist) writeText(STORAGE_KEYS.uiZoom, String(scale));
    if (!this.bridge.available) {
      this.zoomByStyle(scale);
      return;
    }
    const token = this.zoomCalls.begin();
    this.bridge.invoke("set_ui_zoom", { scale }).then(
      () => {
        if (this.zoomCalls.isCurrent(token)) this.zoomByStyle(1);
      },
      () => {
        if (this.zoomCalls.isCurrent(token)) this.zoomByStyle(scale);
      },
    );
  }

  /** Handles the text-size shortcuts; true when the key was one of them. */
  handleKey(event: KeyboardEvent): boolean {
    const wish = textSizeKey(event);
    if (!wish) return false;
    event.preventDefault();
    this.apply(wish === "reset" ? 1 : stepScale(this.scale, wish === "up" ? 1 : -1));
    return true;
  }

  private zoomByStyle(scale: number): void {
    if (scale === 1) this.root.style.removeProperty("zoom");
    else this.root.style.setProperty("zoom", String(scale));
  }
}
