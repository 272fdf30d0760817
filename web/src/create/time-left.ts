// The queue's estimate of the time left: per model, the median of up to eight recent generation
// times; for the running item also what its log says about the current image.
import { runsOf, type Runs } from "../media/runs";
import { linesAfterBatchHeader, type Progress } from "./progress";
import type { ShownItem } from "./queue-items";
import { isActiveStatus, statusOf, type StatusDocument } from "./status-doc";

export const TIME_LEFT_TITLE = "Approximate time remaining, based on the median of up to eight recent generations for each model.";
const SAMPLES = 8;
const STEP_TIMING = /\b(?:step|preview)\b\D{0,16}?(\d+)\s*\/\s*(\d+).*?\belapsed\s*=\s*(\d+(?:\.\d+)?)\s*s\b/i;

/** Per model id, the median of the first eight positive generation times in the runs document. */
export function typicalSeconds(runs: Runs): Map<string, number> {
  const samples = new Map<string, number[]>();
  for (const run of runsOf(runs)) {
    for (const model of run.models) {
      const list = samples.get(model.modelId) ?? [];
      for (const image of model.images) {
        if (list.length < SAMPLES && image.generationSeconds > 0) list.push(image.generationSeconds);
      }
      samples.set(model.modelId, list);
    }
  }
  const medians = new Map<string, number>();
  for (const [id, list] of samples) {
    if (list.length === 0) continue;
    const sorted = [...list].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    medians.set(id, sorted.length % 2 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2);
  }
  return medians;
}

/** "1 min 35 sec", "2 hrs 1 min", "5 sec": rounded to 5 seconds, never below 5. */
export function durationText(seconds: number): string {
  const rounded = Math.round(seconds / 5) * 5;
  if (rounded < 90) return `${Math.max(5, rounded)} sec`;
  const hours = Math.floor(rounded / 3600);
  const minutes = Math.floor((rounded % 3600) / 60);
  const rest = rounded % 60;
  if (hours > 0) return `${hours} ${hours === 1 ? "hr" : "hrs"}${minutes ? ` ${minutes} min` : ""}`;
  return `${minutes} min${rest ? ` ${rest} sec` : ""}`;
}

interface Projection {
  seconds: number;
  progress: number;
}

function projection(doc: StatusDocument, remaining: number, elapsed: number, progress: number): Projection | null {
  const lines = linesAfterBatchHeader(doc?.logs ?? []);
  for (let at = lines.length - 1; at >= 0; at -= 1) {
    const match = STEP_TIMING.exec(lines[at]!);
    if (!match) continue;
    const [a, b, x] = [Number(match[1]), Number(match[2]), Number(match[3])];
    if (a > 0 && b >= a && x > 0) {
      const perImage = (x * b) / a;
      return { seconds: perImage - x + perImage * Math.max(0, remaining - 1), progress: a / b };
    }
    break;
  }
  if (progress > 0.02 && progress < 1 && elapsed > 0) return { seconds: (elapsed * (1 - progress)) / progress, progress };
  return null;
}

/**
 * The time-left text for the items the queue shows; "" when there is nothing to say. `now` is
 * in seconds since the epoch; `progressOf` gives each item's progress as the queue shows it.
 */
export function timeLeftText(doc: StatusDocument, items: readonly ShownItem[], runs: Runs, now: number, progressOf: (item: ShownItem) => Progress): string {
  const typical = typicalSeconds(runs);
  let sum = 0;
  let unknownImages = 0;
  let unknownElapsed = 0;
  for (const item of items) {
    const status = item.status;
    if (status !== "queued" && status !== "running" && status !== "paused") continue;
    const running = status === "running";
    const total = Math.max(1, item.total);
    const completed = Math.min(total, Math.max(0, item.completed));
    const remaining = total - completed;
    const modelTime = typical.get(item.model) ?? 0;
    const perImage = modelTime > 0 ? modelTime : item.estimatedSecondsPerImage;
    const started = item.startedAt ?? 0;
    const elapsed = running && started > 0 && started <= now ? now - started : 0;
    const progress = running ? progressOf(item).percent / 100 : 0;
    const projected = running ? projection(doc, remaining, elapsed, progress) : null;

    if (!(perImage > 0)) {
      if (running && projected) {
        sum += projected.seconds;
      } else {
        unknownImages += remaining;
        if (running) unknownElapsed = Math.max(unknownElapsed, elapsed);
      }
    } else if (running && elapsed > 0) {
      const left = Math.max(0, perImage * total - elapsed);
      if (projected) {
        const weight = Math.min(0.9, 0.25 + 0.65 * projected.progress);
        sum += left * (1 - weight) + projected.seconds * weight;
      } else {
        sum += left;
      }
    } else if (running) {
      sum += perImage * total * (1 - progress);
    } else {
      sum += perImage * remaining;
    }
  }
  const estimating = unknownImages > 0 ? `${unknownImages} ${unknownImages === 1 ? "image" : "images"} still estimating` : "";
  if (!estimating) return sum > 0 ? `About ${durationText(sum)} left` : "";
  if (sum <= 0 && unknownElapsed > 0) return `Learning Estimate · ${durationText(unknownElapsed)} elapsed`;
  if (sum > 0) return `About ${durationText(sum)} left · ${estimating}`;
  return `Estimating Time · ${estimating}`;
}

/** Whether the time left is shown at all: only while a run is active. */
export function showsTimeLeft(doc: StatusDocument): boolean {
  return isActiveStatus(statusOf(doc));
}
