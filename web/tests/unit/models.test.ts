// The model and LoRA rules: pure functions over the engine's model list and stored choices.
import { describe, expect, it } from "vitest";
import { archiveFamilyGroups, isExpanded } from "../../src/models/archive-groups";
import { assistantSelector, resolveAssistant, shortAssistantLabel } from "../../src/models/assistant";
import { BLANK_MODEL, modelsOf } from "../../src/models/definition";
import { derivedFamilyLabel, familyOf } from "../../src/models/families";
import { composeLoraPrompt, LORA_MESSAGES, type LoraSelection } from "../../src/models/lora-prompt";
import { loraFilter, loraFilterOptions, loraLabel } from "../../src/models/lora-label";
import { managerModels, promptModels, reorderMove, savedOrderSort, utilityModels } from "../../src/models/lists";
import { batchTokenLimit, initials, modelDisplayName, tokenEstimate, tokenLimit, tokenUnit } from "../../src/models/names";
import { INVALID_INVENTORY, INVALID_TRIGGER, prefixTriggers, removeTriggers } from "../../src/models/triggers";
import { model } from "../records";

describe("model list answer", () => {
  it.each([
    ["a missing models member", {}],
    ["an array", { models: [{ displayName: "A" }] }],
    ["a text", { models: "x" }],
    ["no answer", null],
  ])("reads %s as no models", (_name, answer) => {
    expect(modelsOf(answer)).toEqual({});
  });

  it("drops definitions that are not objects", () => {
    expect(Object.keys(modelsOf({ models: { a: { kind: "image" }, b: null, c: 3 } }))).toEqual(["a"]);
  });

  it("reads what an engine left out of a definition as the neutral value of its record", () => {
    const { m } = modelsOf({
      models: { m: { kind: "image", available: true, name: null, fields: { steps: { default: 4 } }, runtimeDependencies: [{ id: "x" }], loraContract: [] } },
    });
    expect(m).toEqual({
      ...BLANK_MODEL,
      kind: "image",
      available: true,
      fields: { steps: { type: "", default: 4 } },
      runtimeDependencies: [{ id: "x", version: "" }],
    });
    // A model that does not say otherwise takes a prompt, so Create still offers it.
    expect(promptModels({ m: m! }).map((entry) => entry.id)).toEqual(["m"]);
    const contract = modelsOf({ models: { m: { loraContract: { maximumSelected: 1 } } } }).m!.loraContract;
    expect(contract).toEqual({ id: "", graphFingerprint: "", maximumSelected: 1, rankClasses: [], scale: { minimum: 0, maximum: 0 } });
  });
});

describe("families", () => {
  it.each([
    ["a table family from the capability", "m", { runtimeCapability: { id: " QOR-SDXL-SNAPDRAGON ", version: "1" } }, "qor-sdxl-snapdragon", "SDXL"],
    ["the runtime id when the capability has none", "m", { runtimeCapability: { id: "", version: "" }, runtimeId: "qor-sana-snapdragon" }, "qor-sana-snapdragon", "Sana"],
    ["a derived label for an unknown family", "m", { runtimeFamily: "qor-lite-turbo-snapdragon" }, "qor-lite-turbo-snapdragon", "LITE Turbo"],
    ["Krea 2 by id alone", "krea2-turbo-512", {}, "qor-krea2-snapdragon", "Krea 2"],
    ["Krea 2 for the bare id", "krea2", {}, "qor-krea2-snapdragon", "Krea 2"],
    ["no Krea 2 when a digit follows", "krea22-x", { category: "Anime", categoryLabel: " Anime " }, "category:anime", "Anime"],
    ["the category fallback", "m", { category: "" }, "category:other", "Other Models"],
  ])("%s", (_name, id, definition, key, label) => {
    expect(familyOf(id, model(definition))).toEqual({ key, label });
  });

  it("labels a family id with no words as Other Models", () => {
    expect(derivedFamilyLabel("qor--snapdragon")).toBe("Other Models");
  });
});

describe("model lists", () => {
  const models = modelsOf({
    models: {
      zeta: { displayName: "Zeta", available: true },
      alpha: { displayName: "alpha", available: true },
      fav: { displayName: "Omega", available: true, favorite: true },
      hidden: { displayName: "Hidden", available: true, hidden: true },
      off: { displayName: "Off", available: false, packageManaged: true },
      noprompt: { displayName: "No Prompt", available: true, requiresPrompt: false },
      video: { displayName: "Video", available: true, kind: "video" },
      tool: { displayName: "Upscale", available: true, kind: "utility", engine: "Real-ESRGAN" },
      control: { displayName: "Depth", available: false, packageManaged: true, kind: "control" },
    },
  });
  const ids = (entries: { id: string }[]) => entries.map((entry) => entry.id);

  it("offers Create the available prompt-taking image models, favourites first", () => {
    expect(ids(promptModels(models))).toEqual(["fav", "alpha", "zeta"]);
  });

  it("gives the Model Manager installed or package-managed models of each kind, searched", () => {
    expect(ids(managerModels(models, "image"))).toEqual(["alpha", "hidden", "off", "fav", "zeta"]);
    expect(ids(managerModels(models, "tool"))).toEqual(["control", "tool"]);
    expect(ids(managerModels(models, "tool", "  esrgan "))).toEqual(["tool"]);
    expect(ids(utilityModels(models))).toEqual(["tool"]);
  });

  it("sorts by a saved order, keeping unnamed entries last in their order", () => {
    const entries = ["a", "b", "c", "d"].map((id) => ({ id }));
    expect(ids(savedOrderSort(entries, ["c", "x", "a"]))).toEqual(["c", "a", "b", "d"]);
    expect(ids(savedOrderSort(entries, []))).toEqual(["a", "b", "c", "d"]);
  });

  it.each([
    ["before the target", ["a", "b", "c"], "c", "a", false, ["c", "a", "b"]],
    ["after the target", ["a", "b", "c"], "a", "c", true, ["b", "c", "a"]],
    ["nowhere for a missing id", ["a", "b"], "x", "a", false, ["a", "b"]],
    ["nowhere onto itself, de-duplicated", ["a", "b", "a"], "a", "a", false, ["a", "b"]],
  ])("moves %s", (_name, list, moved, target, after, expected) => {
    expect(reorderMove(list, moved, target, after)).toEqual(expected);
  });
});

describe("names and prompt length", () => {
  it("picks the display name in order of preference", () => {
    expect(modelDisplayName("m", model({ displayName: " ", shortName: " Short ", name: "Name" }))).toBe("Short");
    expect(modelDisplayName("m", model(), "Package")).toBe("Package");
    expect(modelDisplayName("", model())).toBe("Model");
  });

  it.each([
    ["Stable Diffusion XL", "SD"],
    ["(wai)_v17-fast", "WV"],
    ["--- ...", "AI"],
    ["élan vital", "ÉV"],
  ])("makes initials of %s", (value, expected) => {
    expect(initials(value)).toBe(expected);
  });

  it("limits prompts by the smallest limit of the selected models", () => {
    expect(["hidream-i1", "krea2-x", "flux-dev", "sd35-large", "z-image-turbo", "wai-v17"].map(tokenLimit)).toEqual([128, 512, 512, 256, 512, 77]);
    expect(batchTokenLimit(["krea2-x", "hidream-i1"])).toBe(128);
    expect(batchTokenLimit([])).toBe(77);
    expect([tokenUnit(77), tokenUnit(128)]).toEqual(["CLIP", "text"]);
  });

  it("estimates 1.28 tokens a word, rounded up", () => {
    expect([tokenEstimate(""), tokenEstimate("  one "), tokenEstimate("w ".repeat(25))]).toEqual([0, 2, 32]);
  });
});

describe("assistant model", () => {
  const assistant = {
    models: [
      { id: "tagger", kind: "tagger", label: "Tagger", available: true, reason: "" },
      { id: "joy", kind: "caption", label: "JoyCaption Beta One", available: false, reason: "Its runtime is missing." },
      { id: "blip", kind: "caption", label: "BLIP", available: true, reason: "" },
    ],
    runtimeReason: "",
    taggerAvailable: true,
  };

  it("resolves the stored caption model, else the first available one", () => {
    expect(resolveAssistant(assistant, "")?.id).toBe("blip");
    expect(resolveAssistant(assistant, "joy")?.id).toBe("joy");
    expect(resolveAssistant(assistant, "gone")).toBeNull();
  });

  it("shows a stored model that is no longer installed as the selected entry", () => {
    const state = assistantSelector(assistant, "gone");
    expect(state.options.map((option) => [option.value, option.text, option.disabled])).toEqual([
      ["gone", "Selected assistant unavailable", false],
      ["joy", "JoyCaption — unavailable", true],
      ["blip", "BLIP", false],
    ]);
    expect([state.value, state.disabled, state.resolved]).toEqual(["gone", false, null]);
  });

  it("asks for an assistant model when none is installed, disabled", () => {
    const state = assistantSelector({ models: [], runtimeReason: "", taggerAvailable: false }, "");
    expect(state.options).toEqual([{ value: "", text: "Install an assistant model", disabled: false }]);
    expect(state.disabled).toBe(true);
  });

  it("shortens only whole JoyCaption names ending in One", () => {
    expect(shortAssistantLabel("joycaption alpha one (local)")).toBe("JoyCaption (local)");
    expect(shortAssistantLabel("JoyCaption One")).toBe("JoyCaption");
    expect(shortAssistantLabel("JoyCaption Alpha Two One")).toBe("JoyCaption Alpha Two One");
    expect(shortAssistantLabel("JoyCaption Oneness")).toBe("JoyCaption Oneness");
  });
});

describe("LoRA triggers", () => {
  it.each([
    ["a trigger as a whole word only, same case", "a trig, trigs Trig", ["trig"], "a , trigs Trig"],
    ["the comma after an opening trigger", "trig, a cat", ["trig"], "a cat"],
    ["empty comma pairs and double blanks", "a cat,  trig , ,  dog ;", ["trig"], "a cat, dog"],
    ["a trigger starting with a comma, also right after a word", "cat,style x", [",style"], "cat x"],
    ["regular-expression characters literally", "a (b+) c", ["(b+)"], "a c"],
    ["letters of any script as word characters", "ñtrig trig", ["trig"], "ñtrig"],
  ])("removes %s", (_name, prompt, triggers, expected) => {
    expect(removeTriggers(prompt, triggers)).toBe(expected);
  });

  it("puts the triggers in front only when asked", () => {
    expect(prefixTriggers("a cat", ["trig", "x y", "trig"], true)).toBe("trig, x y, a cat");
    expect(prefixTriggers("trig", ["trig"], true)).toBe("trig");
    expect(prefixTriggers("trig a", ["trig"], false)).toBe("a");
  });

  it.each([
    ["not a list", "trig", INVALID_INVENTORY],
    ["17 triggers", Array.from({ length: 17 }, (_, i) => `t${i}`), INVALID_INVENTORY],
    ["an empty trigger", ["  "], INVALID_TRIGGER],
    ["a line break", ["a\nb"], INVALID_TRIGGER],
    ["257 characters", ["x".repeat(257)], INVALID_TRIGGER],
  ])("refuses an inventory with %s", (_name, triggers, message) => {
    expect(() => removeTriggers("a", triggers)).toThrow(message);
  });
});

describe("LoRA prompt composition", () => {
  const contract = (maximumSelected: number, minimum: number, maximum: number) =>
    model({ loraContract: { id: "c", graphFingerprint: "g", rankClasses: [16], maximumSelected, scale: { minimum, maximum } } });
  const definition = contract(1, 0, 1.5);
  const selection = (change: Partial<LoraSelection> = {}): LoraSelection => ({
    installationId: "inst-1",
    loraId: "ink",
    scale: 0.8,
    useTrigger: true,
    triggers: ["inkstyle"],
    ...change,
  });

  it("passes the trimmed prompt through without selections", () => {
    expect(composeLoraPrompt(model(), [], "  a cat ")).toEqual({ prompt: "a cat", authoredPrompt: "a cat", loras: [] });
  });

  it("frees the authored prompt of triggers and prefixes them for the model", () => {
    expect(composeLoraPrompt(definition, [selection()], "inkstyle")).toEqual({
      prompt: "inkstyle",
      authoredPrompt: "",
      loras: [{ installationId: "inst-1", loraId: "ink", scale: 0.8, useTrigger: true }],
    });
    expect(composeLoraPrompt(definition, [selection({ useTrigger: false, installationId: " inst-1 " })], "a inkstyle cat").prompt).toBe("a cat");
  });

  it.each([
    ["no contract", model(), [selection()], LORA_MESSAGES.noContract],
    ["two slots", contract(2, 0, 1), [selection()], LORA_MESSAGES.oneSlot],
    ["two selections, before the scale limits", contract(1, 2, 1), [selection(), selection({ scale: 9 })], LORA_MESSAGES.onlyOne],
    ["inverted limits", contract(1, 2, 1), [selection()], LORA_MESSAGES.scaleLimits],
    ["a malformed identifier", definition, [selection({ loraId: "Ink" })], LORA_MESSAGES.onlyOnce],
    ["a minimum below the contract's, though the scale fits", definition, [selection({ minimumScale: -0.1 })], LORA_MESSAGES.strength],
    ["a scale outside its own range", definition, [selection({ maximumScale: 0.5 })], LORA_MESSAGES.strength],
    ["a scale that is not a number", definition, [selection({ scale: Number.NaN })], LORA_MESSAGES.strength],
    ["a trigger flag that is not a boolean", definition, [selection({ useTrigger: "yes" as unknown as boolean })], LORA_MESSAGES.useTrigger],
  ])("refuses %s", (_name, model, selections, message) => {
    expect(() => composeLoraPrompt(model, selections, "a cat")).toThrow(message);
  });
});

describe("LoRA labels and the Archive's LoRA filter", () => {
  it.each([
    ["the display name", { displayName: " Ink ", name: "x" }, "Ink"],
    ["past names that are package files", { displayName: "ink.QORLORA", name: "Named" }, "Named"],
    ["from the package file name", { packageFileName: "C:\\loras\\ink_wash-lora.qorlora" }, "Ink Wash LoRA"],
    ["from the LoRA id first", { loraId: "pen-lora", packageFileName: "x.qorlora" }, "Pen LoRA"],
    ["a fallback", { packageFileName: ".qorlora" }, "Installed LoRA"],
  ])("names a LoRA by %s", (_name, record, expected) => {
    expect(loraLabel(record)).toBe(expected);
  });

  it("numbers two installations that share an alias and offers No LoRA", () => {
    const items = [
      { loras: [{ installationId: "i1", loraId: "a" }] },
      { loras: [{ installationId: "i2", loraId: "b" }, { loraId: "old" }] },
      { loras: [] },
    ];
    const options = loraFilterOptions(items, { i1: " Ink ", i2: "Ink" });
    expect(options).toEqual([
      { value: "all", label: "All LoRAs" },
      { value: "none", label: "No LoRA" },
      { value: "installation:i1", label: "Ink (1)" },
      { value: "installation:i2", label: "Ink (2)" },
      { value: "legacy:old", label: "Old" },
    ]);
    expect(loraFilter(items, "installation:i2")).toEqual([items[1]]);
    expect(loraFilter(items, "legacy:old")).toEqual([items[1]]);
    expect(loraFilter(items, "none")).toEqual([items[2]]);
    expect(loraFilter(items, "all")).toEqual(items);
  });
});

describe("Archive family grouping", () => {
  it("groups folders by family in the family order and filters them", () => {
    const folders = [
      { folder: "m1", familyKey: "zeta", familyLabel: "Zeta" },
      { folder: "m2", category: "anime", categoryLabel: "Anime" },
      { folder: "m3", familyKey: "qor-sd35-snapdragon", familyLabel: "SD3.5" },
      { folder: "m4", familyKey: "qor-krea2-snapdragon", familyLabel: "Krea 2" },
      { folder: "m5" },
    ];
    expect(archiveFamilyGroups(folders).map((group) => [group.key, group.label])).toEqual([
      ["qor-krea2-snapdragon", "Krea 2"],
      ["qor-sd35-snapdragon", "SD3.5"],
      ["anime", "Anime"],
      ["other", "other"],
      ["zeta", "Zeta"],
    ]);
    expect(archiveFamilyGroups(folders, " ANIME ").map((group) => group.key)).toEqual(["anime"]);
    expect([isExpanded("a", " x ", []), isExpanded("a", "", new Set(["a"])), isExpanded("a", "", ["b"])]).toEqual([true, true, false]);
  });
});
