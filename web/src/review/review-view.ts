// Review in the queue panel: one card per unfiled image, grouped by run. A card opens its image
// in the Create viewer, hides or shows it, deletes it, files it or adds it to Compare. The list
// is rebuilt only when what it shows changed; busy marks and the Compare toggles follow on
// every render.
import { COVERED_OPEN_NAME, deleteButton } from "../archive/cards";
import { fileNameOfImage, markReviewed, type Runs } from "../media/runs";
import { button, byFocusKey, el, focusedKey } from "../create/dom";
import type { Bridge } from "../frame/bridge";
import { visualsAllowed } from "../frame/visual-privacy";
import { isHiddenPreview } from "../media/media-names";
import type { Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import type { CompareSelection } from "./compare-selection";
import { filingKey, groupHeading, readFiled, reviewState, writeFiled, type ReviewItem } from "./review-model";

export const FILED = "Filed in Archive";

export interface ReviewDeps {
  doc: Document;
  bridge: Bridge;
  thumbnails: Thumbnails;
  selection: CompareSelection;
  toast(text: string, error?: boolean): void;
  models(): ModelList;
  runs(): Runs;
  isBusy(name: string): boolean;
  mark(name: string, busy: boolean): void;
  changePreviewState(name: string, cover: boolean): void;
  deleteImage(name: string): void;
  showSaved(name: string, alt: string): void;
  /** Adding a fifth image, and every other selection change, is Compare's to tell. */
  toggleCompare(item: ReviewItem): void;
  /** The selection lost an image: the Compare quick action follows. */
  selectionChanged(): void;
}

export class ReviewList {
  private filed = new Set<string>();
  private signature = "";

  constructor(private readonly deps: ReviewDeps) {}

  private $(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  /** Start-up: the images filed here before the restart stay out. */
  restore(): void {
    this.filed = readFiled();
  }

  /** Forces the next render to rebuild the list (model names changed). */
  invalidate(): void {
    this.signature = "";
  }

  render(): void {
    const { deps } = this;
    const state = reviewState(deps.runs(), this.filed, visualsAllowed(deps.doc.body));
    const count = this.$("reviewCount");
    if (count) count.textContent = state.countLabel;
    const list = this.$("reviewGrid");
    if (!list) return;
    if (state.signature !== this.signature) {
      this.signature = state.signature;
      const focus = focusedKey(list);
      list.replaceChildren(
        ...(state.groups.length
          ? state.groups.map((group) => {
              const section = el(
                "details",
                { className: "review-group", attrs: { open: "" } },
                el(
                  "summary",
                  { className: "review-group-head" },
                  el("span", { className: "review-group-title", text: groupHeading(group) }),
                  el("small", { text: `${group.items.length} to Review` }),
                ),
              );
              section.append(...group.items.map((item) => this.card(item)));
              return section;
            })
          : [el("p", { className: "queue-empty", text: "Nothing to Review" })]),
      );
      if (focus) byFocusKey(list, focus)?.focus();
      deps.thumbnails.refresh();
    }
    this.updateCards(list);
  }

  /** Busy marks and the Compare toggles, without rebuilding. */
  private updateCards(list: HTMLElement): void {
    for (const card of list.querySelectorAll<HTMLElement>(".review-card")) {
      const name = card.dataset.name ?? "";
      const busy = this.deps.isBusy(name);
      for (const control of card.querySelectorAll<HTMLButtonElement>("[data-busy-control]")) control.disabled = busy;
      const toggle = card.querySelector<HTMLButtonElement>(".compare-toggle");
      if (!toggle) continue;
      const selected = this.deps.selection.has(name);
      toggle.textContent = selected ? "Selected" : "Compare";
      toggle.title = selected ? "Remove this image from comparison" : "Add this image to comparison";
      toggle.setAttribute("aria-pressed", String(selected));
      toggle.classList.toggle("active", selected);
    }
  }

  private displayName(item: ReviewItem, models: ModelList): string {
    return item.modelId || item.modelName ? displayNameById(models, item.modelId, item.modelName) : "";
  }

  private card(item: ReviewItem): HTMLElement {
    const { deps } = this;
    const { name } = item;
    const fileName = fileNameOfImage(item.image);
    const model = this.displayName(item, deps.models());
    const hidden = isHiddenPreview(name);

    const art = el("div", { className: "thumb review-thumb" });
    if (hidden) art.classList.add("covered");
    else deps.thumbnails.lazyThumbnail(art, name);
    const preview = button("", {
      className: "review-preview",
      attrs: { "aria-label": hidden ? COVERED_OPEN_NAME : `Open ${fileName || "saved image"}`, "data-focus-key": `review-open:${name}` },
    });
    preview.append(art);
    preview.addEventListener("click", () => deps.showSaved(name, model || fileName || "Saved generated image"));

    const visibility = button(hidden ? "Show" : "Hide", {
      className: "ghost-button review-visibility",
      attrs: { title: hidden ? "Show this image preview" : "Hide this image preview", "data-busy-control": "", "data-focus-key": `review-visibility:${name}` },
    });
    visibility.addEventListener("click", () => deps.changePreviewState(name, !hidden));
    const remove = deleteButton("Permanently delete this image", "Permanently delete this image", `review-delete:${name}`, "icon-button review-delete", () =>
      deps.deleteImage(name),
    );
    remove.dataset.busyControl = "";
    const file = button("File", {
      className: "ghost-button",
      attrs: { title: "Remove from Review and keep the image in Archive", "data-busy-control": "", "data-focus-key": `review-file:${name}` },
    });
    file.addEventListener("click", () => void this.file(item));
    const compare = button("Compare", { className: "ghost-button compare-toggle", attrs: { "data-focus-key": `review-compare:${name}` } });
    compare.addEventListener("click", () => deps.toggleCompare(item));

    const card = el(
      "article",
      { className: "review-card" },
      el("div", { className: "review-frame" }, preview, remove, visibility),
      el("div", { className: "review-text" }, el("strong", { className: "sensitive-title", text: model || "Saved Image" }), el("small", { text: fileName })),
      el("div", { className: "review-actions" }, file, compare),
    );
    card.dataset.name = name;
    return card;
  }

  /**
   * Files an image: it leaves Review at once and stays out (the key is stored) until the engine
   * confirms; a failed confirmation keeps it filed here.
   */
  async file(item: ReviewItem): Promise<void> {
    const { deps } = this;
    const { name } = item;
    if (!deps.bridge.available || !name || deps.isBusy(name)) return;
    const key = filingKey(item.image);
    deps.mark(name, true);
    this.filed.add(key);
    writeFiled(this.filed);
    if (deps.selection.remove(name)) deps.selectionChanged();
    this.render();
    try {
      await deps.bridge.invoke("set_image_reviewed", { request: { name, reviewed: true } });
      markReviewed(deps.runs(), name);
      this.filed.delete(key);
      writeFiled(this.filed);
    } catch {
      // The key stays: the image stays out of Review until the engine confirms a filing.
    } finally {
      deps.mark(name, false);
      this.render();
      deps.toast(FILED);
    }
  }
}
