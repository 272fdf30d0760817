// The engine's generation status document, the answer of `get_generation_status`, and what the
// screens read of it. It is read once where it arrives (`readStatus`): a member the engine left
// out takes the neutral value of its record, so the screens read it as the record declares.
import type { GalleryImage, GenerationQueueEntry, GenerationRequest, GenerationStatus, QueueItem } from "../generated/commands";
import { listWithBlanks, withBlanks } from "../models/blanks";
import { isRecord } from "../models/definition";
import { normalizeMediaName } from "../media/media-names";

/** The statuses of a generation that has not ended yet. */
export const ACTIVE_STATUSES: ReadonlySet<string> = new Set(["running", "pausing", "paused", "cancelling"]);

/** A status document as the screens hold it; null while none is known (offline). */
export type StatusDocument = GenerationStatus | null;

export const BLANK_QUEUE_ITEM: QueueItem = Object.freeze({
  queueItemId: "",
  runId: "",
  seriesId: "",
  model: "",
  name: "",
  status: "",
  completed: 0,
  total: 0,
  steps: 0,
  stage: "",
  stageCompleted: 0,
  stageTotal: 0,
  phase: "",
  workflow: "",
  startedAt: null,
  estimatedSecondsPerImage: 0,
  batchNumber: 0,
  runNumber: 0,
  runCount: 0,
  runNext: false,
  loras: [],
  seed: 0,
  error: null,
});

export const BLANK_GALLERY_IMAGE: GalleryImage = Object.freeze({ name: "", stamp: 0, status: "", runId: "", modelId: "", model: "" });

export const BLANK_STATUS: GenerationStatus = Object.freeze({
  application: "",
  apiVersion: 0,
  surface: "",
  engineBuildId: "",
  runtimeSelection: { fingerprint: "", registryGeneration: null },
  capabilities: [],
  status: "",
  workerActive: false,
  queueItems: [],
  model: null,
  failedModel: null,
  mediaType: "",
  batchCompleted: 0,
  batchCount: 0,
  batchIndex: 0,
  stage: "",
  stageCompleted: 0,
  stageTotal: 0,
  queuedBatchCount: 0,
  error: null,
  gallery: [],
  terminalOutcomes: [],
  logs: [],
  scheduler: { activeWorkers: [] },
  npu: { phase: "" },
  queueAppendable: false,
  queuePausable: false,
  queueResumable: false,
  retryAvailable: false,
  recoveryPending: false,
  request: null,
  seedBase: null,
  outputReady: false,
  outputStamp: 0,
  previewReady: false,
  previewStamp: 0,
  analysisActive: false,
  maintenanceModels: [],
  drive: { ready: false, state: "", mode: "", mirrorMode: "", bypassed: false },
});

const BLANK_REQUEST: GenerationRequest = { model: "", prompt: "" };
const BLANK_QUEUE_ENTRY: GenerationQueueEntry = { model: "", settings: {} };

function requestOf(value: GenerationRequest | null): GenerationRequest | null {
  if (value === null) return null;
  const request = withBlanks(BLANK_REQUEST, value);
  return request.modelQueue === undefined ? request : { ...request, modelQueue: listWithBlanks(BLANK_QUEUE_ENTRY, request.modelQueue) };
}

/** The answer of `get_generation_status` as the screens read it; null when it is no document at all. */
export function readStatus(answer: unknown): StatusDocument {
  if (!isRecord(answer)) return null;
  const doc = withBlanks(BLANK_STATUS, answer);
  const scheduler = withBlanks(BLANK_STATUS.scheduler, doc.scheduler);
  return {
    ...doc,
    queueItems: listWithBlanks(BLANK_QUEUE_ITEM, doc.queueItems),
    gallery: listWithBlanks(BLANK_GALLERY_IMAGE, doc.gallery),
    terminalOutcomes: listWithBlanks({ runId: "", status: "", error: null, name: "" }, doc.terminalOutcomes),
    logs: Array.isArray(doc.logs) ? doc.logs : [],
    scheduler: { activeWorkers: listWithBlanks({ role: "", outputIdentity: "", runtimeFamily: "" }, scheduler.activeWorkers) },
    npu: withBlanks(BLANK_STATUS.npu, doc.npu),
    request: requestOf(doc.request),
  };
}

/** The status word; a missing document counts as "offline". */
export function statusOf(doc: StatusDocument): string {
  return doc ? doc.status : "offline";
}

/** Running, pausing, paused or cancelling. */
export function isActiveStatus(status: string): boolean {
  return ACTIVE_STATUSES.has(status);
}

/** The published images the document lists, those with a name. */
export function galleryOf(doc: StatusDocument): GalleryImage[] {
  return doc ? doc.gallery.filter((image) => image.name !== "") : [];
}

export function queueItemsOf(doc: StatusDocument): readonly QueueItem[] {
  return doc?.queueItems ?? [];
}

/** The model an image was made with, as the gallery reports it. */
export function imageModel(image: GalleryImage): string {
  return image.modelId || image.model;
}

function folders(name: string): string[] {
  return name.replace(/\\/g, "/").split("/").slice(0, -1);
}

/** What an image is matched to a queue item by. */
export type ItemOwner = Pick<QueueItem, "runId" | "model" | "name">;

/**
 * An image belongs to a queue item unless both carry different run ids, when the item's model
 * names the image's model, or the item's name does, or the model is one folder of its path.
 */
export function belongsTo(image: GalleryImage, item: ItemOwner): boolean {
  if (image.runId && item.runId && image.runId !== item.runId) return false;
  const model = item.model.toLowerCase();
  const made = imageModel(image);
  if (model && model === made.toLowerCase()) return true;
  if (item.name && item.name === made) return true;
  return model !== "" && folders(image.name).some((folder) => folder.toLowerCase() === model);
}

/**
 * The newest image of the batch now running: none before its first image; without a model the
 * newest gallery entry; otherwise the newest entry of the model's running queue item, else of
 * any of its items, else any entry that names the model.
 */
export function latestBatchImage(doc: StatusDocument): GalleryImage | null {
  if (!doc) return null;
  const gallery = galleryOf(doc);
  if (doc.batchIndex < 1 || gallery.length < doc.batchIndex) return null;
  const model = doc.model ?? "";
  if (!model) return gallery.at(-1) ?? null;
  const items = doc.queueItems.filter((item) => item.model === model);
  const newest = (test: (image: GalleryImage) => boolean): GalleryImage | null => {
    for (let at = gallery.length - 1; at >= 0; at -= 1) if (test(gallery[at]!)) return gallery[at]!;
    return null;
  };
  const running = items.find((item) => item.status === "running");
  return (
    (running ? newest((image) => belongsTo(image, running)) : null) ??
    newest((image) => items.some((item) => belongsTo(image, item))) ??
    newest((image) => belongsTo(image, { runId: "", model, name: model }))
  );
}

/** What identifies the live image state: a change here lets a cleared viewer show images again. */
export function statusSignature(doc: StatusDocument): string {
  if (!doc) return "";
  const last = galleryOf(doc).at(-1);
  return [
    doc.status,
    doc.model ?? "",
    String(doc.batchIndex),
    doc.outputReady ? `output:${doc.outputStamp}` : "",
    doc.previewReady ? `preview:${doc.previewStamp}` : "",
    last ? normalizeMediaName(last.name) : "",
    last ? String(last.stamp) : "",
  ].join("|");
}
