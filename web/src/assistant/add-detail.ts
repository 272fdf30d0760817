// Add Detail: preset phrases ticked into a copy of the working prompt, edited freely, optionally
// checked against the selected models' token limits, then applied. The picker lives beside the
// Prompt Assistant's actions and is told how to read the working prompt, apply a text, check its
// fit and read the context the fit depends on.
import type { PromptFit } from "../generated/commands";
import { errorText } from "../frame/bridge";
import { el } from "../create/dom";
import { adviceLine, DetailText, matchesSearch, MAX_DETAIL_TEXT, selectionLine } from "./detail-text";
import { DETAIL_CATEGORIES, DETAIL_VOCABULARY, type DetailEntry } from "./detail-vocabulary";
import { fitEncoderLine, fitWord } from "./proposals";

export interface FitResult {
  name: string;
  /** The prompt as the model measured it. */
  prompt: string;
  validation: PromptFit | undefined;
  notes: string[];
}

export interface AddDetailDeps {
  doc: Document;
  workingPrompt(): string;
  apply(text: string): void;
  /** Checks the text for every selected model; an empty answer when cancelled. */
  check?(text: string, signal: AbortSignal): Promise<FitResult[]>;
  /** The JSON text of the prompt context and every selected model's inputs. */
  context(): string;
  /** The Add Detail action button of the drawer. */
  focusAction(): void;
}

export const FIT_NOT_CHECKED = "Token fit has not been checked.";
export const NO_MODEL_TO_CHECK = "Select at least one image model to check token fit.";
export const PROMPT_CHANGED = "Your working prompt changed. Reopen Add Detail to use the latest wording.";
const NO_MATCH = "No matching details. Try lighting, focus, color or a material.";

const isBlank = (value: string) => value.trim() === "";

export class AddDetail {
  private readonly text = new DetailText();
  private captured: string | null = null;
  private readonly expanded = new Set<string>();
  private fit: AbortController | null = null;
  /** The context the result shown was computed for; null when none is shown. */
  private fitContext: string | null = null;

  constructor(private readonly deps: AddDetailDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get root(): HTMLElement | null {
    return this.$("addDetailPanel");
  }

  private get search(): HTMLInputElement | null {
    return this.$<HTMLInputElement>("addDetailSearch");
  }

  private get preview(): HTMLTextAreaElement | null {
    return this.$<HTMLTextAreaElement>("addDetailPreview");
  }

  isOpen(): boolean {
    return this.root?.hidden === false;
  }

  wire(): void {
    const checkButton = this.$<HTMLButtonElement>("addDetailCheck");
    if (checkButton) checkButton.hidden = !this.deps.check;
    this.search?.addEventListener("input", () => this.renderList());
    this.preview?.addEventListener("input", () => {
      this.text.edit(this.preview!.value);
      this.resetFit();
      this.refreshStatus();
    });
    checkButton?.addEventListener("click", () => void this.checkFit());
    this.$("addDetailCancel")?.addEventListener("click", () => this.cancel());
    this.$("addDetailApply")?.addEventListener("click", () => this.applyDetails());
    this.root?.addEventListener("focusin", () => this.focusRule());
    // Escape leaves the picker only; the drawer stays open.
    this.root?.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      this.cancel();
    });
  }

  open(): void {
    this.resetFit();
    this.captured = this.deps.workingPrompt();
    this.text.reset(this.captured);
    this.setMessage("");
    const search = this.search;
    if (search) search.value = "";
    this.expanded.clear();
    this.renderList();
    this.writePreview();
    this.refreshStatus();
    this.enableCheck();
    const root = this.root;
    if (root) root.hidden = false;
    search?.focus();
  }

  close(): void {
    const root = this.root;
    if (root) root.hidden = true;
    this.resetFit();
  }

  /** Cancel: close and go back to the action that opened the picker. */
  cancel(): void {
    this.close();
    this.deps.focusAction();
  }

  /** Private data was cleared: nothing of the text or the captured prompt stays. */
  clear(): void {
    this.close();
    this.captured = null;
    this.text.reset("");
    const search = this.search;
    if (search) search.value = "";
    this.writePreview();
    this.setMessage("");
    this.renderList();
    this.refreshStatus();
  }

  /** The drawer's context changed under a shown fit result: the result no longer holds. */
  invalidateIfChanged(): void {
    this.focusRule();
  }

  private focusRule(): void {
    if (this.fitContext !== null && this.deps.context() !== this.fitContext) this.resetFit();
  }

  private setMessage(value: string): void {
    const line = this.$("addDetailMessage");
    if (line) {
      line.textContent = value;
      line.hidden = value === "";
    }
  }

  private writePreview(): void {
    const preview = this.preview;
    if (preview) preview.value = this.text.text;
  }

  private renderList(): void {
    const list = this.$("addDetailList");
    if (!list) return;
    const query = this.search?.value ?? "";
    const searching = query.trim() !== "";
    const sections: HTMLElement[] = [];
    for (const category of DETAIL_CATEGORIES) {
      const entries = DETAIL_VOCABULARY.filter((entry) => entry.category === category.id && matchesSearch(entry, query));
      if (entries.length === 0) continue;
      const section = el("details", { className: "detail-category" }, el("summary", { text: category.label }));
      section.open = searching || this.expanded.has(category.id);
      section.addEventListener("toggle", () => {
        if (!section.isConnected || (this.search?.value ?? "").trim() !== "") return;
        if (section.open) this.expanded.add(category.id);
        else this.expanded.delete(category.id);
      });
      const shown = searching ? entries : entries.filter((entry) => entry.common);
      const more = searching ? [] : entries.filter((entry) => !entry.common);
      section.append(...shown.map((entry) => this.option(entry)));
      if (more.length > 0) section.append(el("details", { className: "detail-more" }, el("summary", { text: "Show more" }), ...more.map((entry) => this.option(entry))));
      sections.push(section);
    }
    if (sections.length === 0) sections.push(el("p", { className: "summary", text: NO_MATCH }));
    list.replaceChildren(...sections);
    this.refreshStatus();
  }

  private option(entry: DetailEntry): HTMLElement {
    const box = el("input", { attrs: { type: "checkbox", "aria-label": entry.label } });
    box.dataset.detailId = entry.id;
    box.checked = this.text.has(entry.id);
    box.addEventListener("change", () => {
      if (box.checked) this.text.add(entry.id, entry.phrase);
      else this.text.remove(entry.id);
      this.resetFit();
      this.writePreview();
      this.refreshStatus();
    });
    return el(
      "label",
      { className: "detail-option" },
      box,
      el(
        "span",
        { className: "detail-option-text" },
        el("strong", { text: `${entry.group} · ${entry.label}` }),
        el("small", { text: entry.description }),
        el("small", { className: "detail-phrase", text: `Adds: ${entry.phrase}` }),
      ),
    );
  }

  private refreshStatus(): void {
    for (const box of this.root?.querySelectorAll<HTMLInputElement>("input[data-detail-id]") ?? []) box.checked = this.text.has(box.dataset.detailId ?? "");
    const selection = this.$("addDetailSelection");
    if (selection) selection.textContent = selectionLine(this.text);
    const advice = this.$("addDetailAdvice");
    if (advice) advice.textContent = adviceLine(this.text);
    const apply = this.$<HTMLButtonElement>("addDetailApply");
    const value = this.text.text;
    if (apply) apply.disabled = isBlank(value) || value.length > MAX_DETAIL_TEXT || value === this.captured;
  }

  private fitArea(): HTMLElement | null {
    return this.$("addDetailFitResult");
  }

  private resetFit(): void {
    this.fit?.abort();
    this.fit = null;
    this.fitContext = null;
    this.fitArea()?.replaceChildren(FIT_NOT_CHECKED);
    this.enableCheck();
  }

  private enableCheck(): void {
    const button = this.$<HTMLButtonElement>("addDetailCheck");
    const value = this.text.text;
    if (button) button.disabled = isBlank(value) || value.length > MAX_DETAIL_TEXT;
  }

  private async checkFit(): Promise<void> {
    const check = this.deps.check;
    if (!check) return;
    this.resetFit();
    const controller = new AbortController();
    this.fit = controller;
    const checked = this.text.text;
    const context = this.deps.context();
    this.fitContext = context;
    const button = this.$<HTMLButtonElement>("addDetailCheck");
    if (button) button.disabled = true;
    this.fitArea()?.replaceChildren("Checking selected models…");
    const current = () => this.fit === controller && !controller.signal.aborted;
    try {
      const results = await check(checked, controller.signal);
      if (!current()) return;
      if (this.text.text !== checked || this.deps.context() !== context) {
        this.resetFit();
        return;
      }
      if (results.length === 0) throw new Error(NO_MODEL_TO_CHECK);
      this.fitArea()?.replaceChildren(...results.map((result) => this.fitResult(result, checked)));
    } catch (error) {
      if (!current()) return;
      this.fitArea()?.replaceChildren(errorText(error));
      this.fitContext = null;
    } finally {
      if (this.fit === controller) {
        this.fit = null;
        this.enableCheck();
      }
    }
  }

  private fitResult(result: FitResult, checked: string): HTMLElement {
    const block = el(
      "div",
      { className: "fit-result" },
      el("p", { className: "fit-line", text: `${result.name}: ${fitWord(result.validation)}` }),
      ...result.notes.map((note) => el("p", { className: "fit-note", text: note })),
      el("details", { className: "fit-encoders" }, el("summary", { text: "Encoder details" }), el("p", { text: fitEncoderLine(result.validation) })),
    );
    if (result.prompt !== checked) {
      block.append(
        el("p", { className: "summary", text: "Measured wording after model/adapter normalization: " }),
        el("p", { className: "sensitive-text fit-measured", text: result.prompt }),
      );
    }
    return block;
  }

  private applyDetails(): void {
    this.focusRule();
    const apply = this.$<HTMLButtonElement>("addDetailApply");
    if (!apply || apply.disabled) return;
    if (this.deps.workingPrompt() !== this.captured) {
      this.setMessage(PROMPT_CHANGED);
      return;
    }
    const value = this.text.text;
    this.close();
    this.deps.apply(value);
  }
}
