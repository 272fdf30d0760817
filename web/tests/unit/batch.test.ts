// The batch builder and the queue button: the request field by field, its refusals, the receipt
// check, and what blocks the button.
import { describe, expect, it } from "vitest";
import { receiptConfirmed, receiptMatches } from "../../src/create/batch-composer";
import { buildRequest, emptyAdaptedPrompt, imagesPerModel, runCount, type BatchInputs } from "../../src/create/batch-request";
import type { RequestEntry } from "../../src/create/lora-choice";
import { completeSettings, type SeedState, type Settings } from "../../src/create/model-settings";
import { queueButtonState, statusLine, type ButtonInputs } from "../../src/create/queue-button";
import { models, queueItem, statusDoc } from "../records";

const CONTRACT = { id: "c1", graphFingerprint: "g", rankClasses: [16], maximumSelected: 1, scale: { minimum: 0, maximum: 1.5 } };
const definitions = models({
  a: {
    fields: { steps: { type: "number", default: 8 }, seed: { type: "number" }, workflow: { type: "select", default: "Text to image" } },
    supportsInputImage: true,
    loraContract: CONTRACT,
  },
  b: { fields: { cfg: { type: "number", default: 4 }, negativePrompt: { type: "text", default: "blurry" } } },
  c: {},
});

function inputs(overrides: Partial<BatchInputs> & { settings?: Record<string, Settings>; seeds?: Record<string, SeedState> } = {}): BatchInputs {
  const settings: Record<string, Settings> = {};
  const seeds = overrides.seeds ?? {};
  return {
    selected: [{ id: "a", definition: definitions.a! }],
    prompt: "  a fox  ",
    settingsOf: (id) => (settings[id] ??= completeSettings({ ...(overrides.settings?.[id] ?? {}) }, definitions[id]!)),
    seedOf: (id) => seeds[id] ?? { random: true, seed: 1 },
    clickSeed: () => 99,
    loras: () => [],
    inputImageToken: "",
    imagesPerModel: "1",
    runs: "1",
    livePreviews: true,
    adoption: null,
    ...overrides,
  };
}

const lora = (triggers: string[]): RequestEntry => ({
  installationId: "inst-1",
  loraId: "fox-style",
  scale: 1,
  minimumScale: 0,
  maximumScale: 1.5,
  triggers,
  useTrigger: true,
});

describe("the generation request", () => {
  it("holds every field in order, with the counts clamped", () => {
    const request = buildRequest(inputs({ imagesPerModel: "15", runs: "0" }));
    expect(Object.keys(request)).toEqual([
      "model", "prompt", "authoredPrompt", "negativePrompt", "imageCount", "pictureBookMode", "outputName", "inputImageToken",
      "loras", "runSeed", "continueOnFailure", "runCount", "rerunSeedStrategy", "imageSeedStrategy", "livePreviews", "modelQueue",
    ]);
    expect(request).toMatchObject({
      model: "a", prompt: "a fox", authoredPrompt: "a fox", imageCount: 12, runCount: 1, loras: [], runSeed: -1,
      pictureBookMode: false, continueOnFailure: true, inputImageToken: "", livePreviews: true,
      rerunSeedStrategy: "random-every-model", imageSeedStrategy: "random",
    });
    expect(request.modelQueue).toEqual([
      { model: "a", settings: { steps: 8, workflow: "Text to image", seed: 99, negativePrompt: "", outputName: "", imageSeedStrategy: "random", rerunSeedStrategy: "random-every-model" } },
    ]);
    expect([imagesPerModel("x"), imagesPerModel("2.6"), runCount("25"), runCount("")]).toEqual([1, 3, 20, 1]);
  });

  it("sends a fixed seed with the model's own strategies, and the batch's negative prompt to the next model", () => {
    const request = buildRequest(
      inputs({
        selected: [{ id: "a", definition: definitions.a! }, { id: "c", definition: definitions.c! }],
        seeds: { a: { random: false, seed: 7.4 } },
        settings: { a: { imageSeedStrategy: "same", rerunSeedStrategy: "increment", negativePrompt: " dark ", outputName: "fox" } },
      }),
    );
    expect(request).toMatchObject({ imageSeedStrategy: "same", rerunSeedStrategy: "increment", negativePrompt: "dark", outputName: "fox" });
    const [first, second] = request.modelQueue!;
    expect(first!.settings).toMatchObject({ seed: 7, imageSeedStrategy: "same", rerunSeedStrategy: "increment" });
    expect(second!.settings).toEqual({ negativePrompt: "dark", outputName: "fox", imageSeedStrategy: "random", rerunSeedStrategy: "random-every-model" });
  });

  it("prefers a schema's negative prompt default to the batch's", () => {
    const request = buildRequest(inputs({ selected: [{ id: "c", definition: definitions.c! }, { id: "b", definition: definitions.b! }], settings: { c: { negativePrompt: "dark" }, b: { negativePrompt: "" } } }));
    expect(request.modelQueue![1]!.settings).toMatchObject({ cfg: 4, negativePrompt: "blurry" });
  });

  it("takes LoRA triggers out of the shared prompt and gives the model its own", () => {
    const request = buildRequest(inputs({ prompt: "foxy, a fox", loras: (id) => (id === "a" ? [lora(["foxy"])] : []) }));
    expect(request.prompt).toBe("a fox");
    expect(request.modelQueue![0]!.settings).toMatchObject({
      prompt: "foxy, a fox",
      authoredPrompt: "a fox",
      loras: [{ installationId: "inst-1", loraId: "fox-style", scale: 1, useTrigger: true }],
    });
  });

  it("refuses a prompt that is only a LoRA trigger once the trigger is gone", () => {
    expect(() => buildRequest(inputs({ prompt: "foxy", loras: () => [lora(["foxy"])] }))).toThrow(emptyAdaptedPrompt("a"));
  });

  it.each([
    ["no model", { selected: [] }, "Select at least one installed model."],
    ["a blank prompt", { prompt: "   " }, "Describe what you want to create."],
    ["a bad run strategy", { seeds: { a: { random: false, seed: 1 } }, settings: { a: { rerunSeedStrategy: "sometimes" } } }, "Choose a valid seed strategy between runs."],
    ["a bad image strategy", { seeds: { a: { random: false, seed: 1 } }, settings: { a: { imageSeedStrategy: "sometimes" } } }, "Choose a valid seed strategy between images."],
    ["image to image without an image", { settings: { a: { workflow: "Image to image" } } }, "Choose an input image for image-to-image."],
    [
      "image to image beside another model",
      { selected: [{ id: "a", definition: definitions.a! }, { id: "b", definition: definitions.b! }], settings: { a: { workflow: "Image to image" } }, inputImageToken: "t" },
      "Image-to-image runs one supported model at a time.",
    ],
    ["a LoRA beyond its strength", { loras: () => [{ ...lora([]), scale: 2 }] }, "Select a physically supported LoRA strength."],
  ] as const)("refuses %s", (_case, overrides, sentence) => {
    expect(() => buildRequest(inputs(overrides as Partial<BatchInputs>))).toThrow(sentence);
  });

  it("sends the input image token for image to image", () => {
    const request = buildRequest(inputs({ settings: { a: { workflow: "Image to image" } }, inputImageToken: " tok " }));
    expect(request.inputImageToken).toBe("tok");
  });

  it("sends adapted prompts with their provenance", () => {
    const proposal = {
      modelId: "a", prompt: " a red fox ", validation: { ok: true }, manifestSha256: "m", profileId: "p", profileVersion: 2,
      selectionBinding: "s", assistantModelId: "cap", direction: 3, originalPrompt: "a fox", requirements: undefined, allowCreative: "yes",
    };
    const request = buildRequest(inputs({ adoption: { originalPrompt: "a fox", proposals: [proposal], visiblePrompt: "a fox", context: "" } }));
    expect(request.sharedSceneBrief).toBe("a fox");
    const settings = request.modelQueue![0]!.settings;
    expect(settings.promptAdaptation).toEqual({
      schemaVersion: 1, modelId: "a", originalPrompt: "a fox", direction: "", manifestSha256: "m", profileId: "p", profileVersion: 2,
      selectionBinding: "s", assistantModelId: "cap", reviewedPrompt: "a red fox", reviewedValidation: { ok: true }, requirements: [], allowCreative: false,
    });
    expect(settings).toMatchObject({ prompt: "a red fox", authoredPrompt: "a red fox", loras: [] });
    const stray = { originalPrompt: "", proposals: [{ ...proposal, modelId: "b" }], visiblePrompt: "", context: "" };
    expect(() => buildRequest(inputs({ adoption: stray }))).toThrow("An adapted prompt belongs to a model that is no longer selected.");
    const bare = { originalPrompt: "", proposals: [{ modelId: "a" }], visiblePrompt: "", context: "" };
    expect(() => buildRequest(inputs({ adoption: bare }))).toThrow("Prompt provenance has no matching adapted prompt.");
  });
});

describe("the queue receipt", () => {
  it("accepts a receipt whose batch number is the answer's as text, not another series", () => {
    expect(receiptMatches({ batchNumber: 3, seriesId: "s", batchReceipt: { batchNumber: "3", seriesId: "s" } })).toBe(true);
    expect(receiptMatches({ batchNumber: 3, seriesId: "s", batchReceipt: { batchNumber: 3, seriesId: "t" } })).toBe(false);
    expect(receiptMatches({ batchNumber: 3, seriesId: "s" })).toBe(false);
    expect(receiptMatches({ batchNumber: "x", seriesId: "s", batchReceipt: { batchNumber: "x", seriesId: "s" } })).toBe(false);
  });

  it("is confirmed by a queue item of its batch and series, never without a whole positive batch", () => {
    const doc = statusDoc({ queueItems: [queueItem({ batchNumber: 3, seriesId: "s" })] });
    expect(receiptConfirmed(doc, { batchNumber: "3", seriesId: "s" })).toBe(true);
    expect(receiptConfirmed(doc, { batchNumber: 3, seriesId: "t" })).toBe(false);
    expect(receiptConfirmed(statusDoc({ queueItems: [queueItem({ batchNumber: 0, seriesId: "s" })] }), { batchNumber: 0, seriesId: "s" })).toBe(false);
    expect(receiptConfirmed(doc, { batchNumber: 3 })).toBe(false);
  });
});

describe("the queue button", () => {
  const ready: ButtonInputs = {
    status: "idle", queueAppendable: false, storageReady: true, bridge: true, pending: false, selectedModels: 1,
    promptFilled: true, inputImageMissing: false, imageToImageConflict: "", loraCheck: "", total: 12,
  };

  it.each([
    [{ selectedModels: 0, promptFilled: false }, "Select a Model"],
    [{ promptFilled: false, inputImageMissing: true }, "Describe Your Image"],
    [{ inputImageMissing: true, storageReady: false }, "Choose an Input Image"],
    [{ storageReady: false, status: null }, "Storage Unavailable"],
    [{ status: null }, "Connecting…"],
    [{ status: "cancelling", queueAppendable: true }, "Cancelling…"],
    [{ status: "paused" }, "Resume Before Adding"],
    [{ status: "running" }, "Batch Cannot Be Added"],
    [{ loraCheck: "Verifying the selected LoRA for A…" }, "Review Batch Settings"],
  ] as const)("%j blocks with %s", (change, label) => {
    const state = queueButtonState({ ...ready, ...change });
    expect(state).toMatchObject({ enabled: false, label, tone: "blocked" });
    expect(statusLine(state, { text: "Batch 1 confirmed · 1 model queued.", tone: "success" }).tone).toBe("blocked");
  });

  it("queues when idle, adds behind an active queue, and waits while pending", () => {
    expect(queueButtonState(ready)).toMatchObject({ enabled: true, label: "Queue 12 Images →", reason: "" });
    expect(queueButtonState({ ...ready, total: 1, status: "running", queueAppendable: true })).toMatchObject({
      label: "Add 1 Image +",
      reason: "Ready to add another batch behind the active queue.",
    });
    expect(queueButtonState({ ...ready, pending: true })).toMatchObject({ enabled: false, label: "Submitting Run…", tone: "pending", busy: true });
    expect(queueButtonState({ ...ready, storageReady: false, bridge: false }).enabled).toBe(true);
    const message = { text: "Batch 2 confirmed · 1 model queued.", tone: "success" as const };
    expect(statusLine(queueButtonState(ready), message)).toEqual(message);
    expect(statusLine(queueButtonState(ready), null)).toEqual({ text: "", tone: "ready" });
  });
});
