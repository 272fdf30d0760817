// The composer's batch side: the live feedback (token meter, batch, run and seed summaries), the
// queue button with its status line, and the submission: build the request, send it, confirm
// from the status that the engine queued it, and say what happened.
import { errorText, type Bridge } from "../frame/bridge";
import { DESKTOP_ONLY } from "../frame/desktop-only";
import { removeKey, STORAGE_KEYS, writeText } from "../frame/storage-keys";
import { definitionOf, isRecord, type ModelList } from "../models/definition";
import { batchTokenLimit, tokenEstimate, tokenUnit } from "../models/names";
import type { Composer } from ".";
import {
  adoptionContext,
  buildRequest,
  imagesPerModel,
  runCount,
  type AdoptionRecord,
  type SelectedModel,
} from "./batch-request";
import { el } from "./dom";
import { imageToImageConflict, singleImageToImageModel } from "./image-input-rules";
import { drawSeed } from "./model-settings";
import { queueButtonState, statusLine, type ButtonState, type SubmissionMessage } from "./queue-button";
import { queueItemsOf, readStatus, statusOf, type StatusDocument } from "./status-doc";

export const CONFIRM_ATTEMPTS = 3;
export const CONFIRM_DELAY_MS = 50;
export const INVALID_RECEIPT = "The app engine did not return a valid queue receipt.";
export const SCENE_CHANGED = "The scene or model settings changed. Adapt again or submit the shared prompt.";
export const UNCONFIRMED = "The app engine accepted this batch, but confirmation is incomplete. Check the queue before retrying.";

export interface BatchComposerDeps {
  doc: Document;
  bridge: Bridge;
  composer: Composer;
  models(): ModelList;
  toast(text: string, error?: boolean): void;
  /** The latest status document; null before the first one. */
  status(): StatusDocument;
  storageReady(): boolean;
  /** Applies a status document to the screen, as the status poll does. */
  applyStatus(doc: StatusDocument): void;
  /** A new run: the Create viewer starts over (without remembering a clearing). */
  resetViewer(): void;
  forgetRememberedGallery(): void;
  /** For tests and the fake clock: waits between confirmation attempts. */
  wait?(ms: number): Promise<void>;
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

/** The engine's answer names the same batch as its receipt. */
export function receiptMatches(answer: unknown): answer is Readonly<Record<string, unknown>> & { batchReceipt: Readonly<Record<string, unknown>> } {
  if (!isRecord(answer) || !isRecord(answer.batchReceipt)) return false;
  const receipt = answer.batchReceipt;
  const number = (value: unknown) => (value === null || value === undefined || value === "" ? NaN : Number(value));
  return number(receipt.batchNumber) === number(answer.batchNumber) && String(receipt.seriesId) === String(answer.seriesId);
}

/** A queue item of the status carries the receipt's batch. */
export function receiptConfirmed(doc: StatusDocument, receipt: Readonly<Record<string, unknown>>): boolean {
  const batch = Number(receipt.batchNumber);
  const series = receipt.seriesId;
  if (!Number.isInteger(batch) || batch < 1 || series === undefined || series === null || series === "") return false;
  return queueItemsOf(doc).some((item) => item.batchNumber === batch && item.seriesId === String(series));
}

export class BatchComposer {
  private pending = false;
  private message: SubmissionMessage | null = null;
  private readonly clickSeeds = new Map<string, number>();
  private adoption: AdoptionRecord | null = null;

  constructor(private readonly deps: BatchComposerDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get prompt(): HTMLTextAreaElement | null {
    return this.$<HTMLTextAreaElement>("promptInput");
  }

  isPending(): boolean {
    return this.pending;
  }

  /** The selected models in the model list's order. */
  selected(): SelectedModel[] {
    const { selection } = this.deps.composer.state;
    return this.deps.composer.list
      .orderedModels()
      .filter((entry) => selection.has(entry.id))
      .map(({ id, definition }) => ({ id, definition }));
  }

  private counts() {
    const models = this.selected().length;
    const images = imagesPerModel(this.$<HTMLInputElement>("imagesPerModel")?.value ?? "");
    const runs = runCount(this.$<HTMLInputElement>("runCount")?.value ?? "");
    return { models, images, runs, total: models * images * runs };
  }

  wire(): void {
    const prompt = this.prompt;
    prompt?.addEventListener("input", () => {
      writeText(STORAGE_KEYS.promptDraft, prompt.value);
      removeKey(STORAGE_KEYS.privateDraftRecoveryBlocked);
      this.feedback();
      this.refreshButton();
    });
    this.$("clearPrompt")?.addEventListener("click", () => {
      if (!prompt) return;
      prompt.value = "";
      prompt.dispatchEvent(new Event("input", { bubbles: true }));
      prompt.focus();
    });
    for (const id of ["imagesPerModel", "runCount"]) {
      this.$(id)?.addEventListener("input", () => {
        this.feedback();
        this.refreshButton();
      });
    }
    this.$("queueButton")?.addEventListener("click", () => void this.submit());
  }

  /** Token meter, batch and run summary, seed summary. */
  feedback(): void {
    this.updateTokenMeter();
    this.updateBatchSummary();
    this.updateSeedSummary();
  }

  updateTokenMeter(): void {
    const prompt = this.prompt?.value ?? "";
    const limit = batchTokenLimit(this.selected().map((model) => model.id));
    const estimate = tokenEstimate(prompt);
    const meter = this.$("promptTokenMeter");
    meter?.replaceChildren(el("span", { className: "token-count" }, "~", el("strong", { text: String(estimate) }), ` / ${limit} ${tokenUnit(limit)} tokens`));
    const hint = this.$("promptTokenHint");
    if (hint) {
      const over = estimate > limit;
      const close = !over && estimate > 0.82 * limit;
      hint.textContent = over
        ? `This will be truncated for at least one selected model. Shorten by about ${estimate - limit} tokens.`
        : close
          ? "Close to the limit—lead with the details that matter most."
          : "Plenty of room for more visual detail.";
      hint.dataset.tone = over ? "warning" : close ? "neutral" : "good";
    }
    const clear = this.$<HTMLButtonElement>("clearPrompt");
    if (clear) clear.disabled = prompt === "";
  }

  updateBatchSummary(): void {
    const { models, images, runs, total } = this.counts();
    this.$("batchSummary")?.replaceChildren(el("strong", { text: String(models) }), " in batch");
    const unselect = this.$<HTMLButtonElement>("unselectAllModels");
    if (unselect) unselect.disabled = models === 0;
    this.$("runSummary")?.replaceChildren(
      el("strong", { text: plural(models, "model") }),
      ` × ${plural(images, "image")} × ${plural(runs, "run")} · ${total} total`,
    );
    const between = this.$("modelRerunSeedStrategy")?.closest<HTMLElement>(".field");
    if (between) between.hidden = runs === 1;
  }

  updateSeedSummary(): void {
    const { settings } = this.deps.composer;
    const selected = this.selected();
    const summary = this.$("seedSummary");
    if (!summary) return;
    if (selected.length === 0) {
      summary.textContent = "Select a model to configure its seed";
      return;
    }
    const fixed = selected.filter((model) => !settings.seedOf(model.id).random).length;
    const random = selected.length - fixed;
    summary.textContent = fixed > 0 ? `${plural(fixed, "model")} using a fixed base seed; ${random} random` : "Random base seed is on for each selected model";
  }

  /** A fresh seed for every selected model whose seed is random. */
  drawFreshSeeds(): void {
    const { settings } = this.deps.composer;
    for (const model of this.selected()) if (settings.seedOf(model.id).random) this.clickSeeds.set(model.id, drawSeed());
  }

  forgetDrawnSeed(modelId: string): void {
    this.clickSeeds.delete(modelId);
  }

  /** The Prompt Assistant applied per-model prompts (null: a single prompt, or they were dropped). */
  setAdoption(record: Omit<AdoptionRecord, "context"> | null): void {
    this.adoption = record ? { ...record, context: this.context() } : null;
  }

  /**
   * A text from the Prompt Assistant or Style Studio becomes the Create prompt: the selected
   * LoRAs' triggers leave it, it is kept as the draft, and per-model proposals (or none, for a
   * single prompt) become the adoption record of the prompt as it now stands.
   */
  applyPrompt(prompt: string, adoption: Omit<AdoptionRecord, "context" | "visiblePrompt"> | null): void {
    const box = this.prompt;
    if (box) box.value = prompt;
    writeText(STORAGE_KEYS.promptDraft, prompt);
    this.deps.composer.lora.stripTriggers();
    this.setAdoption(adoption ? { ...adoption, visiblePrompt: box?.value ?? prompt } : null);
    this.feedback();
    this.refreshButton();
  }

  private context(): string {
    const { composer } = this.deps;
    return adoptionContext(this.selected(), (id) => composer.lora.choice(id), (id) => composer.settings.settingsOf(id, definitionOf(this.deps.models(), id)));
  }

  private buttonState(): ButtonState {
    const { bridge, composer } = this.deps;
    const models = this.deps.models();
    const ids = this.selected().map((model) => model.id);
    const doc = this.deps.status();
    const single = singleImageToImageModel(ids, models, composer.settings);
    return queueButtonState({
      status: doc === null ? null : doc.status,
      queueAppendable: doc?.queueAppendable === true,
      storageReady: this.deps.storageReady(),
      bridge: bridge.available,
      pending: this.pending,
      selectedModels: ids.length,
      promptFilled: (this.prompt?.value ?? "").trim() !== "",
      inputImageMissing: single !== null && composer.inputImage.token() === "",
      imageToImageConflict: imageToImageConflict(ids, models, composer.settings),
      loraCheck: composer.lora.queueCheck(ids),
      total: this.counts().total,
    });
  }

  refreshButton(): void {
    const state = this.buttonState();
    const button = this.$<HTMLButtonElement>("queueButton");
    if (button) {
      button.disabled = !state.enabled;
      button.textContent = state.label;
      button.title = state.reason;
      button.setAttribute("aria-busy", String(state.busy));
    }
    const line = statusLine(state, this.message);
    const status = this.$("queueSubmitStatus");
    if (status) {
      status.textContent = line.text;
      status.dataset.tone = line.tone;
    }
  }

  /** What a status update does to the last submission message (not while one is pending). */
  statusUpdated(doc: StatusDocument): void {
    if (this.pending) return;
    const status = statusOf(doc);
    const shown = this.message?.text ?? "";
    if (status === "failed") {
      this.message = { text: `Batch failed: ${doc?.error || "The run failed"}`, tone: "error" };
    } else if (status === "cancelled" && shown) {
      this.message = { text: "Queue cancelled.", tone: "warning" };
    } else if ((status === "complete" && /^Batch \d+ confirmed/.test(shown)) || shown.startsWith("Batch failed:")) {
      this.message = null;
    }
  }

  clearMessage(): void {
    this.message = null;
    this.refreshButton();
  }

  private wait(ms: number): Promise<void> {
    return this.deps.wait ? this.deps.wait(ms) : new Promise((resolve) => setTimeout(resolve, ms));
  }

  private say(text: string, tone: SubmissionMessage["tone"], toast: string = text): void {
    this.message = { text, tone };
    this.deps.toast(toast, tone === "error");
  }

  async submit(): Promise<void> {
    const { bridge, composer } = this.deps;
    if (this.pending) return;
    for (const model of this.selected()) if (composer.settings.seedOf(model.id).random) this.clickSeeds.set(model.id, drawSeed());
    this.updateSeedSummary();
    if (!bridge.available) {
      this.deps.toast(DESKTOP_ONLY.mockRun);
      return;
    }
    this.pending = true;
    const active = ["running", "pausing", "paused"].includes(statusOf(this.deps.status()));
    this.message = { text: active ? "Adding this batch behind the active queue…" : "Submitting this run to the app engine…", tone: "pending" };
    this.refreshButton();
    let accepted = false;
    try {
      const models = this.deps.models();
      const selected = this.selected();
      const ids = selected.map((model) => model.id);
      const guard = imageToImageConflict(ids, models, composer.settings) || composer.lora.queueCheck(ids);
      if (guard) throw new Error(guard);
      const adoption = this.adoption;
      if (adoption && (adoption.visiblePrompt !== (this.prompt?.value ?? "") || adoption.context !== this.context())) {
        this.adoption = null;
        throw new Error(SCENE_CHANGED);
      }
      const request = buildRequest({
        selected,
        prompt: this.prompt?.value ?? "",
        settingsOf: (id) => composer.settings.settingsOf(id, definitionOf(models, id)),
        seedOf: (id) => composer.settings.seedOf(id),
        clickSeed: (id) => this.clickSeeds.get(id),
        loras: (id) => composer.lora.requestEntry(id),
        inputImageToken: composer.inputImage.token(),
        imagesPerModel: this.$<HTMLInputElement>("imagesPerModel")?.value ?? "",
        runs: this.$<HTMLInputElement>("runCount")?.value ?? "",
        livePreviews: this.$<HTMLInputElement>("livePreviewToggle")?.checked === true,
        adoption,
      });
      const answer = await bridge.invoke("start_generation", { request });
      if (!receiptMatches(answer)) throw new Error(INVALID_RECEIPT);
      accepted = true;
      if (answer.appended !== true) {
        this.deps.resetViewer();
        this.deps.forgetRememberedGallery();
      }
      const receipt = answer.batchReceipt;
      let confirmed = false;
      for (let attempt = 0; attempt < CONFIRM_ATTEMPTS && !confirmed; attempt += 1) {
        if (attempt > 0) await this.wait(CONFIRM_DELAY_MS);
        const doc = readStatus(await bridge.invoke("get_generation_status"));
        this.deps.applyStatus(doc);
        confirmed = receiptConfirmed(doc, receipt);
      }
      const batch = String(answer.batchNumber);
      const modelCount = Math.max(1, answer.modelCount);
      if (!confirmed) {
        this.say(`Batch ${batch} was accepted, but its queue tiles have not refreshed yet. Do not submit it again.`, "warning", "Batch accepted — waiting for queue tiles to refresh");
      } else if (answer.appended === true) {
        const images = receipt.imageCount;
        this.say(`Batch ${batch} confirmed · ${plural(images, "image")} added behind the active queue.`, "success", `Batch ${batch} added behind the active batch`);
      } else {
        this.say(`Batch ${batch} confirmed · ${plural(modelCount, "model")} queued.`, "success", `${plural(modelCount, "model")} queued`);
      }
    } catch (error) {
      if (accepted) this.say(UNCONFIRMED, "warning");
      else this.say(`Batch was not submitted: ${errorText(error)}`, "error");
    } finally {
      this.pending = false;
      this.refreshButton();
    }
  }
}

