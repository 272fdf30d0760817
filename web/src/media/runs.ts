// The runs document (`get_runs`) and its readers for the Archive, Review and Compare, and the few
// changes the page makes to its copy until the next refresh: an image renamed by a preview-state
// change, deleted, or filed. It is read once where it arrives (`readRuns`), every member the
// engine left out taking the neutral value of its record.
import type { Run, RunImage, RunModel, RunsDocument } from "../generated/commands";
import { listWithBlanks } from "../models/blanks";
import { isRecord, text, type ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { fileNameOf } from "./media-names";

/** A saved image or a folder of the Archive, as the screens pass them around. */
export type Item = Readonly<Record<string, unknown>>;

/** The runs document as the screens hold it; null before the first answer. */
export type Runs = RunsDocument | null;

export const BLANK_RUN_IMAGE: RunImage = Object.freeze({
  name: "",
  filename: "",
  stamp: 0,
  reviewed: false,
  reviewId: null,
  mediaType: "",
  generationSeconds: 0,
  loras: [],
});

export const BLANK_RUN_MODEL: RunModel = Object.freeze({ modelId: "", name: "", images: [] });

export const BLANK_RUN: Run = Object.freeze({
  runId: "",
  seriesId: "",
  runNumber: 0,
  runCount: 0,
  rerunSeedStrategy: "",
  stamp: 0,
  prompt: "",
  pinned: false,
  modelCount: 0,
  imageCount: 0,
  models: [],
});

/** The answer of `get_runs` as the screens read it. */
export function readRuns(answer: unknown): RunsDocument {
  const runs = listWithBlanks(BLANK_RUN, isRecord(answer) ? answer.runs : undefined).map((run) => ({
    ...run,
    models: listWithBlanks(BLANK_RUN_MODEL, run.models).map((model) => ({ ...model, images: listWithBlanks(BLANK_RUN_IMAGE, model.images) })),
  }));
  return { runs };
}

export function runsOf(doc: Runs): readonly Run[] {
  return doc?.runs ?? [];
}

/** Videos never appear in the Archive, Review or Compare. */
export function isVideo(image: Item): boolean {
  return image.mediaType === "video" || text(image.name).toLowerCase().endsWith(".mp4");
}

/** A run's saved images: the named, non-video images of all its models, in order. */
export function runImages(run: Pick<Run, "models">): RunImage[] {
  return run.models.flatMap((model) => model.images.filter((image) => image.name !== "" && !isVideo(image)));
}

/** Every saved image of the document once (first occurrence), with its run, in document order. */
function firstOccurrences(doc: Runs): { image: RunImage; run: Run }[] {
  const seen = new Set<string>();
  const found: { image: RunImage; run: Run }[] = [];
  for (const run of runsOf(doc)) {
    for (const image of runImages(run)) {
      if (seen.has(image.name)) continue;
      seen.add(image.name);
      found.push({ image, run });
    }
  }
  return found;
}

/** Every saved image of the document once, in document order. */
export function savedImages(doc: Runs): RunImage[] {
  return firstOccurrences(doc).map(({ image }) => image);
}

export function stampOf(item: Item): number {
  return typeof item.stamp === "number" && Number.isFinite(item.stamp) ? item.stamp : 0;
}

/** Newest first; equal stamps keep their order. */
export function byStampDescending<T extends Item>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => stampOf(b) - stampOf(a));
}

export function fileNameOfImage(image: Item): string {
  return text(image.filename) || fileNameOf(text(image.name));
}

/** The query (already trimmed and lower-cased) in the run's prompt, model ids and names, or id. */
export function runMatches(run: Run, needle: string): boolean {
  if (!needle) return true;
  const models = run.models.flatMap((model) => [model.modelId, model.name]);
  return [run.prompt, ...models, run.runId].join(" ").toLowerCase().includes(needle);
}

export const normalizedQuery = (query: string) => query.trim().toLowerCase();

/** Recent Work: every saved image once (first occurrence), matching the query, newest first. */
export function recentImages(doc: Runs, query: string): RunImage[] {
  const needle = normalizedQuery(query);
  const kept = firstOccurrences(doc)
    .filter(({ image, run }) => !needle || `${fileNameOfImage(image)} ${image.name}`.toLowerCase().includes(needle) || runMatches(run, needle))
    .map(({ image }) => image);
  return byStampDescending(kept);
}

/** By Run and Pinned: runs with at least one image (pinned ones only), matching the query. */
export function runsInView(doc: Runs, pinnedOnly: boolean, query: string): Run[] {
  const needle = normalizedQuery(query);
  return runsOf(doc).filter((run) => runImages(run).length > 0 && (!pinnedOnly || run.pinned) && runMatches(run, needle));
}

export const RUN_TITLE_LIMIT = 38;

/** The run's prompt, cut to 38 characters; else its first model's name; else "Saved generation". */
export function runTitle(run: Run, models: ModelList): string {
  const prompt = run.prompt.trim();
  if (prompt) return prompt.length > RUN_TITLE_LIMIT ? `${prompt.slice(0, RUN_TITLE_LIMIT)}…` : prompt;
  const first = run.models[0];
  if (first) return displayNameById(models, first.modelId, first.name);
  return "Saved generation";
}

/** The image of that name, first occurrence; undefined when the document lacks it. */
export function findImage(doc: Runs, name: string): RunImage | undefined {
  for (const run of runsOf(doc)) {
    for (const model of run.models) {
      const found = model.images.find((image) => image.name === name);
      if (found) return found;
    }
  }
  return undefined;
}

type Mutable<T> = { -readonly [K in keyof T]: T[K] };

// The page's copy is its own (read afresh by `readRuns`), so it may follow a change in place.
function eachModel(doc: Runs, change: (model: Mutable<RunModel>) => void): void {
  for (const run of runsOf(doc)) for (const model of run.models) change(model as Mutable<RunModel>);
}

/** The page's copy follows a preview-state change until the next refresh. */
export function renameInRuns(doc: Runs, from: string, to: string): void {
  eachModel(doc, (model) => {
    for (const image of model.images) if (image.name === from) (image as Mutable<RunImage>).name = to;
  });
}

export function dropFromRuns(doc: Runs, name: string): void {
  eachModel(doc, (model) => {
    model.images = model.images.filter((image) => image.name !== name);
  });
}

export function markReviewed(doc: Runs, name: string): void {
  eachModel(doc, (model) => {
    for (const image of model.images) if (image.name === name) (image as Mutable<RunImage>).reviewed = true;
  });
}
