// The Archive put together once: the screen, the media viewer with its details panel, and the
// Create viewer's details panel. The start-up hands the preview-state change, the deletion and
// the Create viewer the parts of it they reach.
import type { Frame } from "../frame";
import type { ImageCache } from "../media/image-cache";
import type { Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import { ArchiveScreen } from "./archive-screen";
import { CreateDetails, ViewerDetails } from "./details-panels";
import { MediaViewer } from "./media-viewer";
import type { PreviewActions } from "../media/preview-actions";
import { findImage, type Runs } from "../media/runs";

export interface ArchiveParts {
  frame: Frame;
  cache: ImageCache;
  thumbnails: Thumbnails;
  actions: PreviewActions;
  models(): ModelList;
  runs(): Runs;
  refreshRuns(): Promise<unknown>;
  /** The current run's images, for one the runs document does not list yet. */
  gallery(): readonly Readonly<Record<string, unknown>>[];
  alias(installationId: string): string;
  /** Utilities: true while its Archive picker waits for a source. */
  utilitiesPicking(): boolean;
  /** Utilities: a saved image becomes its source. */
  useAsUtilitiesSource(name: string): void;
}

export function createArchive(parts: ArchiveParts) {
  const { frame, cache, thumbnails, actions } = parts;
  const doc = document;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const confirm = (message: string) => frame.confirm(message);
  const changePreviewState = (name: string, cover: boolean) => void actions.changePreviewState(name, cover);
  const deleteImage = (name: string) => void actions.deleteImage(name);
  const details = { cache, models: parts.models, alias: parts.alias };

  const viewer = new MediaViewer({
    doc,
    bridge: frame.bridge,
    cache,
    details: new ViewerDetails(doc.getElementById("archiveViewerDetails"), details),
    confirm,
    changePreviewState,
    deleteImage,
    utilitiesPicking: () => parts.utilitiesPicking(),
    useAsUtilitiesSource: (name) => parts.useAsUtilitiesSource(name),
    showUtilities: () => frame.views.show("utilities", true),
  });

  const createDetails = new CreateDetails(doc.getElementById("createMetadata"), {
    ...details,
    stampOf: (name) => findImage(parts.runs(), name)?.stamp ?? parts.gallery().find((image) => image.name === name)?.stamp,
  });

  const screen = new ArchiveScreen({
    doc,
    bridge: frame.bridge,
    thumbnails,
    toast,
    confirm,
    models: parts.models,
    runs: parts.runs,
    refreshRuns: parts.refreshRuns,
    alias: parts.alias,
    changePreviewState,
    deleteImage,
    openViewer: (name, label, list, inCoveredFolder) => viewer.open(name, label, list, inCoveredFolder),
    closeViewer: () => viewer.close(),
  });

  return {
    screen,
    viewer,
    createDetails,

    /** The handlers and the Escape slot of the viewer. */
    wire(): void {
      screen.wire();
      viewer.wire();
      frame.escapeOrder.register("archiveViewer", { isOpen: () => viewer.isOpen(), close: () => viewer.close() });
    },

    /** Visual Privacy came on: the viewer's picture and message go. */
    visualsHidden(): void {
      viewer.visualsHidden();
    },

    /** Visual Privacy went off: the open viewer loads its image again. */
    visualsShown(): void {
      viewer.redraw();
    },
  };
}

export type Archive = ReturnType<typeof createArchive>;
