// The Utilities workspace: the tool menu, one chosen tool with its settings and, for a masked
// edit, the mask; the source image (from this PC, the Create viewer or the Archive); the run as
// a utility request of `start_generation`, its progress from the status documents and its
// published result. Sources and masks are uploads, discarded once nothing needs them.
import { button, el } from "../create/dom";
import { utilityProgress } from "../create/progress";
import { statusOf, type StatusDocument } from "../create/status-doc";
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { visualsAllowed } from "../frame/visual-privacy";
import type { ImageUpload } from "../generated/commands";
import type { ImageCache } from "../media/image-cache";
import { RECENT_PREFIX } from "../media/media-names";
import { discardUpload, loadUploaded, NO_IMAGE_TOKEN, uploadTokenOf } from "../media/uploads";
import { isRecord, text, type ModelDefinition, type ModelList } from "../models/definition";
import { utilityModels } from "../models/lists";
import { modelDisplayName } from "../models/names";
import { MaskEditor } from "./mask-editor";
import { MaskReleases, QUEUE_ACTIVE, resultName, runBlocker } from "./rules";
import { SettingsForm } from "./settings-form";

export const UTILITY_TEXT = Object.freeze({
  ready: "Ready.",
  needRuntime: "Install and activate this utility's trusted runtime first",
  faceWarning: "Face restoration may change identity, expression, eyes, skin, or other facial details. Compare the result with the original before filing it.",
  waiting: "Waiting for an image…",
  browsed: "Source ready. The original will not be changed.",
  displayed: "Displayed image ready. The original will not be changed.",
  archived: "Archive image ready. The original will not be changed.",
  stillOwned: "The current source is still owned by a live queue or Style Studio task.",
  clearOwned: "The source is still owned by a live queue or Style Studio task.",
  cleared: "Source cleared.",
  submitting: "Submitting utility job…",
  noRunId: "The app engine did not return a utility run identity",
  running: "Utility is running. Progress is shown here; Cancel is available in the main queue area.",
  complete: "Complete. The original was retained and the result was filed in Archive.",
  finalizing: "Result published. Finalizing the utility job…",
});

export interface WorkspaceDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  cache: ImageCache;
  models(): ModelList;
  /** The status document applied last; null before the first. */
  status(): StatusDocument;
  storageReady(): boolean;
  utilitiesShown(): boolean;
  showUtilities(): void;
  /** The saved image the Create viewer shows; "" for none. */
  displayedImage(): string;
  refreshStatus(): void;
  openToolManager(): void;
}

function progressDetail(status: string, error: string): string {
  if (status === "failed") return error || "The utility failed before publishing a result.";
  if (status === "cancelled") return "The utility was cancelled before publishing a result.";
  if (status === "complete") return "Result published. The original image was retained.";
  return "The result will appear here when publication completes.";
}

export class UtilitiesWorkspace {
  private tool = "";
  private source = "";
  private sourceUrl = "";
  private runId = "";
  private submitting = false;
  private sourceBusy = false;
  private shownResult = "";
  private loadingResult = "";
  private readonly sources = new GenerationToken();
  private readonly sourcePreview = new GenerationToken();
  private readonly results = new GenerationToken();
  private readonly runs = new GenerationToken();
  private readonly masks = new MaskReleases();
  readonly mask: MaskEditor;
  private readonly settings: SettingsForm;

  constructor(private readonly deps: WorkspaceDeps) {
    this.mask = new MaskEditor({ doc: deps.doc, changed: () => this.refresh() });
    this.settings = new SettingsForm(deps.doc.getElementById("utilitySettings"), () => this.refresh());
  }

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private status(value: string): void {
    const line = this.$("utilityStatus");
    if (line) line.textContent = value;
  }

  private definition(): ModelDefinition | null {
    return this.tool ? (this.deps.models()[this.tool] ?? null) : null;
  }

  state(): { sourceLoaded: boolean; utilityChosen: boolean } {
    return { sourceLoaded: this.source !== "", utilityChosen: this.tool !== "" };
  }

  wire(): void {
    this.mask.wire();
    this.$("utilityBrowse")?.addEventListener("click", () => void this.browse());
    this.$("utilityUseDisplayed")?.addEventListener("click", () => void this.useDisplayed());
    this.$("utilityClearSource")?.addEventListener("click", () => void this.clearSource());
    this.$("utilityRun")?.addEventListener("click", () => void this.run());
    this.$("utilityManage")?.addEventListener("click", () => this.deps.openToolManager());
    this.refresh();
  }

  // ---- tools ------------------------------------------------------------------------------

  buildMenu(): void {
    const tools = utilityModels(this.deps.models());
    const ready = tools.filter((entry) => entry.definition.available).length;
    const shortcut = this.$("utilitiesShortcutDetail");
    if (shortcut) shortcut.textContent = tools.length > 0 ? `${ready} Ready` : "Install tools as needed";
    const manage = button("", { className: "utility-tool manage-tools" }, () => this.deps.openToolManager());
    manage.append(el("strong", { text: "Manage Tools" }));
    if (tools.length > 0) manage.append(el("small", { text: "Install, verify, or remove utility packages" }));
    const buttons = tools.map(({ id, definition }) => {
      const available = definition.available;
      const chosen = id === this.tool;
      const entry = button("", { className: "utility-tool", attrs: { "aria-pressed": String(chosen) } }, () => this.chooseTool(id));
      entry.classList.toggle("selected", chosen);
      entry.disabled = !available;
      entry.append(
        el("strong", { text: modelDisplayName(id, definition) }),
        el("small", { text: available ? definition.description || "Process the displayed image" : "Installed · Trusted Runtime Needed" }),
      );
      return entry;
    });
    this.$("utilitiesMenu")?.replaceChildren(...buttons, manage);
  }

  chooseTool(id: string): void {
    const definition = this.deps.models()[id];
    if (!definition || definition.kind !== "utility" || !definition.available) {
      this.deps.toast(UTILITY_TEXT.needRuntime);
      return;
    }
    this.sources.invalidate();
    this.runs.invalidate();
    this.forgetResult();
    this.tool = id;
    this.runId = "";
    const set = (elementId: string, value: string) => {
      const element = this.$(elementId);
      if (element) element.textContent = value;
    };
    set("utilityTitle", modelDisplayName(id, definition, "Image Utility"));
    set("utilityDescription", definition.description || "Process an image without replacing the original.");
    const warning = this.$("utilityWarning");
    if (warning) {
      warning.textContent = UTILITY_TEXT.faceWarning;
      warning.hidden = !(isRecord(definition.utility) && definition.utility.operation === "face-restore");
    }
    const maskSection = this.$("utilityMask");
    if (maskSection) maskSection.hidden = !definition.requiresMask;
    if (definition.requiresMask) this.mask.reset();
    this.settings.build(definition);
    this.progress(null);
    this.status(UTILITY_TEXT.ready);
    this.deps.showUtilities();
    this.buildMenu();
    this.refresh();
    this.$("utilityBrowse")?.focus();
  }

  // ---- controls -----------------------------------------------------------------------------

  private runUnfinished(): boolean {
    return this.runId !== "" && utilityProgress(this.deps.status(), this.runId).status === "running";
  }

  private blocker(): string {
    const definition = this.definition();
    const status = this.deps.status();
    return runBlocker({
      toolAvailable: definition?.available === true && definition.kind === "utility",
      sourceHeld: this.source !== "",
      storageReady: this.deps.storageReady(),
      queueActive: QUEUE_ACTIVE.has(statusOf(status)),
      runUnfinished: this.runUnfinished(),
      descriptionMissing: this.settings.needsDescription() && this.settings.editDescription() === "",
      maskMissing: definition?.requiresMask === true && !this.mask.isPainted(),
      settingsValid: this.settings.valid(),
    });
  }

  refresh(): void {
    const image = this.deps.doc.querySelector<HTMLImageElement>(".utility-source img");
    const showing = this.source !== "" && this.sourceUrl !== "" && visualsAllowed(this.deps.doc.body);
    if (image) {
      if (showing) image.src = this.sourceUrl;
      else image.removeAttribute("src");
      image.hidden = !showing;
    }
    const prompt = this.$("utilitySourcePrompt");
    if (prompt) {
      prompt.hidden = showing;
      prompt.textContent = this.source ? "Source hidden by Visual Privacy" : "Choose an image or use the image open in Create.";
    }
    const displayed = this.$<HTMLButtonElement>("utilityUseDisplayed");
    if (displayed) displayed.disabled = this.sourceBusy || this.deps.displayedImage() === "";
    const clear = this.$<HTMLButtonElement>("utilityClearSource");
    if (clear) clear.disabled = this.sourceBusy || this.source === "";
    const browse = this.$<HTMLButtonElement>("utilityBrowse");
    if (browse) browse.disabled = this.sourceBusy;
    const run = this.$<HTMLButtonElement>("utilityRun");
    if (run) {
      const blocker = this.blocker();
      run.disabled = this.submitting || blocker !== "";
      run.title = blocker;
      run.setAttribute("aria-busy", String(this.submitting));
    }
  }

  // ---- source -------------------------------------------------------------------------------

  private discard(token: string): Promise<unknown> {
    return discardUpload(this.deps.bridge, (key) => this.deps.cache.drop(key), token);
  }

  private async loadSourcePreview(): Promise<void> {
    const token = this.source;
    if (!token || !visualsAllowed(this.deps.doc.body)) return;
    const attempt = this.sourcePreview.begin();
    try {
      const url = await loadUploaded(this.deps.bridge, (key, load) => this.deps.cache.load(key, load), token);
      if (!this.sourcePreview.isCurrent(attempt) || this.source !== token) return;
      this.sourceUrl = typeof url === "string" ? url : "";
    } catch (error) {
      if (this.sourcePreview.isCurrent(attempt) && this.source === token) this.status(`Source preview unavailable: ${errorText(error)}`);
    }
    this.refresh();
  }

  /** One source change: its upload becomes the source unless the user moved on meanwhile. */
  private async change(message: string, request: () => Promise<ImageUpload | null>, lead = ""): Promise<void> {
    const change = this.sources.begin();
    this.sourceBusy = true;
    this.refresh();
    try {
      const answer = await request();
      if (answer === null) return;
      await this.take(uploadTokenOf(answer), change, message);
    } catch (error) {
      this.status(errorText(error));
      if (lead) this.deps.toast(lead + errorText(error), true);
    } finally {
      this.sourceBusy = false;
      this.refresh();
    }
  }

  private async take(token: string, change: number, message: string): Promise<void> {
    if (!this.sources.isCurrent(change)) {
      if (token) void this.discard(token).catch(() => undefined);
      return;
    }
    if (!token) throw new Error(NO_IMAGE_TOKEN);
    const old = this.source;
    const oldUrl = this.sourceUrl;
    this.source = token;
    this.sourceUrl = "";
    this.sourcePreview.invalidate();
    if (old && old !== token) {
      try {
        await this.discard(old);
      } catch (error) {
        this.source = old;
        this.sourceUrl = oldUrl;
        void this.discard(token).catch(() => undefined);
        void this.loadSourcePreview();
        this.status(`Source not replaced: ${errorText(error)}`);
        this.deps.toast(UTILITY_TEXT.stillOwned, true);
        return;
      }
    }
    this.runs.invalidate();
    this.runId = "";
    this.forgetResult();
    this.progress(null);
    void this.loadSourcePreview();
    this.status(message);
    this.deps.showUtilities();
  }

  async browse(): Promise<void> {
    const before = this.$("utilityStatus")?.textContent ?? "";
    this.status(UTILITY_TEXT.waiting);
    await this.change(UTILITY_TEXT.browsed, async () => {
      const answer = await this.deps.bridge.invoke("pick_and_upload_image");
      if (answer === null || answer === undefined) this.status(before);
      return answer;
    });
  }

  async useDisplayed(): Promise<void> {
    const name = this.deps.displayedImage();
    if (!name) return;
    await this.change(UTILITY_TEXT.displayed, () => this.deps.bridge.invoke("use_library_image", { name }));
  }

  /** An Archive image (the picker, or the media viewer's utility button) becomes the source. */
  async useArchiveImage(name: string): Promise<void> {
    await this.change(UTILITY_TEXT.archived, () => this.deps.bridge.invoke("use_library_image", { name }), "Archive image unavailable: ");
  }

  async clearSource(): Promise<void> {
    const token = this.source;
    if (!token) return;
    this.sources.begin();
    try {
      await this.discard(token);
    } catch (error) {
      this.status(`Source not cleared: ${errorText(error)}`);
      this.deps.toast(UTILITY_TEXT.clearOwned, true);
      return;
    }
    if (this.source === token) {
      this.source = "";
      this.sourceUrl = "";
      this.forgetResult();
    }
    this.status(UTILITY_TEXT.cleared);
    this.refresh();
  }

  // ---- the run ------------------------------------------------------------------------------

  async run(): Promise<void> {
    const blocker = this.blocker();
    const ignorable = blocker === "" || blocker === "Wait for this utility to finish publishing its result." || blocker === "Enter utility settings within the shown ranges.";
    if (this.submitting || !ignorable) return;
    const definition = this.definition()!;
    const run = this.runs.begin();
    const tool = this.tool;
    const source = this.source;
    const settings = this.settings.values();
    const prompt = definition.requiresPrompt ? this.settings.editDescription() : "";
    this.forgetResult();
    this.submitting = true;
    this.refresh();
    this.status(UTILITY_TEXT.submitting);
    let mask = "";
    let owned = false;
    const moved = () => this.tool !== tool || this.source !== source || !this.runs.isCurrent(run);
    try {
      if (definition.requiresMask) {
        mask = uploadTokenOf(await this.deps.bridge.invoke("upload_clipboard_image", { dataUrl: this.mask.dataUrl() }));
        if (!mask) throw new Error(NO_IMAGE_TOKEN);
        if (moved()) return;
      }
      const request = { ...settings, model: tool, prompt, inputImageToken: source, maskImageToken: mask, imageCount: 1, pictureBookMode: false, outputName: "" };
      const answer = await this.deps.bridge.invoke("start_generation", { request });
      const runId = isRecord(answer) ? text(answer.runId) : "";
      if (!runId) throw new Error(UTILITY_TEXT.noRunId);
      if (mask) this.masks.record(runId, mask);
      owned = true;
      if (this.tool !== tool || !this.runs.isCurrent(run)) return;
      this.runId = runId;
      this.status(UTILITY_TEXT.running);
      this.deps.refreshStatus();
    } catch (error) {
      if (this.runs.isCurrent(run)) {
        this.status(errorText(error));
        this.deps.toast(`Utility not started: ${errorText(error)}`, true);
      }
    } finally {
      if (mask && !owned) void this.discard(mask).catch(() => undefined);
      this.submitting = false;
      this.progress(this.deps.status());
      this.refresh();
    }
  }

  private progress(doc: StatusDocument): void {
    const box = this.$("utilityProgress");
    if (!box) return;
    box.hidden = this.runId === "";
    if (!this.runId) return;
    const progress = utilityProgress(doc, this.runId);
    const percent = Math.round(progress.percent);
    const set = (id: string, value: string) => {
      const element = this.$(id);
      if (element) element.textContent = value;
    };
    set("utilityProgressLabel", progress.label);
    set("utilityProgressPercent", `${percent}%`);
    const bar = this.$<HTMLProgressElement>("utilityProgressBar");
    if (bar) bar.value = percent;
    set("utilityProgressDetail", progressDetail(progress.status, progress.error));
  }

  /** Every status document: masks no run needs go, progress and result follow. */
  statusApplied(): void {
    const doc = this.deps.status();
    this.masks.release(doc, (token) => this.discard(token));
    this.progress(doc);
    void this.showResult(doc);
    this.refresh();
  }

  private forgetResult(): void {
    this.results.invalidate();
    this.shownResult = "";
    this.loadingResult = "";
    const image = this.deps.doc.querySelector<HTMLImageElement>(".utility-result img");
    image?.removeAttribute("src");
    if (image) image.hidden = true;
    const prompt = this.$("utilityResultPrompt");
    if (prompt) prompt.hidden = false;
  }

  private async showResult(doc: StatusDocument): Promise<void> {
    const { tool, runId } = this;
    if (!tool || !runId || !this.deps.utilitiesShown() || !visualsAllowed(this.deps.doc.body)) return;
    const name = resultName(doc, runId, tool);
    if (!name) return;
    const identity = JSON.stringify([tool, runId, name]);
    if (identity === this.shownResult || identity === this.loadingResult) return;
    this.loadingResult = identity;
    const attempt = this.results.begin();
    try {
      const url = await this.deps.cache.fetch("get_recent_image", RECENT_PREFIX + name, { name });
      if (!this.results.isCurrent(attempt) || !url) return;
      const image = this.deps.doc.querySelector<HTMLImageElement>(".utility-result img");
      if (image) {
        image.src = url;
        image.hidden = false;
      }
      const prompt = this.$("utilityResultPrompt");
      if (prompt) prompt.hidden = true;
      this.shownResult = identity;
      this.status(statusOf(doc) === "complete" ? UTILITY_TEXT.complete : UTILITY_TEXT.finalizing);
    } catch (error) {
      if (this.results.isCurrent(attempt)) this.status(`Result preview unavailable: ${errorText(error)}`);
    } finally {
      if (this.loadingResult === identity) this.loadingResult = "";
    }
  }

  /** Visual Privacy went on: the pictures went with it and load again when it goes off. */
  visualsHidden(): void {
    this.shownResult = "";
    this.refresh();
  }

  visualsShown(): void {
    if (this.source && !this.sourceUrl) void this.loadSourcePreview();
    this.refresh();
    void this.showResult(this.deps.status());
  }
}
