// The Create screen's run side put together once: the image cache and thumbnails it shares with
// later screens, the viewer, the queue with its controls, the batch composer, the preview-state
// change and deletion, and the routine that applies every status document.
import { PreviewActions } from "../archive/preview-actions";
import { archiveSeams } from "../archive/seams";
import type { Frame } from "../frame";
import { onPageSignal, PAGE_SIGNALS } from "../frame/signals";
import { ImageCache } from "../media/image-cache";
import { emptyAllImages, Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import type { Composer } from ".";
import { BatchComposer } from "./batch-composer";
import { clipboardCopy, QueueControls } from "./queue-controls";
import { QueueView } from "./queue-view";
import { RunStatus } from "./run-status";
import { createSeams } from "./seams";
import { CreateViewer } from "./viewer";

export interface RunScreenDeps {
  frame: Frame;
  composer: Composer;
  models(): ModelList;
  runs(): unknown;
  refreshStatus(): Promise<unknown>;
  refreshRuns(): Promise<unknown>;
  refreshArchiveFolders(): void;
  restorePrompt(prompt: string): void;
  storageReady(): boolean;
  /** Review (built later) redraws after the queue. */
  refreshReview(): void;
  /** Utilities (built later): finished mask uploads go, the workspace redraws. */
  refreshUtilities(): void;
}

export function createRunScreen(deps: RunScreenDeps) {
  const { frame, composer } = deps;
  const doc = document;
  const bridge = frame.bridge;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const confirm = (message: string) => frame.confirm(message);
  const cache = new ImageCache(bridge);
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
    openMediaViewer: (name, label, list) => archiveSeams.openViewer(name, label, list),
    showMetadata: (name, label) => archiveSeams.showCreateMetadata(name, label),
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
    loraAlias: (installationId) => createSeams.loraAlias(installationId),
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
    cache,
    thumbnails,
    viewer,
    queue,
    actions,
    batch,
    controls,
    runStatus,

    /** The composer's later pieces take their seams; the handlers of every control. */
    wire(): void {
      Object.assign(createSeams, {
        updateBatchSummary: () => {
          batch.feedback();
          batch.refreshButton();
        },
        updateRunSeedSummary: () => batch.updateSeedSummary(),
        updateTokenMeter: () => batch.updateTokenMeter(),
        refreshQueueButton: () => batch.refreshButton(),
        forgetDrawnSeed: (id: string) => batch.forgetDrawnSeed(id),
        cachedImage: (key: string, load: () => Promise<unknown>) => cache.load(key, load),
        dropCachedImage: (key: string) => cache.drop(key),
      });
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
