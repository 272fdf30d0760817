// The Create composer's rules that need no page: LoRA batching, stored choices, per-model settings.
import { describe, expect, it } from "vitest";
import { LoraBatcher } from "../../src/create/lora-batcher";
import type { LoraInventories } from "../../src/generated/commands";
import { readLoraChoices } from "../../src/create/lora-store";
import { readFamilyOrder, readFamilySequence, readSelection } from "../../src/create/model-store";
import {
  drawSeed,
  ModelSettingsStore,
  numberFromInput,
  seedFromInput,
  settingsSummary,
  titleCase,
} from "../../src/create/model-settings";
import type { KeyValueStore } from "../../src/frame/storage-keys";
import { loraRow, model } from "../records";

function memoryStore(values: Record<string, string>): KeyValueStore {
  return {
    getItem: (key) => values[key] ?? null,
    setItem: (key, value) => void (values[key] = value),
    removeItem: (key) => void delete values[key],
  };
}

const turn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("LoRA inventory batches", () => {
  function batcher(answer: (models: string[]) => Promise<LoraInventories>) {
    const sent: string[][] = [];
    const generations = new Map<string, number>();
    const instance = new LoraBatcher({
      fetch: (models) => {
        sent.push(models);
        return answer(models);
      },
      generation: (model) => generations.get(model) ?? 0,
      modelName: (model) => `Model ${model}`,
    });
    return { instance, sent, generations };
  }
  const everyModel = (models: string[]) => Promise.resolve({ lorasByModel: Object.fromEntries(models.map((id) => [id, [loraRow({ loraId: id })]])) });

  it("sends requests of one turn together, at most 32 at a time, one batch in flight", async () => {
    const { instance, sent } = batcher(everyModel);
    const ids = Array.from({ length: 40 }, (_, i) => `m${i}`);
    const answers = await Promise.all(ids.map((id) => instance.request(id, 0)));
    expect(sent.map((batch) => batch.length)).toEqual([32, 8]);
    expect(sent.flat()).toEqual(ids);
    expect(answers[39]).toEqual([loraRow({ loraId: "m39" })]);
  });

  it("answers a request whose model was reset while it waited with null, unsent", async () => {
    const { instance, sent, generations } = batcher(everyModel);
    const stale = instance.request("a", 0);
    const fresh = instance.request("b", 0);
    generations.set("a", 1);
    expect(await stale).toBeNull();
    expect(await fresh).toEqual([loraRow({ loraId: "b" })]);
    expect(sent).toEqual([["b"]]);
  });

  it("fails a model the answer omits by its name, and answers the others", async () => {
    const partial = batcher(() => Promise.resolve({ lorasByModel: { a: [], c: [loraRow({ loraId: "c" })] } }));
    const [a, b, inherited] = [partial.instance.request("a", 0), partial.instance.request("b", 0), partial.instance.request("toString", 0)];
    expect(await a).toEqual([]);
    await expect(b).rejects.toBe("The native LoRA inventory omitted Model b.");
    await expect(inherited).rejects.toBe("The native LoRA inventory omitted Model toString.");
  });

  it("fails every request of a refused call with the native sentence, then serves the next turn", async () => {
    let refuse = true;
    const { instance, sent } = batcher((models) => (refuse ? Promise.reject("This command is not available yet.") : everyModel(models)));
    await expect(instance.request("a", 0)).rejects.toBe("This command is not available yet.");
    refuse = false;
    await turn();
    expect(await instance.request("a", 0)).toEqual([loraRow({ loraId: "a" })]);
    expect(sent).toEqual([["a"], ["a"]]);
  });
});

describe("stored LoRA choices", () => {
  const entry = { installationId: "inst-1", loraId: "ink", useTrigger: true, triggers: ["inkstyle"] };

  it("keeps valid entries and drops the rest one by one", () => {
    const stored = {
      good: entry,
      "legacy-entry": { loraId: "pen", useTrigger: false, triggers: [] },
      "Upper": entry,
      flag: { ...entry, useTrigger: "yes" },
      many: { ...entry, triggers: Array.from({ length: 17 }, (_, i) => `t${i}`) },
      long: { ...entry, triggers: ["x".repeat(257)] },
      badid: { ...entry, installationId: "-x" },
      notobject: [entry],
    };
    const choices = readLoraChoices(memoryStore({ "qor-lora-selections": JSON.stringify(stored) }));
    expect(Object.fromEntries(choices)).toEqual({
      good: entry,
      "legacy-entry": { installationId: "pen", loraId: "pen", useTrigger: false, triggers: [] },
    });
  });

  it.each([["not JSON", "{"], ["an array", "[]"], ["absent", undefined]])("reads %s as no choices", (_name, value) => {
    const store = memoryStore(value === undefined ? {} : { "qor-lora-selections": value });
    expect(readLoraChoices(store).size).toBe(0);
  });
});

describe("stored model list choices", () => {
  it("tells a selection never stored from an empty one and drops what is not text", () => {
    expect(readSelection(memoryStore({}))).toBeNull();
    expect(readSelection(memoryStore({ "qor-selected-models": "{}" }))).toBeNull();
    expect(readSelection(memoryStore({ "qor-selected-models": "[]" }))).toEqual([]);
    expect(readSelection(memoryStore({ "qor-selected-models": '["a",1,null,"b"]' }))).toEqual(["a", "b"]);
  });

  it("reads the orders defensively", () => {
    const store = memoryStore({ "qor-model-family-order": '{"f":["a",2],"g":"x"}', "qor-model-family-sequence": '["f","",3]' });
    expect(readFamilyOrder(store)).toEqual({ f: ["a"] });
    expect(readFamilySequence(store)).toEqual(["f"]);
    expect(readFamilyOrder(memoryStore({ "qor-model-family-order": "[]" }))).toEqual({});
  });
});

describe("per-model settings", () => {
  const definition = model({
    fields: {
      seed: { type: "number", default: 7 },
      steps: { type: "number", default: 20, min: 1, max: 50 },
      guidance: { type: "number", default: 4.5 },
      performance: { type: "select", values: ["quality_first", "fast"], default: "quality_first" },
      label: { type: "text" },
    },
  });

  it("completes settings from the schema, never the seed", () => {
    const store = new ModelSettingsStore(() => 42);
    expect(store.settingsOf("m", definition)).toEqual({
      steps: 20,
      guidance: 4.5,
      performance: "quality_first",
      outputName: "",
      negativePrompt: "",
      imageSeedStrategy: "increment",
      rerunSeedStrategy: "random-every-model",
    });
    expect(store.seedOf("m")).toEqual({ random: true, seed: 42 });
  });

  it.each([
    ["999", 50],
    ["0", 1],
    ["abc", 20],
    ["", 20],
    ["12.5", 12.5],
  ])("stores %j typed into steps (default 20, 1..50) as %d", (typed, stored) => {
    expect(numberFromInput(typed, definition.fields.steps!)).toBe(stored);
  });

  it("stores a number as typed without bounds, and 0 without a default", () => {
    expect(numberFromInput("1234", { min: "1", max: null })).toBe(1234);
    expect(numberFromInput("x", {})).toBe(0);
  });

  it.each([
    ["-5", 0],
    ["3000000000", 2147483647],
    ["12.6", 13],
    ["seed", 0],
  ])("takes a base seed of %s as %d", (typed, seed) => {
    expect(seedFromInput(typed)).toBe(seed);
  });

  it("draws seeds below 2^31 from the system's random source", () => {
    const source = { getRandomValues: <T extends ArrayBufferView | null>(array: T) => ((array as unknown as Uint32Array)[0] = 0xffffffff, array) };
    expect(drawSeed(source as Pick<Crypto, "getRandomValues">)).toBe(2147483647);
    expect(drawSeed()).toBeLessThan(2 ** 31);
  });

  it.each([
    ["quality_first", "Quality First"],
    ["a TALE of the city", "A TALE of the City"],
    ["FLUX.2 and SD3.5", "FLUX.2 and SD3.5"],
    ["iPhone in the dark", "iPhone in the Dark"],
    ["random-every-model", "Random-every-model"],
    ["by", "By"],
  ])("writes %s in title case as %s", (value, expected) => {
    expect(titleCase(value)).toBe(expected);
  });

  it("summarises the seed policy and the main settings", () => {
    const settings = new ModelSettingsStore(() => 5).settingsOf("m", definition);
    expect(settingsSummary(settings, { random: true, seed: 1 }, definition)).toBe("Random Seed On · 20 Steps · CFG 4.5 · Quality First");
    settings.imageSeedStrategy = "random";
    settings.cfg = 7;
    expect(settingsSummary(settings, { random: false, seed: 99 }, definition)).toBe(
      "Base Seed 99 · Random Between Images · Random-every-model Between Runs · 20 Steps · CFG 7 · Quality First",
    );
    expect(settingsSummary({}, { random: true, seed: 1 }, model())).toBe("Random Seed On");
  });
});
