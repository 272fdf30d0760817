// Readers of the runs document (`get_runs`) for the Archive, Review and Compare, and the few
// changes the page makes to its copy until the next refresh: an image renamed by a preview-state
// change, deleted, or filed. The document crosses the bridge unchecked, so a value of the wrong
// type counts as absent.
import { isRecord, text, type ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { fileNameOf } from "./media-names";

export type Item = Readonly<Record<string, unknown>>;

const recordsOf = (value: unknown): Item[] => (Array.isArray(value) ? value.filter(isRecord) : []);

export function runsOf(doc: unknown): Item[] {
  return isRecord(doc) ? recordsOf(doc.runs) : [];
}

export function modelsOfRun(run: Item): Item[] {
  return recordsOf(run.models);
}

/** Videos never appear in the Archive, Review or Compare. */
export function isVideo(image: Item): boolean {
  return image.mediaType === "video" || text(image.name).toLowerCase().endsWith(".mp4");
}

/** A run's saved images: the named, non-video images of all its models, in order. */
export function runImages(run: Item): Item[] {
  return modelsOfRun(run).flatMap((model) => recordsOf(model.images).filter((image) => text(image.name) !== "" && !isVideo(image)));
}

/** Every saved image of the document once (first occurrence), with its run, in document order. */
function firstOccurrences(doc: unknown): { image: Item; run: Item }[] {
  const seen = new Set<string>();
  const found: { image: Item; run: Item }[] = [];
  for (const run of runsOf(doc)) {
    for (const image of runImages(run)) {
      const name = text(image.name);
      if (seen.has(name)) continue;
      seen.add(name);
      found.push({ image, run });
    }
  }
  return found;
}

/** Every saved image of the document once, in document order. */
export function savedImages(doc: unknown): Item[] {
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
export function runMatches(run: Item, needle: string): boolean {
  if (!needle) return true;
  const models = modelsOfRun(run).flatMap((model) => [text(model.modelId), text(model.name)]);
  return [text(run.prompt), ...models, text(run.runId)].join(" ").toLowerCase().includes(needle);
}

export const normalizedQuery = (query: string) => query.trim().toLowerCase();

/** Recent Work: every saved image once (first occurrence), matching the query, newest first. */
export function recentImages(doc: unknown, query: string): Item[] {
  const needle = normalizedQuery(query);
  const kept = firstOccurrences(doc)
    .filter(({ image, run }) => !needle || `${fileNameOfImage(image)} ${text(image.name)}`.toLowerCase().includes(needle) || runMatches(run, needle))
    .map(({ image }) => image);
  return byStampDescending(kept);
}

/** By Run and Pinned: runs with at least one image (pinned ones only), matching the query. */
export function runsInView(doc: unknown, pinnedOnly: boolean, query: string): Item[] {
  const needle = normalizedQuery(query);
  return runsOf(doc).filter((run) => runImages(run).length > 0 && (!pinnedOnly || run.pinned === true) && runMatches(run, needle));
}

export const RUN_TITLE_LIMIT = 38;

/** The run's prompt, cut to 38 characters; else its first model's name; else "Saved generation". */
export function runTitle(run: Item, models: ModelList): string {
  const prompt = text(run.prompt).trim();
  if (prompt) return prompt.length > RUN_TITLE_LIMIT ? `${prompt.slice(0, RUN_TITLE_LIMIT)}…` : prompt;
  const first = modelsOfRun(run)[0];
  if (first) return displayNameById(models, text(first.modelId), text(first.name));
  return "Saved generation";
}

/** The image of that name, first occurrence; undefined when the document lacks it. */
export function findImage(doc: unknown, name: string): Item | undefined {
  for (const run of runsOf(doc)) {
    for (const model of modelsOfRun(run)) {
      const found = recordsOf(model.images).find((image) => image.name === name);
      if (found) return found;
    }
  }
  return undefined;
}

type Mutable = Record<string, unknown>;

function eachModel(doc: unknown, change: (model: Mutable) => void): void {
  for (const run of runsOf(doc)) for (const model of modelsOfRun(run)) change(model as Mutable);
}

/** The page's copy follows a preview-state change until the next refresh. */
export function renameInRuns(doc: unknown, from: string, to: string): void {
  eachModel(doc, (model) => {
    for (const image of recordsOf(model.images)) if (image.name === from) (image as Mutable).name = to;
  });
}

export function dropFromRuns(doc: unknown, name: string): void {
  eachModel(doc, (model) => {
    if (Array.isArray(model.images)) model.images = model.images.filter((image: unknown) => !isRecord(image) || image.name !== name);
  });
}

export function markReviewed(doc: unknown, name: string): void {
  eachModel(doc, (model) => {
    for (const image of recordsOf(model.images)) if (image.name === name) (image as Mutable).reviewed = true;
  });
}
