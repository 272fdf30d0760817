// Compare (#imageCompareViewer): two to four selected images side by side with their embedded
// generation details. With fewer than two selected it first looks for a run with complete
// metadata. A card's late answer is dropped when Compare closed, the image left the selection or
// Visual Privacy came on.
import type { MediaMetadata } from "../generated/commands";
import { fileNameOfImage, type Item, type Runs } from "../media/runs";
import { detailsNote, factListElement, missingText, textBlock } from "../archive/details-view";
import { button, el } from "../create/dom";
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { scrollIntoViewGently } from "../frame/scroll";
import { SingleFlight } from "../frame/single-flight";
import { visualsAllowed } from "../frame/visual-privacy";
import type { ImageCache } from "../media/image-cache";
import { isHiddenPreview, RECENT_PREFIX } from "../media/media-names";
import { compareDetails, generationOf } from "../media/metadata-models";
import { modelIdentity } from "../media/metadata-text";
import { emptyImage } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import { completeRunImages, type CompareSelection } from "./compare-selection";

export const COMPARE_TEXTS = Object.freeze({
  full: "Compare supports up to four images",
  pickMore: "Select at least two images using Compare in Review",
  privacy: "Turn off Visual Privacy to compare images",
  coveredQuestion: "The comparison includes covered images. Show them full size?",
  oneMore: "Select one more image to compare",
});

export interface CompareDeps {
  doc: Document;
  bridge: Bridge;
  cache: ImageCache;
  selection: CompareSelection;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  models(): ModelList;
  runs(): Runs;
  /** Review redraws after every selection change. */
  renderReview(): void;
  /** Where Review lives, for when the user has to choose there. */
  reviewSection(): HTMLElement | null;
}

export class CompareView {
  private readonly token = new GenerationToken();
  private readonly opening = new SingleFlight<void>();

  constructor(private readonly deps: CompareDeps) {}

  private $(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  private get root(): HTMLElement | null {
    return this.$("imageCompareViewer");
  }

  private get grid(): HTMLElement | null {
    return this.$("compareGrid");
  }

  isOpen(): boolean {
    return this.root?.hidden === false;
  }

  wire(): void {
    this.$("openCompare")?.addEventListener("click", () => void this.open());
    this.root?.querySelector('[aria-label="Close Compare"]')?.addEventListener("click", () => this.close());
    this.root?.addEventListener("click", (event) => {
      if (event.target === this.root) this.close();
    });
    this.$("clearCompareSelection")?.addEventListener("click", () => this.clearSelection());
  }

  /** A Review card's Compare toggle. */
  toggle(image: Item): void {
    if (this.deps.selection.toggle(image) === "full") {
      this.deps.toast(COMPARE_TEXTS.full);
      return;
    }
    this.selectionChanged();
  }

  selectionChanged(): void {
    this.refreshQuickAction();
    this.deps.renderReview();
  }

  /** The Create screen's Compare button: how many are chosen and how many more it takes. */
  refreshQuickAction(): void {
    const n = this.deps.selection.size;
    const action = this.$("openCompare");
    const title = action?.querySelector(".compare-action-title");
    const detail = action?.querySelector(".compare-action-detail");
    if (title) title.textContent = n ? `Compare (${n})` : "Compare";
    if (detail) detail.textContent = n ? `${n} selected · choose ${Math.max(0, 2 - n)} more` : "Select 2–4 images in Review";
  }

  /** Opens (or rebuilds) Compare; a second press while it is being prepared joins the first. */
  open(): Promise<void> {
    return this.opening.run(() => this.prepare());
  }

  private async prepare(): Promise<void> {
    const { deps } = this;
    const { selection, toast } = deps;
    if (selection.size < 2) {
      const found = await completeRunImages(deps.runs(), (name) => deps.cache.fetchMetadata(name));
      if (!found) {
        toast(COMPARE_TEXTS.pickMore);
        const review = deps.reviewSection();
        if (review) scrollIntoViewGently(review);
        return;
      }
      selection.replace(found);
      this.selectionChanged();
      toast(`Selected ${selection.size} images with complete metadata`);
    }
    if (!visualsAllowed(deps.doc.body)) {
      toast(COMPARE_TEXTS.privacy);
      return;
    }
    if (selection.entries().some(({ name }) => isHiddenPreview(name)) && !deps.confirm(COMPARE_TEXTS.coveredQuestion)) return;
    this.build();
  }

  private build(): void {
    const { deps } = this;
    const token = this.token.begin();
    const entries = deps.selection.entries();
    const status = this.$("compareStatus");
    if (status) status.textContent = `${entries.length} selected · use Review to change the selection`;
    this.grid?.replaceChildren(...entries.map(({ name, image }) => this.card(token, name, image)));
    const root = this.root;
    if (root) root.hidden = false;
  }

  private card(token: number, name: string, image: Item): HTMLElement {
    const { deps } = this;
    const fileName = fileNameOfImage(image);
    const message = el("p", { className: "compare-message", text: "Loading image…" });
    const picture = el("img", { attrs: { alt: "" } });
    picture.hidden = true;
    const details = el("div", { className: "compare-details" }, detailsNote("Reading embedded metadata…"));
    const remove = button("Remove", { className: "ghost-button" }, () => this.remove(name));
    const card = el(
      "article",
      { className: "compare-card" },
      el("div", { className: "compare-frame" }, picture, message),
      el("div", { className: "compare-head" }, el("strong", { className: "compare-name sensitive-text", text: fileName }), remove),
      details,
    );
    const current = () => this.token.isCurrent(token) && this.isOpen() && deps.selection.has(name) && visualsAllowed(deps.doc.body);
    Promise.all([deps.cache.fetch("get_recent_image", RECENT_PREFIX + name, { name }), deps.cache.fetchMetadata(name)]).then(
      ([url, payload]) => {
        if (!current()) return;
        details.replaceChildren(...this.details(payload));
        if (!url) return;
        picture.src = url;
        picture.alt = fileName || "Compared image";
        picture.hidden = false;
        message.hidden = true;
      },
      (error: unknown) => {
        if (current()) message.textContent = `Image unavailable: ${errorText(error)}`;
      },
    );
    return card;
  }

  private details(payload: MediaMetadata): Node[] {
    const record = generationOf(payload);
    if (!record) return [detailsNote("File Only · No Embedded Generation Record")];
    const model = compareDetails(payload, modelIdentity(record, this.deps.models()));
    const parts: Node[] = [factListElement(model.facts), textBlock("Prompt Description", model.prompt || "No prompt was saved.", true)];
    if (model.negativePrompt) parts.push(textBlock("Negative Prompt", model.negativePrompt, true));
    if (model.settings.length) {
      parts.push(el("section", { className: "text-block" }, el("h4", { className: "text-block-title", text: "Model Settings" }), factListElement(model.settings)));
    }
    if (model.missingFields.length) parts.push(detailsNote(missingText(model.missingFields)));
    return parts;
  }

  private remove(name: string): void {
    const { deps } = this;
    deps.selection.remove(name);
    this.refreshQuickAction();
    if (deps.selection.size < 2) {
      this.close();
      deps.renderReview();
      deps.toast(COMPARE_TEXTS.oneMore);
      return;
    }
    void this.open();
    deps.renderReview();
  }

  close(): void {
    this.token.invalidate();
    const root = this.root;
    if (root) root.hidden = true;
    this.grid?.replaceChildren();
  }

  clearSelection(): void {
    this.deps.selection.clear();
    this.close();
    this.deps.renderReview();
    this.refreshQuickAction();
  }

  /** Visual Privacy came on: every frame is emptied and late answers are dropped. */
  visualsHidden(): void {
    this.token.invalidate();
    for (const frame of this.grid?.querySelectorAll(".compare-frame") ?? []) {
      emptyImage(frame.querySelector("img"));
      const message = frame.querySelector<HTMLElement>(".compare-message");
      if (message) {
        message.textContent = "";
        message.hidden = true;
      }
    }
  }

  /** Visual Privacy went off: an open Compare is built again. */
  refreshIfOpen(): void {
    if (this.isOpen()) void this.open();
  }
}
