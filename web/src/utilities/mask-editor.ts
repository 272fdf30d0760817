// The edit-area mask of a masked utility: a 512 × 512 canvas, black where the image is kept and
// white where it is regenerated, painted with the pointer or from the keyboard. Erasing paints
// black and never takes back that something was painted.
export const MASK_SIZE = 512;
export const DEFAULT_BRUSH = 32;
export const MIN_BRUSH = 4;
export const MAX_BRUSH = 96;

export interface MaskEditorDeps {
  doc: Document;
  /** Something about the mask changed that the run button depends on. */
  changed(): void;
}

/** A keyboard move: half the brush size, at least 4 pixels, kept inside the canvas. */
export function moveBrush(position: number, direction: -1 | 1, brush: number): number {
  const step = Math.max(MIN_BRUSH, brush / 2);
  return Math.min(MASK_SIZE - 1, Math.max(0, position + direction * step));
}

export class MaskEditor {
  private x = MASK_SIZE / 2;
  private y = MASK_SIZE / 2;
  private painted = false;
  private erasing = false;
  private pressed = false;

  constructor(private readonly deps: MaskEditorDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get canvas(): HTMLCanvasElement | null {
    return this.$<HTMLCanvasElement>("utilityMaskCanvas");
  }

  isPainted(): boolean {
    return this.painted;
  }

  brushPosition(): { x: number; y: number } {
    return { x: this.x, y: this.y };
  }

  private brush(): number {
    const value = Number(this.$<HTMLInputElement>("utilityBrushSize")?.value);
    return Number.isFinite(value) ? Math.min(MAX_BRUSH, Math.max(MIN_BRUSH, value)) : DEFAULT_BRUSH;
  }

  private status(value: string): void {
    const line = this.$("utilityMaskStatus");
    if (line) line.textContent = value;
  }

  wire(): void {
    const canvas = this.canvas;
    if (!canvas) return;
    canvas.addEventListener("pointerdown", (event) => {
      canvas.setPointerCapture(event.pointerId);
      this.pressed = true;
      this.paintAt(event);
    });
    canvas.addEventListener("pointermove", (event) => {
      if (this.pressed) this.paintAt(event);
    });
    for (const type of ["pointerup", "pointercancel"] as const) canvas.addEventListener(type, () => (this.pressed = false));
    canvas.addEventListener("keydown", (event) => this.key(event));
    this.$("utilityErase")?.addEventListener("click", () => this.setErasing(!this.erasing));
    this.$("utilityClearMask")?.addEventListener("click", () => this.reset());
    this.reset();
  }

  /** A fresh black canvas, the brush in the centre, nothing painted; the erase mode stays. */
  reset(): void {
    const context = this.canvas?.getContext("2d");
    if (context) {
      context.fillStyle = "#000000";
      context.fillRect(0, 0, MASK_SIZE, MASK_SIZE);
    }
    this.x = MASK_SIZE / 2;
    this.y = MASK_SIZE / 2;
    this.painted = false;
    this.status("");
    this.deps.changed();
  }

  private setErasing(erasing: boolean): void {
    this.erasing = erasing;
    const toggle = this.$("utilityErase");
    if (toggle) {
      toggle.textContent = erasing ? "Paint" : "Erase";
      toggle.setAttribute("aria-pressed", String(erasing));
    }
  }

  private paintAt(event: PointerEvent): void {
    const canvas = this.canvas;
    if (!canvas) return;
    const box = canvas.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return;
    this.x = ((event.clientX - box.left) * canvas.width) / box.width;
    this.y = ((event.clientY - box.top) * canvas.height) / box.height;
    this.paint();
  }

  private paint(): void {
    const context = this.canvas?.getContext("2d");
    if (!context) return;
    context.fillStyle = this.erasing ? "#000000" : "#ffffff";
    context.beginPath();
    context.arc(this.x, this.y, this.brush() / 2, 0, Math.PI * 2);
    context.fill();
    if (!this.erasing && !this.painted) {
      this.painted = true;
      this.deps.changed();
    }
  }

  private key(event: KeyboardEvent): void {
    const moves: Record<string, [axis: "x" | "y", direction: -1 | 1]> = {
      ArrowLeft: ["x", -1],
      ArrowRight: ["x", 1],
      ArrowUp: ["y", -1],
      ArrowDown: ["y", 1],
    };
    const move = moves[event.key];
    if (move) {
      event.preventDefault();
      const [axis, direction] = move;
      this[axis] = moveBrush(this[axis], direction, this.brush());
      this.status(`Mask brush at ${Math.round(this.x)}, ${Math.round(this.y)}. Press Space or Enter to paint.`);
      return;
    }
    if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      this.paint();
      this.status(this.erasing ? "Mask area erased at the keyboard brush position." : "Edit area painted at the keyboard brush position.");
    }
  }

  /** The mask as the PNG data URL the upload takes. */
  dataUrl(): string {
    return this.canvas?.toDataURL("image/png") ?? "";
  }
}
