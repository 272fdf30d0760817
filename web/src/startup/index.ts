// The page's composition and start-up: every screen is built here once and handed what it uses of
// the others, then started in order, leaving the two polling loops running. Screens built later
// are reached through the functions handed down, which only run once the page has started.
import {
  applyTextSizeAndModals,
  createFrame,
  listenWindowFocus,
  restoreSensitiveText,
  restoreTheme,
  restoreVisualPrivacy,
  wireFrame,
} from "../frame";
import { removeKey, STORAGE_KEYS, writeText } from "../frame/storage-keys";
import { createArchive } from "../archive";
import { createAssistant } from "../assistant";
import { createInputs } from "../assistant/create-inputs";
import { createComposer } from "../create";
import { createRunScreen } from "../create/run-screen";
import { createLoraConverter } from "../lora-converter";
import { createLoraLibrary } from "../lora-library";
import { ImageCache } from "../media/image-cache";
import type { SavedImageHolders } from "../media/preview-actions";
import { dropFromRuns, renameInRuns } from "../media/runs";
import { createModelManager, type LoraTab } from "../model-manager";
import { createReview } from "../review";
import { createRuntimeManager } from "../runtime-manager";
import { createWorkspaceSettings } from "../settings";
import { createStudio } from "../studio";
import { createUtilities } from "../utilities";
import { EngineLoop } from "./engine-loop";
import { engineState } from "./engine-state";
import { StorageLoop } from "./storage-loop";

export const frame = createFrame({
  unloadPreviews: () => {
    runScreen.visualsHidden();
    archive.visualsHidden();
    review.compare.visualsHidden();
    studio.visualsHidden();
    utilities.workspace.visualsHidden();
  },
  loadVisiblePreviews: () => {
    composer.loadVisiblePreviews();
    runScreen.visualsShown();
    archive.visualsShown();
    studio.visualsShown();
    utilities.workspace.visualsShown();
  },
  refreshCompareIfOpen: () => review.compare.refreshIfOpen(),
  refreshPrivacyControls: () => void workspaceSettings.privacyControls.refresh(),
  storageReady: () => workspaceSettings.storage.isReady(),
  storageUnconfigured: () => workspaceSettings.storage.isUnconfigured(),
  storagePolicyKnown: () => workspaceSettings.storage.isKnown(),
  showStorageGate: () => workspaceSettings.storage.evaluateGate(),
  reloadStyleEngines: () => void studio.workbench.reloadEngines(),
  rebuildUtilitiesMenu: () => utilities.workspace.buildMenu(),
  utilitiesState: () => utilities.workspace.state(),
});

/** The image cache every screen that shows a saved or uploaded image shares. */
const cache = new ImageCache(frame.bridge);

const storageReady = () => workspaceSettings.storage.isReady();

export const composer = createComposer({
  frame,
  cache,
  models: () => engineState.models,
  updateBatchSummary: () => {
    runScreen.batch.feedback();
    runScreen.batch.refreshButton();
  },
  updateRunSeedSummary: () => runScreen.batch.updateSeedSummary(),
  updateTokenMeter: () => runScreen.batch.updateTokenMeter(),
  refreshQueueButton: () => runScreen.batch.refreshButton(),
  forgetDrawnSeed: (modelId) => runScreen.batch.forgetDrawnSeed(modelId),
  openModelManagerLoras: () => modelManager.open("lora"),
});

/** Puts a prompt of the engine's into the Create prompt box and keeps it as the draft. */
function restorePrompt(prompt: string): void {
  const box = document.getElementById("promptInput");
  if (box instanceof HTMLTextAreaElement) box.value = prompt;
  writeText(STORAGE_KEYS.promptDraft, prompt);
  runScreen.batch.updateTokenMeter();
}

export const modelManager = createModelManager({
  frame,
  composer,
  models: () => engineState.models,
  setModels: (models) => {
    engineState.models = models;
  },
  redrawToolsMenu: () => utilities.workspace.buildMenu(),
  redrawReviewAndArchive: () => {
    review.list.render();
    archive.screen.render();
  },
  updateBatchSummary: () => {
    runScreen.batch.feedback();
    runScreen.batch.refreshButton();
  },
  loraTab: () => loraTab,
  openRuntimeManager: () => runtimeManager.open(),
  openImageTool: (modelId) => utilities.workspace.chooseTool(modelId),
  reloadAssistants: () => studio.workbench.reloadEngines(),
  assistantList: () => studio.workbench.assistantList(),
  openPromptAssistant: () => assistant.drawer.open(),
  openStyleStudioTagger: () => {
    frame.views.show("studio", true);
    studio.workbench.chooseAnalyzer("tagger");
  },
});

export const loraLibrary = createLoraLibrary({
  frame,
  composer,
  models: () => engineState.models,
  manager: modelManager,
});

export const loraConverter = createLoraConverter(frame, loraLibrary);

/** The Model Manager's LoRAs tab: the library's rows and installer, and the converter. */
const loraTab: LoraTab = { ...loraLibrary.tab, ...loraConverter.tab };

export const runtimeManager = createRuntimeManager(frame);

export const engineLoop = new EngineLoop({
  bridge: frame.bridge,
  screens: {
    applyStatus: (document) => runScreen.runStatus.apply(document),
    clearStatusDocument: () => runScreen.runStatus.clearDocument(),
    updateCreateControls: () => runScreen.batch.refreshButton(),
    refreshCompareSelection: () => review.runsApplied(),
    refreshQueue: () => runScreen.queue.render(),
    refreshCreateViewer: () => runScreen.viewer.refreshControls(),
    refreshArchiveView: () => archive.screen.render(),
    refreshArchiveFolders: () => archive.screen.refreshFolders(),
    refreshStyleFolders: () => void studio.library.load(),
    runtimeOperationActive: () => runtimeManager.operationActive(),
  },
  modelsLoaded: () => {
    composer.modelsLoaded();
    utilities.workspace.buildMenu();
    if (modelManager.isOpen()) modelManager.render();
  },
  reloadStyleEngines: () => void studio.workbench.reloadEngines(),
  restorePrompt,
});

export const storageLoop = new StorageLoop(frame.bridge, {
  storageChangeActive: () => workspaceSettings.storage.changeActive(),
  storageAnswered: (state) => workspaceSettings.storage.answered(state),
  storageFailed: (detail) => workspaceSettings.storage.failed(detail),
});

/** Where a saved image's name is held besides the run side: the Archive, Review and Compare. */
const savedImageHolders: SavedImageHolders = {
  archiveChanging: () => archive.screen.invalidateRequests(),
  renameInRecentList: (from, to) => renameInRuns(engineState.runs, from, to),
  dropFromRecentList: (name) => dropFromRuns(engineState.runs, name),
  renameInCompare: (from, to) => review.renameInCompare(from, to),
  dropFromCompare: (name) => review.dropFromCompare(name),
  mediaViewerShows: (name) => archive.viewer.shows(name),
  renameInMediaViewer: (from, to) => archive.viewer.renamed(from, to),
  redrawMediaViewer: () => archive.viewer.redraw(),
  closeMediaViewer: () => archive.viewer.close(),
};

export const runScreen = createRunScreen({
  frame,
  cache,
  composer,
  models: () => engineState.models,
  runs: () => engineState.runs,
  refreshStatus: () => engineLoop.refreshStatus(),
  refreshRuns: () => engineLoop.refreshRuns(),
  refreshArchiveFolders: () => archive.screen.refreshFolders(),
  restorePrompt,
  storageReady,
  refreshReview: () => review.list.render(),
  refreshUtilities: () => utilities.workspace.statusApplied(),
  openMediaViewer: (name, label, list) => archive.viewer.open(name, label, list, false),
  showMetadata: (name, label) => archive.createDetails.show(name, label),
  holders: savedImageHolders,
});

const createInputsOf = createInputs(composer, runScreen.batch, () => engineState.models);

export const assistant = createAssistant(frame, createInputsOf, () => engineState.models);

export const studio = createStudio({
  frame,
  cache,
  storageReady,
  createPrompt: () => createInputsOf.prompt(),
  selectedModelCount: () => createInputsOf.selected().length,
  openAssistant: (reference, scene) => assistant.drawer.openWithReference(reference, scene),
  applyPrompt: (prompt) => createInputsOf.applyPrompt(prompt, null),
});

export const workspaceSettings = createWorkspaceSettings({
  frame,
  loop: storageLoop,
  readyChanged: () => {
    runScreen.batch.refreshButton();
    studio.workbench.refresh();
    utilities.workspace.refresh();
  },
  clearNegativePrompts: () => composer.settings.clearNegativePrompts(),
  redrawComposer: () => {
    runScreen.batch.updateTokenMeter();
    runScreen.batch.refreshButton();
  },
});

export const utilities = createUtilities({
  frame,
  cache,
  thumbnails: runScreen.thumbnails,
  models: () => engineState.models,
  runs: () => engineState.runs,
  status: () => runScreen.runStatus.status(),
  storageReady,
  displayedImage: () => runScreen.viewer.shownName(),
  refreshStatus: () => void engineLoop.refreshStatus(),
  refreshRuns: () => engineLoop.refreshRuns(),
  archiveFolders: () => archive.screen.modelFolders(),
  loadArchiveFolders: () => archive.screen.loadFolderList(),
  openToolManager: () => modelManager.open("tool"),
});

/** What the screens of saved images share with the run side. */
const savedImageParts = {
  frame,
  cache,
  thumbnails: runScreen.thumbnails,
  actions: runScreen.actions,
  models: () => engineState.models,
  runs: () => engineState.runs,
};

export const archive = createArchive({
  ...savedImageParts,
  refreshRuns: () => engineLoop.refreshRuns(),
  gallery: () => runScreen.runStatus.gallery(),
  alias: (installationId) => composer.aliases.get(installationId),
  utilitiesPicking: () => utilities.picker.isOpen(),
  useAsUtilitiesSource: (name) => utilities.useAsSource(name),
});

export const review = createReview({
  ...savedImageParts,
  showSaved: (name, alt) => void runScreen.viewer.showSaved(name, alt),
});

/** The page elements and the bridge are looked up as the frame is built; the focus listeners. */
export function lookUpPage(): void {
  listenWindowFocus(frame);
}

/** The stored text size and the modal focus manager. */
export function applyTextSize(): void {
  applyTextSizeAndModals(frame);
}

/** Page state of every screen: the stored LoRA choices and aliases, the viewer, filed Review images. */
export function initPageState(): void {
  composer.restore();
  runScreen.viewer.restore();
  review.restore();
}

/** Every screen's handlers, the native events and the page signals; fresh seeds. */
export function wireScreens(): void {
  wireFrame(frame);
  composer.wire();
  modelManager.wire();
  loraLibrary.wire();
  loraConverter.wire();
  runtimeManager.wire();
  runScreen.wire();
  workspaceSettings.wire();
  archive.wire();
  review.wire();
  assistant.wire();
  studio.wire();
  utilities.wire();
  runScreen.batch.drawFreshSeeds();
}

/** The prompt draft back in place, the old negative draft gone, the summaries, the theme. */
export function restoreDrafts(): void {
  composer.restorePromptDraft();
  removeKey(STORAGE_KEYS.negativePromptDraft);
  runScreen.batch.feedback();
  runScreen.batch.refreshButton();
  runScreen.viewer.refreshControls();
  review.compare.refreshQuickAction();
  restoreTheme(frame);
}

/** Privacy controls (now and on every focus), then the stored Visual Privacy, telling the native side. */
export function restorePrivacy(): void {
  workspaceSettings.startPrivacyControls();
  restoreVisualPrivacy(frame);
}

/** The Archive's stored mode and a fresh storage policy form. */
export function restoreNavigation(): void {
  archive.screen.restore();
  workspaceSettings.storage.resetTest();
}

/** Hide Other Sensitive Text, the first storage-policy load, and the engine bring-up. */
export function startLoops(): void {
  restoreSensitiveText(frame);
  void workspaceSettings.storage.firstLoad();
  void engineLoop.bringUp();
}
