// The page's start-up, in order, and the two polling loops it leaves running.
import {
  applyTextSizeAndModals,
  frame,
  listenWindowFocus,
  restoreSensitiveText,
  restoreTheme,
  restoreVisualPrivacy,
  wireFrame,
} from "../frame";
import { hooks } from "../frame/hooks";
import { removeKey, STORAGE_KEYS, writeText } from "../frame/storage-keys";
import { createArchive } from "../archive";
import { createAssistant } from "../assistant";
import { createInputs } from "../assistant/create-inputs";
import { createComposer } from "../create";
import { createRunScreen } from "../create/run-screen";
import { createSeams } from "../create/seams";
import { createLoraConverter } from "../lora-converter";
import { createLoraLibrary } from "../lora-library";
import { createModelManager } from "../model-manager";
import { modelManagerSeams } from "../model-manager/seams";
import { createReview } from "../review";
import { createRuntimeManager } from "../runtime-manager";
import { createWorkspaceSettings } from "../settings";
import { createStudio } from "../studio";
import { createUtilities } from "../utilities";
import { utilitiesSeams } from "../utilities/seams";
import { EngineLoop } from "./engine-loop";
import { engineState } from "./engine-state";
import { startupSeams } from "./seams";
import { StorageLoop } from "./storage-loop";

export const composer = createComposer(frame, () => engineState.models);

/** Puts a prompt of the engine's into the Create prompt box and keeps it as the draft. */
function restorePrompt(prompt: string): void {
  const box = document.getElementById("promptInput");
  if (box instanceof HTMLTextAreaElement) box.value = prompt;
  writeText(STORAGE_KEYS.promptDraft, prompt);
  createSeams.updateTokenMeter();
}

export const modelManager = createModelManager({
  frame,
  composer,
  models: () => engineState.models,
  setModels: (models) => {
    engineState.models = models;
  },
  redrawToolsMenu: () => hooks.rebuildUtilitiesMenu(),
  redrawReviewAndArchive: () => {
    startupSeams.refreshReview();
    startupSeams.refreshArchiveView();
  },
});

export const loraLibrary = createLoraLibrary({
  frame,
  composer,
  models: () => engineState.models,
  manager: modelManager,
});

export const loraConverter = createLoraConverter(frame, loraLibrary);

export const runtimeManager = createRuntimeManager(frame);

export const engineLoop = new EngineLoop({
  bridge: frame.bridge,
  seams: startupSeams,
  modelsLoaded: () => {
    composer.modelsLoaded();
    hooks.rebuildUtilitiesMenu();
    if (modelManager.isOpen()) modelManager.render();
  },
  reloadStyleEngines: () => hooks.reloadStyleEngines(),
  restorePrompt,
});

export const storageLoop = new StorageLoop(frame.bridge, startupSeams);

export const runScreen = createRunScreen({
  frame,
  composer,
  models: () => engineState.models,
  runs: () => engineState.runs,
  refreshStatus: () => engineLoop.refreshStatus(),
  refreshRuns: () => engineLoop.refreshRuns(),
  refreshArchiveFolders: () => startupSeams.refreshArchiveFolders(),
  restorePrompt,
  storageReady: () => hooks.storageReady(),
  refreshReview: () => startupSeams.refreshReview(),
  refreshUtilities: () => startupSeams.refreshUtilities(),
});

const createInputsOf = createInputs(composer, runScreen.batch, () => engineState.models);

export const assistant = createAssistant(frame, createInputsOf, () => engineState.models);

export const studio = createStudio({
  frame,
  cache: runScreen.cache,
  storageReady: () => hooks.storageReady(),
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
    startupSeams.storageReadyChanged();
  },
  clearNegativePrompts: () => composer.settings.clearNegativePrompts(),
  redrawComposer: () => {
    runScreen.batch.updateTokenMeter();
    runScreen.batch.refreshButton();
  },
});

export const utilities = createUtilities({
  frame,
  cache: runScreen.cache,
  thumbnails: runScreen.thumbnails,
  models: () => engineState.models,
  runs: () => engineState.runs,
  status: () => runScreen.runStatus.status(),
  storageReady: () => hooks.storageReady(),
  displayedImage: () => runScreen.viewer.shownName(),
  refreshStatus: () => void engineLoop.refreshStatus(),
  refreshRuns: () => engineLoop.refreshRuns(),
  archiveFolders: () => archive.screen.modelFolders(),
  loadArchiveFolders: () => archive.screen.loadFolderList(),
});

/** What the screens of saved images share with the run side. */
const savedImageParts = {
  frame,
  cache: runScreen.cache,
  thumbnails: runScreen.thumbnails,
  actions: runScreen.actions,
  models: () => engineState.models,
  runs: () => engineState.runs,
};

export const archive = createArchive({
  ...savedImageParts,
  refreshRuns: () => engineLoop.refreshRuns(),
  gallery: () => runScreen.runStatus.gallery(),
  alias: (installationId) => createSeams.loraAlias(installationId),
});

export const review = createReview({
  ...savedImageParts,
  showSaved: (name, alt) => void runScreen.viewer.showSaved(name, alt),
});

Object.assign(startupSeams, {
  refreshCompareSelection: () => review.runsApplied(),
  refreshArchiveView: () => archive.screen.render(),
  refreshArchiveFolders: () => archive.screen.refreshFolders(),
  refreshReview: () => review.list.render(),
  refreshStyleFolders: () => void studio.library.load(),
  storageReadyChanged: () => {
    studio.workbench.refresh();
    utilities.workspace.refresh();
  },
  refreshUtilities: () => utilities.workspace.statusApplied(),
  runtimeOperationActive: () => runtimeManager.operationActive(),
  restoreArchiveNavigation: () => archive.screen.restore(),
  applyStatus: (document: unknown) => runScreen.runStatus.apply(document),
  clearStatusDocument: () => runScreen.runStatus.clearDocument(),
  updateCreateControls: () => runScreen.batch.refreshButton(),
  refreshQueue: () => runScreen.queue.render(),
  refreshCreateViewer: () => runScreen.viewer.refreshControls(),
  storageChangeActive: () => workspaceSettings.storage.changeActive(),
  storageAnswered: (state: Readonly<Record<string, unknown>>) => workspaceSettings.storage.answered(state),
  storageFailed: (detail: string) => workspaceSettings.storage.failed(detail),
  loadStoragePolicy: () => void workspaceSettings.storage.firstLoad(),
  initPageState: () => {
    runScreen.viewer.restore();
    review.restore();
  },
  drawFreshSeeds: () => runScreen.batch.drawFreshSeeds(),
  updateStartupSummaries: () => {
    runScreen.batch.feedback();
    runScreen.batch.refreshButton();
    runScreen.viewer.refreshControls();
    review.compare.refreshQuickAction();
  },
  startPrivacyControls: () => workspaceSettings.startPrivacyControls(),
  resetStoragePolicyForm: () => workspaceSettings.storage.resetTest(),
});

/** The page elements and the bridge are looked up as the frame is built; the focus listeners. */
export function lookUpPage(): void {
  listenWindowFocus();
}

/** The stored text size and the modal focus manager. */
export function applyTextSize(): void {
  applyTextSizeAndModals();
}

/** Page state of every screen, among it the stored LoRA choices and aliases. */
export function initPageState(): void {
  composer.restore();
  startupSeams.initPageState();
}

/** Every screen's handlers, the native events and the page signals; fresh seeds. */
export function wireScreens(): void {
  wireFrame();
  composer.wire();
  modelManager.wire();
  loraLibrary.wire();
  loraConverter.wire();
  runtimeManager.wire();
  createSeams.openModelManagerLoras = () => modelManager.open("lora");
  createSeams.loraAlias = (installationId) => composer.aliases.get(installationId);
  runScreen.wire();
  workspaceSettings.wire();
  archive.wire();
  review.wire();
  assistant.wire();
  studio.wire();
  utilities.wire();
  hooks.reloadStyleEngines = () => void studio.workbench.reloadEngines();
  utilitiesSeams.openToolManager = () => modelManager.open("tool");
  Object.assign(modelManagerSeams, loraLibrary.seams, loraConverter.seams, {
    openRuntimeManager: () => runtimeManager.open(),
    openImageTool: (modelId: string) => utilities.workspace.chooseTool(modelId),
    reloadAssistants: () => studio.workbench.reloadEngines(),
    assistantList: () => studio.workbench.assistantList(),
    openPromptAssistant: () => assistant.drawer.open(),
    openStyleStudioTagger: () => {
      frame.views.show("studio", true);
      studio.workbench.chooseAnalyzer("tagger");
    },
  });
  const previewsGone = hooks.unloadPreviews;
  hooks.unloadPreviews = () => {
    previewsGone();
    runScreen.visualsHidden();
    archive.visualsHidden();
    review.compare.visualsHidden();
    studio.visualsHidden();
    utilities.workspace.visualsHidden();
  };
  const previewsBack = hooks.loadVisiblePreviews;
  hooks.loadVisiblePreviews = () => {
    previewsBack();
    composer.loadVisiblePreviews();
    runScreen.visualsShown();
    archive.visualsShown();
    studio.visualsShown();
    utilities.workspace.visualsShown();
  };
  hooks.refreshCompareIfOpen = () => review.compare.refreshIfOpen();
  startupSeams.drawFreshSeeds();
}

/** The prompt draft back in place, the old negative draft gone, the summaries, the theme. */
export function restoreDrafts(): void {
  composer.restorePromptDraft();
  removeKey(STORAGE_KEYS.negativePromptDraft);
  startupSeams.updateStartupSummaries();
  restoreTheme();
}

/** Privacy controls (now and on every focus), then the stored Visual Privacy, telling the native side. */
export function restorePrivacy(): void {
  startupSeams.startPrivacyControls();
  restoreVisualPrivacy();
}

/** The Archive's stored mode and a fresh storage policy form. */
export function restoreNavigation(): void {
  startupSeams.restoreArchiveNavigation();
  startupSeams.resetStoragePolicyForm();
}

/** Hide Other Sensitive Text, the first storage-policy load, and the engine bring-up. */
export function startLoops(): void {
  restoreSensitiveText();
  startupSeams.loadStoragePolicy();
  void engineLoop.bringUp();
}
