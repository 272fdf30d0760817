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
import { createComposer } from "../create";
import { createSeams } from "../create/seams";
import { EngineLoop } from "./engine-loop";
import { engineState } from "./engine-state";
import { startupSeams } from "./seams";
import { StorageLoop } from "./storage-loop";

export const composer = createComposer(frame, () => engineState.models);

export const engineLoop = new EngineLoop({
  bridge: frame.bridge,
  seams: startupSeams,
  modelsLoaded: () => {
    composer.modelsLoaded();
    hooks.rebuildUtilitiesMenu();
  },
  reloadStyleEngines: () => hooks.reloadStyleEngines(),
  restorePrompt: (prompt) => {
    const box = document.getElementById("promptInput");
    if (box instanceof HTMLTextAreaElement) box.value = prompt;
    writeText(STORAGE_KEYS.promptDraft, prompt);
    createSeams.updateTokenMeter();
  },
});

export const storageLoop = new StorageLoop(frame.bridge, startupSeams);

// Until Workspace Settings loads the policy itself, the first load is the loop's own request.
startupSeams.loadStoragePolicy = () => storageLoop.tick();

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
  const previewsBack = hooks.loadVisiblePreviews;
  hooks.loadVisiblePreviews = () => {
    previewsBack();
    composer.loadVisiblePreviews();
  };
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
