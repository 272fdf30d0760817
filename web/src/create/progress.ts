// How far a queue item has come, as a percentage and a label: from its status and phase, and
// while it runs from the engine's log (step counters, progress bars, exact HiDream segments).
import type { ShownItem } from "./queue-items";
import { queueItemsOf, type StatusDocument } from "./status-doc";

export interface Progress {
  percent: number;
  label: string;
  /** The share of the current image done, 0..1 (0 unless the log or phase says more). */
  fraction: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

const PHASE_LABELS: Readonly<Record<string, string>> = {
  "waiting-for-npu": "Waiting for NPU",
  "npu-preparing": "Preparing NPU Worker",
  "npu-releasing": "Releasing NPU Contexts",
  "vae-decoding": "CPU VAE Decode",
  publishing: "Publishing Image",
};

const BATCH_HEADER = /\[\s*\d+\s*\/\s*\d+\s*·[^\]]*\]\s+Starting\b/i;
const STEP_COUNTER = /\b(?:step|preview)\b\D{0,16}?(\d+)\s*\/\s*(\d+)/i;
const PROGRESS_BAR = /\|[|=>#\s]*\|?\s*(\d+)\s*\/\s*(\d+)\s*-/;
const KREA_PROGRESS = /\[krea-progress\].*?\bstep\b\D*?(\d+).*?\bblock\b\D*?\d/i;
const HIDREAM_SEGMENT = /HiDream exact segment\D*?(\d+)\s*-\s*(\d+).*?\bstarting\b/i;
const WORKER_ROLES = new Set(["exclusive", "anchor", "companion"]);

/** The lines after the last batch header ("[1/3 · model] Starting"); all of them without one. */
export function linesAfterBatchHeader(lines: readonly string[]): string[] {
  let last = -1;
  lines.forEach((line, at) => {
    if (BATCH_HEADER.test(line)) last = at;
  });
  return lines.slice(last + 1);
}

/** The log lines that speak of this item; null when another model's worker holds the NPU. */
function relevantLines(doc: StatusDocument, item: ShownItem): string[] | null {
  const lines = doc?.logs ?? [];
  const workers = doc?.scheduler.activeWorkers ?? [];
  if (workers.length === 0) return linesAfterBatchHeader(lines);
  const own = workers.find((worker) => WORKER_ROLES.has(worker.role) && worker.outputIdentity === item.queueItemId && item.queueItemId !== "");
  if (!own) return null;
  const role = own.role;
  const name = item.name;
  if ((role === "anchor" || role === "companion") && name) {
    const prefix = `[${role} · ${name}]`.toLowerCase();
    return lines.filter((line) => line.trimStart().toLowerCase().startsWith(prefix));
  }
  return linesAfterBatchHeader(lines);
}

/** The step reached in the newest line that reports one, when it makes sense. */
function stepFromLog(lines: readonly string[], steps: number): { a: number; b: number } | null {
  for (let at = lines.length - 1; at >= 0; at -= 1) {
    const line = lines[at]!;
    let match = STEP_COUNTER.exec(line) ?? PROGRESS_BAR.exec(line);
    let a: number;
    let b: number;
    if (match) {
      a = Number(match[1]);
      b = Number(match[2]);
    } else {
      match = KREA_PROGRESS.exec(line);
      if (!match) continue;
      a = Number(match[1]);
      b = steps;
    }
    return b > 0 && a >= 0 && a <= b ? { a, b } : null;
  }
  return null;
}

function segmentFromLog(lines: readonly string[], steps: number) {
  for (let at = lines.length - 1; at >= 0; at -= 1) {
    const match = HIDREAM_SEGMENT.exec(lines[at]!);
    if (!match) continue;
    const first = clamp(Number(match[1]), 1, steps);
    const last = clamp(Number(match[2]), first, steps);
    const length = last - first + 1;
    const total = Math.ceil(steps / length);
    const index = clamp(Math.ceil(first / length), 1, total);
    return { first, last, total, index };
  }
  return null;
}

/** "Stage-name" as "Stage Name". */
function stageLabel(stage: string): string {
  return stage
    .replace(/-/g, " ")
    .split(" ")
    .map((word) => (word ? word[0]!.toUpperCase() + word.slice(1) : word))
    .join(" ");
}

/** Item progress, from its counts, status and phase, and while it runs from the log. */
export function itemProgress(doc: StatusDocument, item: ShownItem): Progress {
  const n = Math.max(0, item.completed);
  const r = Math.max(1, item.total);
  const s = Math.max(0, item.steps);
  const status = item.status;
  const running = status === "running";
  const share = (value: number, high = 100) => clamp((value / r) * 100, 0, high);
  const image = () => `Image ${Math.min(n + 1, r)} of ${r} · `;
  const done = (label: string, percent: number, fraction = 0): Progress => ({ percent, label, fraction });

  if (status === "complete") {
    return done(s > 0 ? `Complete · ${s} of ${s} Steps` : `Complete · ${n || r} of ${r}`, 100);
  }
  if (status === "paused") return done(r > 1 ? `Paused · ${n} of ${r} Images Complete` : "Paused Before Start", share(n));
  if (status === "cancelling") return done("Stopping This Model", share(n));
  if (status === "cancelled") return done(n > 0 ? `Stopped · ${n} of ${r} Images Kept` : "Removed from Queue", share(n));

  const stage = item.stage;
  if (item.workflow === "utility" && stage) {
    const completed = item.stageCompleted;
    const total = item.stageTotal;
    const label = stageLabel(stage) + (total > 1 ? ` · ${completed} of ${total}` : "");
    const percent = stage === "complete" ? 100 : total > 0 ? clamp((completed / total) * 100, 1, 99) : 3;
    return done(label, percent);
  }

  const phase = item.phase;
  if (phase === "text-encoding") return done(r > 1 ? `${image()}Text Encoding` : "Text Encoding", share(n));
  if (Object.hasOwn(PHASE_LABELS, phase)) {
    return done((r > 1 && running ? image() : "") + PHASE_LABELS[phase], share(n, 99));
  }

  let label = (running ? "Starting" : "Queued") + (s > 0 ? ` · ${s} Steps` : "");
  let fraction = 0;
  if (running) {
    const lines = relevantLines(doc, item);
    if (lines === null) {
      label = "Waiting for NPU";
    } else {
      const step = stepFromLog(lines, s);
      if (step) {
        fraction = step.a / step.b;
        label = `Generating · Step ${step.a} of ${step.b}`;
      }
      const segment = s > 0 ? segmentFromLog(lines, s) : null;
      if (segment) {
        const start = (segment.first - 1) / s;
        if (!(step && fraction > start)) fraction = start;
        label = `Generating · Segment ${segment.index} of ${segment.total} · Steps ${segment.first}–${segment.last} of ${s}`;
      }
    }
  }
  return done((r > 1 && running ? image() : "") + label, clamp(((n + fraction) / r) * 100, 0, 100), fraction);
}

export interface UtilityProgress {
  percent: number;
  label: string;
  status: string;
  error: string;
}

/** A utility run's progress, by its run id: its queue item, else its recorded outcome. */
export function utilityProgress(doc: StatusDocument, runId: string): UtilityProgress {
  const item = queueItemsOf(doc).find((candidate) => candidate.runId === runId || candidate.queueItemId === runId);
  if (item) {
    const kept = item.status;
    const status = kept === "complete" || kept === "failed" || kept === "cancelled" ? kept : "running";
    const { percent, label } = itemProgress(doc, { ...item, workflow: "utility", status });
    return { percent, label, status, error: item.error ?? "" };
  }
  const outcome = doc?.terminalOutcomes.find((candidate) => candidate.runId === runId);
  if (outcome) {
    const status = outcome.status || "failed";
    if (status === "complete") return { percent: 100, label: "Complete", status, error: outcome.error ?? "" };
    return { percent: 0, label: status === "cancelled" ? "Cancelled" : "Failed", status, error: outcome.error ?? "" };
  }
  return { percent: 3, label: "Starting utility…", status: "running", error: "" };
}
