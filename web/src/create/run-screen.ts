// The Create screen's run side put together once: the thumbnails it shares with later screens,
// the viewer, the queue with its controls, the batch composer, the preview-state change and
// deletion, and the routine that applies every status document.
import type { Runs } from "../media/runs";
import type { Frame } from "../frame";
import { onPageSignal, PAGE_SIGNALS } from "../frame/signals";
import type { ImageCache } from "../media/image-cache";
import { PreviewActions, type SavedImageHolders } from "../media/preview-actions";
import { emptyAllImages, Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import type { Composer } from ".";
import { BatchComposer } from "./batch-composer";
import { clipboardCopy, QueueControls } from "./queue-controls";
import { QueueView } from "./queue-view";
import { RunStatus } from "./run-status";
import { CreateViewer } from "./viewer";

export interface RunScreenDeps {
  frame: Frame;
  cache: ImageCache;
  composer: Composer;
  models(): ModelList;
  runs(): Runs;
  refreshStatus(): Promise<unknown>;
  refreshRuns(): Promise<unknown>;
  refreshArchiveFolders(): void;
  restorePrompt(prompt: string): void;
  storageReady(): boolean;
  /** Review (built later) redraws after the queue. */
  refreshReview(): void;
  /** Utilities (built later): finished mask uploads go, the workspace redraws. */
  refreshUtilities(): void;
  /** The Archive's media viewer (built later) on one image within a list of saved images. */
  openMediaViewer(name: string, label: string, list: readonly unknown[]): void;
  /** The Create viewer's image details panel (the Archive's): a saved image, or the live preview (""). */
  showMetadata(name: string, label: string): void;
  /** The screens of saved images built later, which follow a preview-state change or a deletion. */
  holders: SavedImageHolders;
}

export function createRunScreen(deps: RunScreenDeps) {
  const { frame, composer } = deps;
  const doc = document;
  const bridge = frame.bridge;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const confirm = (message: string) => frame.confirm(message);
  const { cache } = deps;
  const thumbnails = new Thumbnails({ doc, bridge, cache, lazy: frame.lazy });

  const actions: PreviewActions = new PreviewActions({
    bridge,
    cache,
    toast,
    confirm,
    renameInStatus: (from, to) => runStatus.rename(from, to),
    viewerRenamed: (from, to) => viewer.renamed(from, to),
    viewerShows: (name) => viewer.shows(name),
    clearViewer: () => viewer.clear(false),
    busyChanged: () => {
      viewer.refreshControls();
      queue.invalidate();
      queue.render();
    },
    refreshRuns: () => deps.refreshRuns(),
    refreshFolders: () => deps.refreshArchiveFolders(),
    refreshStatus: () => deps.refreshStatus(),
    renderQueue: () => queue.render(),
    holders: deps.holders,
  });

  const viewer: CreateViewer = new CreateViewer({
    doc,
    bridge,
    cache,
    toast,
    confirm,
    latestStatus: () => runStatus.status(),
    runs: () => deps.runs(),
    renderQueue: () => queue.render(),
    isBusy: (name) => actions.isBusy(name),
    changePreviewState: (name, cover) => void actions.changePreviewState(name, cover),
    deleteImage: (name) => void actions.deleteImage(name),
    openMediaViewer: (name, label, list) => deps.openMediaViewer(name, label, list),
    showMetadata: (name, label) => deps.showMetadata(name, label),
  });

  const queue: QueueView = new QueueView({
    doc,
    bridge,
    models: () => deps.models(),
    runs: () => deps.runs(),
    status: () => runStatus.status(),
    gallery: () => runStatus.gallery(),
    live: () => viewer.live(),
    thumbnails,
    isBusy: (name) => actions.isBusy(name),
    changePreviewState: (name, cover) => void actions.changePreviewState(name, cover),
    loraAlias: (installationId) => composer.aliases.get(installationId),
    toast,
    refreshStatus: () => deps.refreshStatus(),
    refreshReview: () => deps.refreshReview(),
    now: () => Date.now() / 1000,
  });

  const batch: BatchComposer = new BatchComposer({
    doc,
    bridge,
    composer,
    models: () => deps.models(),
    toast,
    status: () => runStatus.status(),
    storageReady: () => deps.storageReady(),
    applyStatus: (document) => runStatus.apply(document),
    resetViewer: () => viewer.clear(false),
    forgetRememberedGallery: () => runStatus.forgetGallery(),
  });

  const controls = new QueueControls({
    doc,
    bridge,
    toast,
    confirm,
    refreshStatus: () => deps.refreshStatus(),
    clearSubmissionMessage: () => batch.clearMessage(),
    copy: clipboardCopy,
  });

  const runStatus: RunStatus = new RunStatus({
    doc,
    models: () => deps.models(),
    submissionStatus: (document) => batch.statusUpdated(document),
    restorePrompt: (prompt) => deps.restorePrompt(prompt),
    restoreSettings: (id, values) => {
      const definition = deps.models()[id];
      if (!definition) return;
      Object.assign(composer.settings.settingsOf(id, definition), values);
      composer.settings.randomizeSeed(id);
    },
    updateBatchSummary: () => batch.feedback(),
    refreshUtilities: () => deps.refreshUtilities(),
    updateControls: (document) => controls.update(document),
    renderQueue: () => queue.render(),
    refreshQueueButton: () => batch.refreshButton(),
    refreshViewer: (document) => {
      viewer.refreshControls();
      viewer.showLive(document);
    },
  });

  return {
    thumbnails,
    viewer,
    queue,
    actions,
    batch,
    controls,
    runStatus,

    /** The handlers of every control. */
    wire(): void {
      viewer.wire();
      batch.wire();
      controls.wire();
      onPageSignal(PAGE_SIGNALS.privateHistoryCleared, () => batch.setAdoption(null));
    },

    /** Visual Privacy went on. */
    visualsHidden(): void {
      emptyAllImages(doc);
      viewer.visualsHidden();
      thumbnails.refresh();
    },

    /** Visual Privacy went off. */
    visualsShown(): void {
      viewer.visualsShown();
      queue.invalidate();
      queue.render();
    },
  };
}

export type RunScreen = ReturnType<typeof createRunScreen>;
