// The progress panel of a long native operation: a phase, a whole percentage with its bar, a
// detail line and a cancel button, shown only while the operation reports itself active.
export interface ProgressView {
  visible: boolean;
  percent: number;
  phase: string;
  detail: string;
  cancelDisabled: boolean;
}

/** The element ids of one panel. */
export interface ProgressPanelIds {
  panel: string;
  bar: string;
  percent: string;
  phase: string;
  detail: string;
  cancel: string;
}

/** A reported percent clamped to 0..100; anything but a finite number counts as 0. */
export function clampPercent(value: unknown): number {
  const raw = typeof value === "number" && Number.isFinite(value) ? value : 0;
  return Math.min(100, Math.max(0, raw));
}

export function showProgress(doc: Document, ids: ProgressPanelIds, view: ProgressView): void {
  const panel = doc.getElementById(ids.panel);
  if (!panel) return;
  panel.hidden = !view.visible;
  const bar = doc.getElementById(ids.bar);
  if (bar instanceof HTMLProgressElement) bar.value = view.percent;
  const texts: [string, string][] = [
    [ids.percent, `${Math.round(view.percent)}%`],
    [ids.phase, view.phase],
    [ids.detail, view.detail],
  ];
  for (const [id, text] of texts) {
    const element = doc.getElementById(id);
    if (element) element.textContent = text;
  }
  const cancel = doc.getElementById(ids.cancel);
  if (cancel instanceof HTMLButtonElement) cancel.disabled = view.cancelDisabled;
}
