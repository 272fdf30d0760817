// The top bar's engine chip and the Create run status line, as the bring-up sets them.
export type ChipTone = "ready" | "running" | "warning" | "error" | "neutral";

export interface ChipState {
  text: string;
  tone: ChipTone;
  title: string;
  label: string;
}

export const VERIFYING: ChipState = {
  text: "Verifying AI Runtimes…",
  tone: "warning",
  title: "Verifying signed runtime receipts and installed content before engine launch",
  label: "Verifying AI runtimes",
};

const RUNTIME_PROBLEM = /manage runtimes|qor-service-core|service runtime/i;

/** A failed engine start: a missing or broken service runtime sends the user to the runtimes. */
export function bringUpFailure(error: string): ChipState {
  const heading = RUNTIME_PROBLEM.test(error) ? "Runtime Required" : "Engine Needs Attention";
  return { text: heading, tone: "error", title: error, label: `${heading}. ${error}` };
}

export function setEngineChip(state: ChipState, doc: Document = document): void {
  const chip = doc.getElementById("serviceStatus");
  if (chip) {
    chip.dataset.tone = state.tone;
    chip.title = state.title;
    chip.setAttribute("aria-label", state.label);
  }
  const label = doc.getElementById("serviceStatusText");
  if (label) label.textContent = state.text;
}

export function setRunStatus(title: string, detail: string, doc: Document = document): void {
  const heading = doc.getElementById("runStatusTitle");
  if (heading) heading.textContent = title;
  const line = doc.getElementById("runStatusDetail");
  if (line) line.textContent = detail;
}
