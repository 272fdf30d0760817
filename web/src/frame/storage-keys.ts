// Every value the page keeps in the web view's local storage, by key. Reads are defensive: a
// store that cannot be reached, or a value that does not parse to the expected shape, counts as
// absent, so callers fall back to their default.
export const STORAGE_KEYS = Object.freeze({
  assistantModel: "qor.assistantModel.v1",
  promptDraft: "qor-prompt-draft",
  negativePromptDraft: "qor-negative-prompt-draft",
  videoPromptDraft: "qor-video-prompt-draft",
  videoNegativePromptDraft: "qor-video-negative-prompt-draft",
  privateDraftRecoveryBlocked: "qor-private-draft-recovery-blocked",
  createViewerCleared: "qor-create-viewer-cleared",
  createViewerClearedRevision: "qor-create-viewer-cleared-revision",
  loraSelections: "qor-lora-selections",
  loraAliases: "qor-lora-aliases",
  modelManagerExpandedFamilies: "qor-model-manager-expanded-families",
  modelManagerExpandedModels: "qor-model-manager-expanded-models",
  collapsedModelFamilies: "qor-collapsed-model-families",
  modelFamilyOrder: "qor-model-family-order",
  modelFamilySequence: "qor-model-family-sequence",
  selectedModels: "qor-selected-models",
  filedReviewImages: "qor-filed-review-images",
  archiveSection: "qor-archive-section",
  archiveMode: "qor-archive-mode",
  uiZoom: "qor-ui-zoom",
  visualPrivacy: "qor-visual-privacy",
  hideSensitiveText: "qor-hide-sensitive-text",
  theme: "qor-theme",
});

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

export type KeyValueStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** The page's store; reaching it can itself throw (storage disabled), which means "none". */
export function pageStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readText(key: StorageKey, store: KeyValueStore | null = pageStore()): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

/** False when the value could not be stored (full or unavailable store). */
export function writeText(key: StorageKey, value: string, store: KeyValueStore | null = pageStore()): boolean {
  try {
    if (!store) return false;
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: StorageKey, store: KeyValueStore | null = pageStore()): void {
  try {
    store?.removeItem(key);
  } catch {
    // Nothing stored that could be removed.
  }
}

/**
 * Reads a JSON value and hands it to `shape`, which returns the accepted value or undefined.
 * Text that does not parse, and a value of the wrong shape, read as undefined.
 */
export function readJson<T>(
  key: StorageKey,
  shape: (value: unknown) => T | undefined,
  store: KeyValueStore | null = pageStore(),
): T | undefined {
  const text = readText(key, store);
  if (text === null) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  return shape(value);
}

export function writeJson(key: StorageKey, value: unknown, store: KeyValueStore | null = pageStore()): boolean {
  return writeText(key, JSON.stringify(value), store);
}

/** Absent means on: media stay hidden until the user has chosen otherwise. */
export function readVisualPrivacy(store: KeyValueStore | null = pageStore()): boolean {
  const text = readText(STORAGE_KEYS.visualPrivacy, store);
  return text === null || text === "true";
}

export function readHideSensitiveText(store: KeyValueStore | null = pageStore()): boolean {
  return readText(STORAGE_KEYS.hideSensitiveText, store) === "true";
}

export type ThemeName = "dark" | "light";

export function readTheme(store: KeyValueStore | null = pageStore()): ThemeName {
  return readText(STORAGE_KEYS.theme, store) === "light" ? "light" : "dark";
}

/** The shared assistant model id; "" (the assistant's default) when none or unreadable. */
export function readAssistantModel(store: KeyValueStore | null = pageStore()): string {
  return readText(STORAGE_KEYS.assistantModel, store) ?? "";
}

/**
 * Stores the shared assistant model; false when the store refused it. The caller redraws the
 * selectors and then tells the screens, so that they read the new choice.
 */
export function writeAssistantModel(modelId: string, store: KeyValueStore | null = pageStore()): boolean {
  return writeText(STORAGE_KEYS.assistantModel, modelId, store);
}
