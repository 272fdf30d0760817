// Review and Compare put together once. They share the Compare selection, which the
// preview-state change and deletion keep in step.
import type { Runs } from "../media/runs";
import type { PreviewActions } from "../media/preview-actions";
import type { Frame } from "../frame";
import type { ImageCache } from "../media/image-cache";
import type { Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import { CompareSelection } from "./compare-selection";
import { CompareView } from "./compare-view";
import { ReviewList } from "./review-view";

export interface ReviewParts {
  frame: Frame;
  cache: ImageCache;
  thumbnails: Thumbnails;
  actions: PreviewActions;
  models(): ModelList;
  runs(): Runs;
  /** The Create viewer shows a saved image (asking first for a covered one). */
  showSaved(name: string, alt: string): void;
}

export function createReview(parts: ReviewParts) {
  const { frame, actions } = parts;
  const doc = document;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const selection = new CompareSelection();

  const compare: CompareView = new CompareView({
    doc,
    bridge: frame.bridge,
    cache: parts.cache,
    selection,
    toast,
    confirm: (message) => frame.confirm(message),
    models: parts.models,
    runs: parts.runs,
    renderReview: () => list.render(),
    reviewSection: () => doc.getElementById("reviewHeading")?.closest("section") ?? null,
  });

  const list: ReviewList = new ReviewList({
    doc,
    bridge: frame.bridge,
    thumbnails: parts.thumbnails,
    selection,
    toast,
    models: parts.models,
    runs: parts.runs,
    isBusy: (name) => actions.isBusy(name),
    mark: (name, busy) => actions.mark(name, busy),
    changePreviewState: (name, cover) => void actions.changePreviewState(name, cover),
    deleteImage: (name) => void actions.deleteImage(name),
    showSaved: (name, alt) => parts.showSaved(name, alt),
    toggleCompare: (item) => compare.toggle(item.image),
    selectionChanged: () => compare.refreshQuickAction(),
  });

  return {
    selection,
    compare,
    list,

    /** Start-up: the images filed before the restart. */
    restore(): void {
      list.restore();
    },

    /** The handlers and Compare's Escape slot. */
    wire(): void {
      compare.wire();
      frame.escapeOrder.register("compare", { isOpen: () => compare.isOpen(), close: () => compare.close() });
    },

    /** A chosen image took a new name (its preview was covered or revealed). */
    renameInCompare(from: string, to: string): void {
      selection.rename(from, to);
      list.render();
    },

    /** A chosen image was deleted. */
    dropFromCompare(name: string): void {
      if (selection.remove(name)) compare.selectionChanged();
    },

    /** A new runs document: the selected records are taken afresh. */
    runsApplied(): void {
      selection.update(parts.runs());
      compare.refreshQuickAction();
    },
  };
}

export type Review = ReturnType<typeof createReview>;
