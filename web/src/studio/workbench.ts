// Style Studio's reference side: a reference image added from a file or pasted, its preview, the
// analyzer and caption style, the analysis with its result card, the save into the style library,
// Stop, Clear Reference and New Style. Late answers are dropped by generation tokens; a style that
// a cleared analysis saved is deleted again.
import { button, el } from "../create/dom";
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { readAssistantModel } from "../frame/storage-keys";
import { visualsAllowed } from "../frame/visual-privacy";
import type { ImageUpload, StyleImageSave } from "../generated/commands";
import type { AssistantList } from "../models/assistant";
import { refreshAssistantSelectors } from "../models/assistant-select";
import { isRecord, text } from "../models/definition";
import { discardUpload, loadUploaded, NO_IMAGE_TOKEN, uploadTokenOf } from "../media/uploads";
import { breakdownPairs, observationOf, resultText, type Observation } from "./analysis-result";
import {
  analyzerChoice,
  analyzerLabel,
  analyzerOptionLabel,
  assistantInfo,
  engineBox,
  kindAvailable,
  noAssistant,
  type AnalyzerKind,
  type AssistantInfo,
} from "./engines";

export const PASTE_TYPES = /^image\/(png|jpeg|jpg|webp|bmp|x-ms-bmp|gif|tiff|jp2|jpx|j2k)$/i;

export const STUDIO_TEXT = Object.freeze({
  waiting: "Waiting for a reference image…",
  pasting: "Pasting reference image…",
  chosen: "Reference stored locally and ready to analyze.",
  pasted: "Pasted reference stored locally and ready to analyze.",
  unreadable: "The pasted image could not be read.",
  saving: "Saving your reference and prompt to Style Studio…",
  saved: "Reference and prompt saved to Style Studio.",
  stopping: "Stopping after the active engine releases…",
  stopped: "Analysis stopped.",
  finishFirst: "Finish or stop the active Style Studio analysis first",
});

export interface WorkbenchDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  cached(key: string, load: () => Promise<unknown>): Promise<unknown>;
  dropCached(key: string): void;
  storageReady(): boolean;
  /** True while the Style Studio view is the active one. */
  viewActive(): boolean;
  /** A save landed: the library shows its folder overview again. */
  showLibraryOverview(): void;
  /** A style saved by a cleared analysis is deleted; the library reloads. */
  reloadLibrary(): void;
  referenceControls(observation: Observation): HTMLElement;
  useInCreate(prompt: string): void;
  closeDetail(): void;
}

const seconds = (started: number) => Math.max(0, Math.round((Date.now() - started) / 1000));

export class Workbench {
  private info: AssistantInfo = noAssistant("");
  /** The `assistant` member of the last style-engines answer; undefined before one. */
  private assistant: AssistantList = undefined;
  private token = "";
  private dataUrl = "";
  private busy = false;
  private saving = false;
  private uploading = false;
  private cancelled = false;
  private readonly analysis = new GenerationToken();
  private readonly upload = new GenerationToken();
  private readonly preview = new GenerationToken();

  constructor(private readonly deps: WorkbenchDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private message(value: string): void {
    const line = this.$("studioMessage");
    if (line) line.textContent = value;
  }

  private get analyzer(): HTMLSelectElement | null {
    return this.$<HTMLSelectElement>("studioAnalyzer");
  }

  private chosenKind(): AnalyzerKind {
    return this.analyzer?.value === "tagger" ? "tagger" : "caption";
  }

  /** True while an analysis or an upload runs. */
  working(): boolean {
    return this.busy || this.uploading;
  }

  wire(): void {
    const { doc } = this.deps;
    this.$("studioChooseReference")?.addEventListener("click", () => void this.choose());
    this.$("studioAnalyze")?.addEventListener("click", () => void this.analyze());
    this.$("studioStop")?.addEventListener("click", () => void this.stop());
    this.$("studioClearReference")?.addEventListener("click", () => this.clearReference());
    this.$("studioNewStyle")?.addEventListener("click", () => this.newStyle());
    this.analyzer?.addEventListener("change", () => this.refresh());
    doc.addEventListener("paste", (event) => void this.paste(event));
    this.resetResults();
    this.refresh();
  }

  // ---- engines ------------------------------------------------------------------------------

  async reloadEngines(): Promise<void> {
    try {
      const { assistant } = await this.deps.bridge.invoke("get_style_engines");
      this.assistant = assistant;
      refreshAssistantSelectors(assistant, this.deps.doc);
      this.info = assistantInfo(assistant, readAssistantModel());
    } catch (error) {
      this.info = noAssistant(errorText(error));
    }
    this.drawEngines();
  }

  private drawEngines(): void {
    const select = this.analyzer;
    if (select) {
      for (const option of select.options) {
        const kind = option.value === "tagger" ? "tagger" : "caption";
        const available = kindAvailable(this.info, kind);
        option.disabled = !available;
        option.textContent = analyzerOptionLabel(kind, available);
      }
      select.value = analyzerChoice(this.info, this.chosenKind());
    }
    const box = this.$("studioEngineBox");
    const state = engineBox(this.info);
    if (box) {
      box.hidden = state === null;
      box.replaceChildren(...(state ? [el("strong", { text: state.title }), el("span", { text: state.detail })] : []));
    }
    this.refresh();
  }

  assistantList(): AssistantList {
    return this.assistant;
  }

  /** Sets the analyzer (as the Model Manager does after a tagger install) and redraws. */
  chooseAnalyzer(kind: AnalyzerKind): void {
    const select = this.analyzer;
    if (select) select.value = kind;
    this.refresh();
  }

  /** Every control as the flags say. */
  refresh(): void {
    const caption = this.$("studioCaptionStyleField");
    if (caption) caption.hidden = this.chosenKind() !== "caption";
    const analyze = this.$<HTMLButtonElement>("studioAnalyze");
    if (analyze) {
      analyze.disabled = this.busy || !this.token || !kindAvailable(this.info, this.chosenKind()) || !this.deps.storageReady();
      analyze.textContent = this.saving ? "Saving…" : this.busy ? "Analyzing…" : "Analyze Style";
    }
    const stop = this.$<HTMLButtonElement>("studioStop");
    if (stop) {
      stop.hidden = !this.busy || this.saving;
      stop.disabled = this.cancelled;
    }
    const clear = this.$("studioClearReference");
    if (clear) clear.hidden = !this.token;
    const choose = this.$<HTMLButtonElement>("studioChooseReference");
    if (choose) choose.disabled = this.busy || this.uploading;
    this.drawPreview();
  }

  // ---- the reference ------------------------------------------------------------------------

  private drawPreview(): void {
    const image = this.$<HTMLImageElement>("studioReferenceImage");
    const prompt = this.$("studioReferencePrompt");
    const allowed = visualsAllowed(this.deps.doc.body);
    const showing = this.token !== "" && this.dataUrl !== "" && allowed;
    if (image) {
      if (showing) image.src = this.dataUrl;
      else image.removeAttribute("src");
      image.hidden = !showing;
    }
    if (prompt) {
      prompt.hidden = showing;
      if (!showing) prompt.textContent = this.token ? (allowed ? "Reference Image Ready" : "Reference Hidden by Visual Privacy") : "Choose a Reference Image";
    }
  }

  /** Loads the reference's preview while media may be shown. */
  async loadPreview(): Promise<void> {
    const token = this.token;
    if (!token || !this.deps.bridge.available || !visualsAllowed(this.deps.doc.body)) {
      this.drawPreview();
      return;
    }
    const attempt = this.preview.begin();
    try {
      const url = await loadUploaded(this.deps.bridge, this.deps.cached, token);
      if (!this.preview.isCurrent(attempt) || this.token !== token) return;
      this.dataUrl = typeof url === "string" ? url : "";
      this.drawPreview();
    } catch (error) {
      if (!this.preview.isCurrent(attempt) || this.token !== token) return;
      const prompt = this.$("studioReferencePrompt");
      if (prompt) prompt.textContent = `Reference preview unavailable: ${errorText(error)}`;
    }
  }

  private discard(token: string): Promise<unknown> {
    return discardUpload(this.deps.bridge, this.deps.dropCached, token);
  }

  async choose(): Promise<void> {
    if (this.busy || this.uploading) return;
    await this.receive(STUDIO_TEXT.waiting, "Reference not added: ", STUDIO_TEXT.chosen, () => this.deps.bridge.invoke("pick_and_upload_image"));
  }

  private async paste(event: ClipboardEvent): Promise<void> {
    if (!this.deps.viewActive() || this.uploading) return;
    const file = [...(event.clipboardData?.files ?? [])].find((candidate) => PASTE_TYPES.test(candidate.type));
    if (!file) return;
    event.preventDefault();
    await this.receive(STUDIO_TEXT.pasting, "Reference not pasted: ", STUDIO_TEXT.pasted, async () => {
      const dataUrl = await readDataUrl(file);
      return this.deps.bridge.invoke("upload_clipboard_image", { dataUrl });
    });
  }

  /** One upload: its answer becomes the reference unless something newer started meanwhile. */
  private async receive(waiting: string, lead: string, done: string, send: () => Promise<ImageUpload | null>): Promise<void> {
    const upload = this.upload.begin();
    this.uploading = true;
    this.refresh();
    this.message(waiting);
    try {
      const answer = await send();
      const token = uploadTokenOf(answer);
      if (!this.upload.isCurrent(upload)) {
        if (token) void this.discard(token).catch(() => undefined);
        return;
      }
      if (answer === null || answer === undefined) {
        this.message("");
        return;
      }
      if (!token) throw new Error(NO_IMAGE_TOKEN);
      const old = this.token;
      this.token = token;
      this.dataUrl = "";
      this.preview.invalidate();
      if (old && old !== token) void this.discard(old).catch(() => undefined);
      this.message(done);
      await this.loadPreview();
    } catch (error) {
      if (!this.upload.isCurrent(upload)) return;
      this.message(errorText(error));
      this.deps.toast(lead + errorText(error), true);
    } finally {
      this.uploading = false;
      this.refresh();
    }
  }

  // ---- analysis -----------------------------------------------------------------------------

  private resetResults(): void {
    this.$("studioResults")?.replaceChildren(
      el(
        "div",
        { className: "results-placeholder" },
        el("small", { className: "eyebrow", text: "Generated Prompt" }),
        el("h3", { text: "Ready for Your Reference" }),
        el("p", { className: "summary", text: "Subject, palette, lighting, composition, focus and mood will appear here." }),
      ),
    );
  }

  async analyze(): Promise<void> {
    const reference = this.token;
    if (!reference || this.busy || !this.info.canRun) return;
    const run = this.analysis.begin();
    const current = () => this.analysis.isCurrent(run);
    this.busy = true;
    this.saving = false;
    this.cancelled = false;
    this.message("");
    const kind = this.chosenKind();
    const card = new ResultCard(analyzerLabel(this.info, kind));
    this.$("studioResults")?.replaceChildren(card.element);
    card.status("Analyzing…");
    this.refresh();
    const started = Date.now();
    let savedName = "";
    try {
      const request = {
        token: reference,
        guidance: (this.$<HTMLInputElement>("studioGuidance")?.value ?? "").trim(),
        analyzer: kind,
        captionStyle: this.$<HTMLSelectElement>("studioCaptionStyle")?.value ?? "observation",
        assistantModelId: readAssistantModel(),
      };
      const answer = await this.deps.bridge.invoke("analyze_style_image", { request });
      if (!current()) return;
      const analysis = isRecord(answer) ? answer.analysis : undefined;
      const observation = observationOf(analysis);
      const value = resultText(analysis);
      card.fill(text(isRecord(analysis) ? analysis.assistantModelLabel : undefined) || analyzerLabel(this.info, kind), `Done in ${seconds(started)}s`, value);
      card.append(observation ? this.deps.referenceControls(observation) : button("Use in Create", { className: "ghost-button" }, () => this.deps.useInCreate(value)));
      card.breakdown(breakdownPairs(analysis));
      if (this.cancelled || value.trim() === "") return;
      this.saving = true;
      this.refresh();
      card.status("Analysis complete · Saving…");
      this.message(STUDIO_TEXT.saving);
      const save: StyleImageSave = { token: reference, text: value, engine: isRecord(analysis) ? analysis.analyzer : undefined };
      if (observation) save.observation = observation;
      const saved = await this.deps.bridge.invoke("save_style_image", { request: save });
      savedName = isRecord(saved) ? text(saved.name) : "";
      if (!current()) return;
      this.deps.showLibraryOverview();
      card.status(`Done in ${seconds(started)}s · Saved`);
      this.message(STUDIO_TEXT.saved);
      this.deps.toast("Analyzed reference saved to Style Studio");
    } catch (error) {
      if (!current()) return;
      if (this.saving) {
        card.status("Analysis complete · Not saved");
        this.message(`Analysis completed, but saving failed: ${errorText(error)}`);
      } else {
        card.status(this.cancelled ? "Stopped" : errorText(error), true);
      }
    } finally {
      if (!current() || this.token !== reference) await this.forgetAnalysis(reference, savedName);
      else {
        this.busy = false;
        this.saving = false;
        if (this.cancelled) this.message(STUDIO_TEXT.stopped);
        this.refresh();
      }
    }
  }

  /** The reference went during the analysis: what the analysis saved and uploaded goes too. */
  private async forgetAnalysis(reference: string, savedName: string): Promise<void> {
    const { bridge, toast } = this.deps;
    if (savedName) {
      try {
        await bridge.invoke("delete_style_image", { request: { name: savedName } });
      } catch (error) {
        toast(`A cleared Style Studio result could not be removed: ${errorText(error)}`, true);
      }
      this.deps.reloadLibrary();
    }
    if (this.token !== reference) void this.discard(reference).catch(() => undefined);
  }

  async stop(): Promise<void> {
    if (!this.busy || this.saving) return;
    this.cancelled = true;
    this.refresh();
    this.message(STUDIO_TEXT.stopping);
    try {
      await this.deps.bridge.invoke("cancel_style_analysis");
    } catch (error) {
      this.message(`Stop request failed: ${errorText(error)}`);
    }
  }

  clearReference(): void {
    this.analysis.invalidate();
    this.upload.invalidate();
    this.preview.invalidate();
    const running = this.busy;
    this.busy = false;
    this.saving = false;
    if (running) this.cancelled = true;
    const old = this.token;
    this.token = "";
    this.dataUrl = "";
    const guidance = this.$<HTMLInputElement>("studioGuidance");
    if (guidance) guidance.value = "";
    this.message("");
    this.resetResults();
    this.refresh();
    const { bridge, toast } = this.deps;
    if (running) {
      bridge.invoke("cancel_style_analysis").catch((error: unknown) => toast(`Reference cleared; stop request failed: ${errorText(error)}`));
    } else if (old) {
      this.discard(old).catch((error: unknown) => toast(`Reference cleared; temporary copy cleanup is pending: ${errorText(error)}`, true));
    }
  }

  newStyle(): void {
    if (this.busy || this.uploading) {
      this.deps.toast(STUDIO_TEXT.finishFirst);
      return;
    }
    this.clearReference();
    this.deps.closeDetail();
    this.$("studioChooseReference")?.focus();
  }

  /** Visual Privacy changed: the preview hides, or loads again. */
  visualsChanged(): void {
    if (visualsAllowed(this.deps.doc.body) && this.token && !this.dataUrl) void this.loadPreview();
    else this.drawPreview();
  }
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error(STUDIO_TEXT.unreadable)));
    reader.onerror = () => reject(new Error(STUDIO_TEXT.unreadable));
    reader.readAsDataURL(file);
  });
}

/** One analysis result: heading, status, text, its controls and the breakdown. */
class ResultCard {
  readonly element: HTMLElement;
  private readonly heading: HTMLElement;
  private readonly state: HTMLElement;
  private readonly body: HTMLTextAreaElement;

  constructor(label: string) {
    this.heading = el("h3", { text: label });
    this.state = el("span", { className: "result-status", text: "Queued…", attrs: { role: "status" } });
    this.body = el("textarea", { className: "sensitive-text result-text", attrs: { rows: "7", readonly: "", "aria-label": "Analysis result" } });
    this.body.hidden = true;
    this.element = el("article", { className: "result-card" }, el("div", { className: "result-head" }, this.heading, this.state), this.body);
  }

  status(value: string, error = false): void {
    this.state.textContent = value;
    this.state.dataset.tone = error ? "error" : "neutral";
  }

  fill(label: string, status: string, value: string): void {
    this.heading.textContent = label;
    this.status(status);
    this.body.value = value;
    this.body.hidden = false;
  }

  append(child: HTMLElement): void {
    this.element.append(child);
  }

  breakdown(pairs: [string, string][]): void {
    if (pairs.length === 0) return;
    const list = el("dl", { className: "breakdown-list sensitive-text" });
    for (const [label, value] of pairs) list.append(el("dt", { text: label }), el("dd", { text: value }));
    this.element.append(el("details", { className: "style-breakdown" }, el("summary", { text: "Style Breakdown" }), list));
  }
}
