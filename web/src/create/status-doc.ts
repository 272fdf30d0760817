// Readers of the engine's generation status document, the answer of `get_generation_status`.
// It crosses the bridge unchecked, so every field is read defensively: a value of the wrong type
// counts as absent.
import { normalizeMediaName } from "../media/media-names";
import { isRecord, text } from "../models/definition";

/** The statuses of a generation that has not ended yet. */
export const ACTIVE_STATUSES: ReadonlySet<string> = new Set(["running", "pausing", "paused", "cancelling"]);

export type Doc = Readonly<Record<string, unknown>>;
export type Entry = Readonly<Record<string, unknown>>;

/** The status word; a missing document counts as "offline". */
export function statusOf(doc: unknown): string {
  return isRecord(doc) ? text(doc.status) : "offline";
}

/** Running, pausing, paused or cancelling. */
export function isActiveStatus(status: string): boolean {
  return ACTIVE_STATUSES.has(status);
}

export function numberOf(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export function recordsOf(value: unknown): Entry[] {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

/** The published images the document lists, those with a name. */
export function galleryOf(doc: unknown): Entry[] {
  return isRecord(doc) ? recordsOf(doc.gallery).filter((image) => text(image.name) !== "") : [];
}

export function queueItemsOf(doc: unknown): Entry[] {
  return isRecord(doc) ? recordsOf(doc.queueItems) : [];
}

export function activeWorkersOf(doc: unknown): Entry[] {
  return isRecord(doc) && isRecord(doc.scheduler) ? recordsOf(doc.scheduler.activeWorkers) : [];
}

export function logLinesOf(doc: unknown): string[] {
  return isRecord(doc) && Array.isArray(doc.logs) ? doc.logs.filter((line): line is string => typeof line === "string") : [];
}

/** The model an image was made with, as the gallery reports it. */
export function imageModel(image: Entry): string {
  return text(image.modelId) || text(image.model);
}

function folders(name: string): string[] {
  return name.replace(/\\/g, "/").split("/").slice(0, -1);
}

/**
 * An image belongs to a queue item unless both carry different run ids, when the item's model
 * names the image's model, or the item's name does, or the model is one folder of its path.
 */
export function belongsTo(image: Entry, item: Entry): boolean {
  const imageRun = text(image.runId);
  const itemRun = text(item.runId);
  if (imageRun && itemRun && imageRun !== itemRun) return false;
  const model = text(item.model).toLowerCase();
  const made = imageModel(image);
  if (model && model === made.toLowerCase()) return true;
  if (text(item.name) && text(item.name) === made) return true;
  return model !== "" && folders(text(image.name)).some((folder) => folder.toLowerCase() === model);
}

/**
 * The newest image of the batch now running: none before its first image; without a model the
 * newest gallery entry; otherwise the newest entry of the model's running queue item, else of
 * any of its items, else any entry that names the model.
 */
export function latestBatchImage(doc: unknown): Entry | null {
  if (!isRecord(doc)) return null;
  const index = numberOf(doc.batchIndex) ?? 0;
  const gallery = galleryOf(doc);
  if (index < 1 || gallery.length < index) return null;
  const model = text(doc.model);
  if (!model) return gallery.at(-1) ?? null;
  const items = queueItemsOf(doc).filter((item) => text(item.model) === model);
  const newest = (test: (image: Entry) => boolean): Entry | null => {
    for (let at = gallery.length - 1; at >= 0; at -= 1) if (test(gallery[at]!)) return gallery[at]!;
    return null;
  };
  const running = items.find((item) => item.status === "running");
  return (
    (running ? newest((image) => belongsTo(image, running)) : null) ??
    newest((image) => items.some((item) => belongsTo(image, item))) ??
    newest((image) => belongsTo(image, { model, name: model }))
  );
}

const part = (value: unknown) => (value === undefined || value === null ? "" : String(value));

/** What identifies the live image state: a change here lets a cleared viewer show images again. */
export function statusSignature(doc: unknown): string {
  if (!isRecord(doc)) return "";
  const last = galleryOf(doc).at(-1);
  return [
    part(doc.status),
    part(doc.model),
    part(doc.batchIndex),
    doc.outputReady === true ? `output:${part(doc.outputStamp)}` : "",
    doc.previewReady === true ? `preview:${part(doc.previewStamp)}` : "",
    last ? normalizeMediaName(text(last.name)) : "",
    last ? part(last.stamp) : "",
  ].join("|");
}
