// What Review lists, as plain values: every generated image not yet filed, once, grouped by run,
// newest first; the keys that file an image; the locally filed list that keeps an image out of
// Review until the engine has confirmed the filing; the count and the render signature.
import type { Run, RunImage } from "../generated/commands";
import { pageStore, readJson, STORAGE_KEYS, writeJson, type KeyValueStore } from "../frame/storage-keys";
import { isVideo, runsOf, type Runs } from "../media/runs";

export interface ReviewItem {
  name: string;
  /** The image record as the runs document has it. */
  image: RunImage;
  runId: string;
  prompt: string;
  modelId: string;
  modelName: string;
  /** The run it was met in first. */
  run: Run;
}

export interface ReviewGroup {
  runId: string;
  seriesId: string;
  runNumber: number;
  runCount: number;
  rerunSeedStrategy: string;
  stamp: number;
  items: ReviewItem[];
}

/** Every named, unfiled image of every run model, once (first occurrence), newest first. */
export function reviewItems(runs: Runs): ReviewItem[] {
  const seen = new Set<string>();
  const items: ReviewItem[] = [];
  for (const run of runsOf(runs)) {
    for (const model of run.models) {
      for (const image of model.images) {
        const name = image.name;
        if (!name || image.reviewed || seen.has(name)) continue;
        seen.add(name);
        items.push({ name, image, runId: run.runId, prompt: run.prompt, modelId: model.modelId, modelName: model.name || model.modelId, run });
      }
    }
  }
  return items.sort((a, b) => b.image.stamp - a.image.stamp);
}

/** Items by run ("unassigned" without one), each group with its run's numbers; newest first. */
export function reviewGroups(items: readonly ReviewItem[]): ReviewGroup[] {
  const groups = new Map<string, ReviewGroup>();
  for (const item of items) {
    const key = item.runId || "unassigned";
    let group = groups.get(key);
    if (!group) {
      const run = item.run;
      group = {
        runId: key,
        seriesId: run.seriesId,
        runNumber: run.runNumber,
        runCount: run.runCount,
        rerunSeedStrategy: run.rerunSeedStrategy,
        stamp: run.stamp || item.image.stamp,
        items: [],
      };
      groups.set(key, group);
    }
    group.items.push(item);
  }
  return [...groups.values()].sort((a, b) => b.stamp - a.stamp);
}

/** "id:" and a v1 review id; else "stamp:" and a positive stamp; else "name:" and the name. */
export function filingKey(image: RunImage): string {
  const reviewId = image.reviewId ?? "";
  if (reviewId.startsWith("v1:")) return `id:${reviewId}`;
  if (image.stamp > 0) return `stamp:${image.stamp}`;
  return `name:${image.name}`;
}

function filedShape(value: unknown): Set<string> | undefined {
  return Array.isArray(value) ? new Set(value.filter((key): key is string => typeof key === "string")) : undefined;
}

/** The keys filed here and not yet confirmed by the engine; unreadable content is none. */
export function readFiled(store: KeyValueStore | null = pageStore()): Set<string> {
  return readJson(STORAGE_KEYS.filedReviewImages, filedShape, store) ?? new Set();
}

export function writeFiled(filed: ReadonlySet<string>, store: KeyValueStore | null = pageStore()): void {
  writeJson(STORAGE_KEYS.filedReviewImages, [...filed], store);
}

export interface ReviewState {
  groups: ReviewGroup[];
  count: number;
  countLabel: string;
  signature: string;
}

/** The groups without videos and filed images, the count label and the render signature. */
export function reviewState(runs: Runs, filed: ReadonlySet<string>, visualsAllowed: boolean): ReviewState {
  const groups = reviewGroups(reviewItems(runs).filter((item) => !isVideo(item.image) && !filed.has(filingKey(item.image))));
  const count = groups.reduce((sum, group) => sum + group.items.length, 0);
  const signature = JSON.stringify([
    visualsAllowed,
    groups.map((group) => [group.runId, group.runNumber, group.runCount, group.items.map((item) => [item.name, item.modelId, item.image.reviewed])]),
  ]);
  return { groups, count, countLabel: count ? `${count} to Review` : "All Filed", signature };
}

/** The heading of a run's group: "Run <n> of <m>" for a rerun series, else "Run". */
export function groupHeading(group: ReviewGroup): string {
  return group.runCount > 1 ? `Run ${group.runNumber} of ${group.runCount}` : "Run";
}
