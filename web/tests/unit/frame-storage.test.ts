import { describe, expect, it } from "vitest";
import {
  readAssistantModel,
  readHideSensitiveText,
  readJson,
  readTheme,
  readVisualPrivacy,
  STORAGE_KEYS,
  writeText,
  type KeyValueStore,
} from "../../src/frame/storage-keys";
import { normalizeScale, stepScale, textSizeKey, textSizeTitle } from "../../src/frame/text-size";

function memoryStore(values: Record<string, string> = {}): KeyValueStore {
  const map = new Map(Object.entries(values));
  return {
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  };
}

const broken: KeyValueStore = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
};

describe("local storage key table", () => {
  it.each([
    ["absent", {}, { privacy: true, text: false, theme: "dark", assistant: "" }],
    ["chosen", { "qor-visual-privacy": "false", "qor-hide-sensitive-text": "true", "qor-theme": "light", "qor.assistantModel.v1": "qwen" }, { privacy: false, text: true, theme: "light", assistant: "qwen" }],
    ["odd values", { "qor-visual-privacy": "yes", "qor-hide-sensitive-text": "TRUE", "qor-theme": "Light" }, { privacy: false, text: false, theme: "dark", assistant: "" }],
  ])("reads %s with the defaults of the table", (_name, values, expected) => {
    const store = memoryStore(values);
    expect({
      privacy: readVisualPrivacy(store),
      text: readHideSensitiveText(store),
      theme: readTheme(store),
      assistant: readAssistantModel(store),
    }).toEqual(expected);
  });

  it("treats a failing store as empty: privacy on, nothing else", () => {
    expect([readVisualPrivacy(broken), readHideSensitiveText(broken), readTheme(broken), readAssistantModel(broken)]).toEqual([true, false, "dark", ""]);
    expect(writeText(STORAGE_KEYS.theme, "light", broken)).toBe(false);
  });

  it("reads JSON defensively: unparsable text and the wrong shape count as absent", () => {
    const list = (value: unknown) => (Array.isArray(value) && value.every((v) => typeof v === "string") ? (value as string[]) : undefined);
    const store = memoryStore({ "qor-selected-models": '["sdxl","flux"]', "qor-filed-review-images": "[1,2", "qor-model-family-sequence": '{"a":1}' });
    expect(readJson(STORAGE_KEYS.selectedModels, list, store)).toEqual(["sdxl", "flux"]);
    expect(readJson(STORAGE_KEYS.filedReviewImages, list, store)).toBeUndefined();
    expect(readJson(STORAGE_KEYS.modelFamilySequence, list, store)).toBeUndefined();
    expect(readJson(STORAGE_KEYS.loraAliases, list, store)).toBeUndefined();
    expect(readJson(STORAGE_KEYS.loraAliases, list, broken)).toBeUndefined();
  });
});

describe("text size", () => {
  it.each([
    ["1.25", 1.25],
    ["2", 2],
    ["1.3", 1],
    ["1.10", 1],
    ["", 1],
    [null, 1],
    [0.8, 0.8],
    [1.1000000000000003, 1],
    [Number.NaN, 1],
  ])("takes %j as %s", (value, scale) => {
    expect(normalizeScale(value)).toBe(scale);
  });

  it("steps through the eight sizes and holds at the ends", () => {
    expect(stepScale(1, 1)).toBe(1.1);
    expect(stepScale(1.1, 1)).toBe(1.25);
    expect(stepScale(2, 1)).toBe(2);
    expect(stepScale(0.8, -1)).toBe(0.8);
    expect(stepScale(1.25, -1)).toBe(1.1);
  });

  it("titles the size in whole percent", () => {
    expect(textSizeTitle(1.25)).toBe("Text size: 125%. Keyboard shortcuts: Ctrl+Plus, Ctrl+Minus, or Ctrl+0.");
    expect(textSizeTitle(1.1)).toBe("Text size: 110%. Keyboard shortcuts: Ctrl+Plus, Ctrl+Minus, or Ctrl+0.");
  });

  it.each([
    [{ key: "=", ctrlKey: true }, "up"],
    [{ key: "+", ctrlKey: true }, "up"],
    [{ key: "_", metaKey: true }, "down"],
    [{ key: "-", ctrlKey: true }, "down"],
    [{ key: "0", ctrlKey: true }, "reset"],
    [{ key: "=", ctrlKey: true, altKey: true }, null],
    [{ key: "=" }, null],
    [{ key: "1", ctrlKey: true }, null],
  ])("reads %j as %s", (event, wish) => {
    expect(textSizeKey({ ctrlKey: false, metaKey: false, altKey: false, ...event })).toBe(wish);
  });
});
