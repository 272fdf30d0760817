// The converter's progress panel: the stage, a whole percentage with its bar (whose accessible
// value names the stage too) and a detail line, fed by the native progress events and by the
// converter's own steps; marked complete at 100 % and marked as an error only by the converter.
import type { LoraConversionProgress } from "../generated/commands";

export interface ConversionProgress {
  label: string;
  percent: number;
  detail: string;
}

/** A native progress payload, or one of the converter's own steps (which counts no factor groups). */
export type ProgressStep = Pick<LoraConversionProgress, "label" | "percent"> & Partial<Pick<LoraConversionProgress, "completed" | "total">>;

/** What the panel shows for one progress payload. */
export function progressOf(payload: ProgressStep): ConversionProgress {
  const percent = Math.min(100, Math.max(0, Math.round(payload.percent)));
  const completed = Math.max(0, Math.round(payload.completed ?? 0));
  const total = Math.max(0, Math.round(payload.total ?? 0));
  return {
    label: payload.label || "Converting LoRA",
    percent,
    detail: total > 0 ? `${Math.min(completed, total)} of ${total} factor groups converted` : "Secure package processing is in progress.",
  };
}

// The payloads' own detail speaks of work in progress; a finished run says it finished.
export const FINISHED = "Conversion and installation finished.";

const IDS = { panel: "loraConversionProgress", stage: "loraConversionStage", percent: "loraConversionPercent", bar: "loraConversionBar", detail: "loraConversionDetail" };

export class ProgressPanel {
  constructor(private readonly doc: Document) {}

  private element(id: string): HTMLElement | null {
    return this.doc.getElementById(id);
  }

  private write(stage: string, percent: number, detail: string): void {
    const texts: [string, string][] = [
      [IDS.stage, stage],
      [IDS.percent, `${percent}%`],
      [IDS.detail, detail],
    ];
    for (const [id, value] of texts) {
      const element = this.element(id);
      if (element) element.textContent = value;
    }
    const bar = this.element(IDS.bar);
    if (bar instanceof HTMLProgressElement) bar.value = percent;
    bar?.setAttribute("aria-valuetext", `${stage}, ${percent}%`);
  }

  /** Hidden, back at its first words. */
  reset(): void {
    const panel = this.element(IDS.panel);
    panel?.classList.remove("complete", "error");
    if (panel) panel.hidden = true;
    this.write("Preparing Convert & Install", 0, "Waiting to begin.");
  }

  /** Shows a payload (native or the converter's own step). */
  show(payload: ProgressStep): void {
    const progress = progressOf(payload);
    const panel = this.element(IDS.panel);
    if (!panel) return;
    panel.hidden = false;
    panel.classList.remove("error");
    panel.classList.toggle("complete", progress.percent === 100);
    this.write(progress.label, progress.percent, progress.detail);
  }

  /** The end of a successful run: complete, in words that say it has finished. */
  finish(stage: string): void {
    this.show({ label: stage, percent: 100 });
    this.write(stage, 100, FINISHED);
  }

  /** Marks the shown panel as stopped by an error, with its stage and detail. */
  markError(stage: string, detail: string): void {
    const panel = this.element(IDS.panel);
    if (!panel || panel.hidden) return;
    panel.classList.remove("complete");
    panel.classList.add("error");
    const bar = this.element(IDS.bar);
    this.write(stage, bar instanceof HTMLProgressElement ? Math.round(bar.value) : 0, detail);
  }
}
