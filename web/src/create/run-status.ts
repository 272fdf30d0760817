// Applying a generation status document to the screen: the one writer of the latest document.
// It keeps the current run's images across documents, sets the run status line, the engine chip
// and the generation log, restores the last run's prompt and settings, and redraws the queue,
// the queue button and the Create viewer.
import { setEngineChip, setRunStatus, type ChipState, type ChipTone } from "./engine-chip";
import { readText, STORAGE_KEYS } from "../frame/storage-keys";
import type { GalleryImage } from "../generated/commands";
import { text, type ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { ACTIVE_STATUSES, galleryOf, statusOf, type StatusDocument } from "./status-doc";

export const NO_LOG = "No generation log yet.";

export interface RunLine {
  title: string;
  detail: string;
  tone: ChipTone;
}

/** The run status line for a document (a missing one reads as offline). */
export function runLine(doc: StatusDocument, models: ModelList): RunLine {
  const status = statusOf(doc);
  const name = displayNameById(models, doc?.model ?? "");
  const completed = doc?.batchCompleted ?? 0;
  const size = doc?.batchCount ?? 0;
  const error = doc?.error ?? "";
  if (status === "running") return { title: "Generating", detail: `${name} · ${completed} of ${Math.max(1, size)} complete`, tone: "running" };
  if (status === "pausing") return { title: "Finishing Current Image", detail: `${name} · the queue will pause after this image is saved`, tone: "warning" };
  if (status === "paused") return { title: "Queue Paused", detail: `${completed} of ${size} complete · the NPU is released`, tone: "warning" };
  if (status === "cancelling") return { title: "Cancelling", detail: "Stopping the active model safely", tone: "warning" };
  if (status === "failed" || error) return { title: "Needs Attention", detail: error || "The run failed", tone: "error" };
  if (status === "complete") {
    const saved = completed || size;
    const noun = doc?.mediaType === "video" ? "video" : "image";
    return { title: "Complete", detail: `${saved} ${noun}${saved === 1 ? "" : "s"} saved`, tone: "ready" };
  }
  if (status === "cancelled") return { title: "Ready", detail: "Previous run was cancelled", tone: "ready" };
  if (status === "idle") return { title: "Ready", detail: "Nothing is running", tone: "ready" };
  return { title: "App Engine Offline", detail: "Reopen AI Qor Studio to reconnect", tone: "error" };
}

const NPU_ROLES = new Set(["exclusive", "anchor", "companion"]);

/** The top bar's engine chip for a document. */
export function engineChip(doc: StatusDocument): ChipState {
  const chip = (text: string, tone: ChipTone): ChipState => ({ text, tone, title: text, label: text });
  if (!doc) return chip("App Offline", "error");
  const status = doc.status;
  if (status === "running") {
    const workers = doc.scheduler.activeWorkers;
    const finalizing = workers.some((worker) => worker.runtimeFamily === "krea2-cpu-finalize") && !workers.some((worker) => NPU_ROLES.has(worker.role));
    return chip(finalizing ? "CPU Finalizing · NPU Ready" : "NPU Active", "running");
  }
  if (status === "pausing") return chip("NPU Finishing", "warning");
  if (status === "paused") return chip("NPU Ready · Queue Paused", "warning");
  if (status === "cancelling") return chip("NPU Stopping", "warning");
  if (doc.npu.phase === "waiting") return chip("NPU Queued", "warning");
  return chip("NPU Ready", "ready");
}

/** Merges a document's gallery into the remembered one: same name, or same non-zero stamp, updates. */
export function mergeGallery(remembered: readonly GalleryImage[], incoming: readonly GalleryImage[]): GalleryImage[] {
  const merged = [...remembered];
  for (const image of incoming) {
    const stamp = image.stamp;
    const at = merged.findIndex((known) => known.name === image.name || (stamp !== 0 && known.stamp === stamp));
    if (at >= 0) merged[at] = { ...merged[at], ...image };
    else merged.push(image);
  }
  return merged;
}

/** What applying a status touches beyond the run line, chip and log. */
export interface RunStatusDeps {
  doc: Document;
  models(): ModelList;
  /** The submission message follows the status (not while a submission is pending). */
  submissionStatus(doc: StatusDocument): void;
  /** Puts a prompt into the Create prompt box and stores it as the draft. */
  restorePrompt(prompt: string): void;
  /** A model takes these settings of the last run and a new random seed. */
  restoreSettings(modelId: string, values: Readonly<Record<string, unknown>>): void;
  updateBatchSummary(): void;
  /** Finished utility mask uploads go, the utility workspace redraws. */
  refreshUtilities(): void;
  updateControls(doc: StatusDocument): void;
  renderQueue(): void;
  refreshQueueButton(): void;
  refreshViewer(doc: StatusDocument): void;
}

/** What an applied document depends on besides the page's own state: unchanged, nothing is redrawn. */
interface Applied {
  text: string;
  models: ModelList;
}

export class RunStatus {
  private latest: StatusDocument = null;
  private remembered: GalleryImage[] = [];
  private restoredIdentity = "";
  private logText = "";
  private applied: Applied | null = null;

  constructor(private readonly deps: RunStatusDeps) {}

  /** The latest status document; null before the first and while the engine is away. */
  status(): StatusDocument {
    return this.latest;
  }

  gallery(): readonly GalleryImage[] {
    return this.remembered;
  }

  forgetGallery(): void {
    this.remembered = [];
    this.applied = null;
  }

  /** The model list could not be fetched: the engine's state is unknown. */
  clearDocument(): void {
    this.latest = null;
    this.applied = null;
  }

  /** A preview-state change renamed an image: every gallery the page keeps follows. */
  rename(from: string, to: string): void {
    // The document is the page's own copy (read afresh by readStatus), so it follows in place.
    for (const image of this.latest?.gallery ?? []) if (image.name === from) (image as { name: string }).name = to;
    this.remembered = this.remembered.map((image) => (image.name === from ? { ...image, name: to } : image));
    this.applied = null;
  }

  /**
   * The same answer again while nothing runs: the screen already shows it, so the page is left
   * untouched (a redraw a second costs the idle window most of its CPU). While a run is active
   * every answer is applied, since its time-left estimate moves with the clock.
   */
  private unchanged(doc: StatusDocument, models: ModelList): boolean {
    const text = JSON.stringify(doc);
    const same = this.applied !== null && this.applied.text === text && this.applied.models === models;
    this.applied = ACTIVE_STATUSES.has(statusOf(doc)) ? null : { text, models };
    return same;
  }

  apply(doc: StatusDocument): void {
    const { deps } = this;
    if (this.unchanged(doc, deps.models())) return;
    const previous = this.latest === null ? "" : statusOf(this.latest);
    const status = statusOf(doc);
    if (status === "running" && previous !== "running" && doc?.batchCompleted === 0) this.remembered = [];
    this.remembered = mergeGallery(this.remembered, galleryOf(doc));
    this.latest = doc;
    deps.refreshUtilities();

    const models = deps.models();
    const line = runLine(doc, models);
    setRunStatus(line.title, line.detail, deps.doc);
    const bar = deps.doc.querySelector<HTMLElement>(".run-status");
    if (bar) bar.dataset.tone = line.tone;
    setEngineChip(engineChip(doc), deps.doc);

    const lines = doc?.logs ?? [];
    const log = lines.length ? lines.join("\n") : NO_LOG;
    if (log !== this.logText) {
      this.logText = log;
      const element = deps.doc.getElementById("generationLog");
      if (element) element.textContent = log;
    }

    deps.submissionStatus(doc);
    deps.updateControls(doc);
    this.restore(doc, models);
    deps.renderQueue();
    deps.refreshQueueButton();
    deps.refreshViewer(doc);
  }

  /** The last run's prompt (into an empty draft) and, once per run, its per-model settings. */
  private restore(doc: StatusDocument, models: ModelList): void {
    const request = doc?.request;
    if (!request || request.mediaType === "video") return;
    const blocked = readText(STORAGE_KEYS.privateDraftRecoveryBlocked) === "true";
    const prompt = request.prompt;
    if (!blocked && prompt && readText(STORAGE_KEYS.promptDraft) === null) this.deps.restorePrompt(prompt);
    const identity = text(request._runId) || text(request.runId) || text(request.seriesId) || JSON.stringify(request.modelQueue ?? null);
    if (identity === this.restoredIdentity) return;
    for (const entry of request.modelQueue ?? []) {
      const id = entry.model;
      const definition = Object.hasOwn(models, id) ? models[id]! : undefined;
      if (!definition) continue;
      const keys = new Set(Object.keys(definition.fields).filter((name) => name !== "seed"));
      for (const name of ["outputName", "imageSeedStrategy", "rerunSeedStrategy"]) keys.add(name);
      if (blocked) keys.delete("negativePrompt");
      else keys.add("negativePrompt");
      const values: Record<string, unknown> = {};
      for (const key of keys) if (Object.hasOwn(entry.settings, key)) values[key] = entry.settings[key];
      this.deps.restoreSettings(id, values);
    }
    this.restoredIdentity = identity;
    this.deps.updateBatchSummary();
  }
}

