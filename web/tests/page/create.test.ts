// Start-up, engine bring-up and the Create composer's model side in headless Chromium, against
// a scripted bridge and a fake clock.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { LoraLibraryRow, ModelRecord } from "../../src/generated/commands";
import { galleryImage, loraRow, models as modelRecords, run, runImage, runModel, runsDoc, statusDoc } from "../records";
import { calls, setAnswer, type Handlers } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();

type Definition = Partial<ModelRecord>;

function imageModel(displayName: string, extra: Definition = {}): Definition {
  return {
    displayName,
    available: true,
    kind: "image",
    requiresPrompt: true,
    category: "anime",
    categoryLabel: "Anime",
    description: `${displayName} description`,
    runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" },
    ...extra,
  };
}

const CONTRACT = { id: "sdxl-lora-1", graphFingerprint: "g".repeat(16), rankClasses: [16], maximumSelected: 1, scale: { minimum: 0, maximum: 1.5 } };

const MODELS = {
  "wai-v17": imageModel("WAI v17", { loraContract: CONTRACT }),
  "sdxl-base": imageModel("SDXL Base"),
  "sdxl-turbo": imageModel("SDXL Turbo"),
  "hidream-i1-fast": imageModel("HiDream Fast", { runtimeCapability: { id: "qor-hidream-snapdragon", version: "1" }, category: "photorealistic" }),
  upscaler: imageModel("Upscaler", { kind: "utility" }),
  "hidden-one": imageModel("Hidden One", { hidden: true }),
};

const withModels = (models: Record<string, Definition>, more: Handlers = {}): Handlers => ({
  get_models: { result: { models: modelRecords(models) } },
  ...more,
});

const count = async (page: Page, command: Parameters<typeof calls>[1]) => (await calls(page, command)).length;

function chip(page: Page) {
  return page.evaluate(() => {
    const element = document.getElementById("serviceStatus")!;
    return {
      text: document.getElementById("serviceStatusText")!.textContent,
      tone: element.dataset.tone,
      title: element.title,
      label: element.getAttribute("aria-label"),
    };
  });
}

/** What the model list shows: families with their models (collapsed families show none). */
function modelList(page: Page) {
  return page.evaluate(() => ({
    ready: document.getElementById("modelReadyCount")!.textContent,
    placeholder: (document.getElementById("modelFilter") as HTMLInputElement).placeholder,
    toggle: document.getElementById("modelFamilyToggle")!.hidden ? null : document.getElementById("modelFamilyToggle")!.textContent,
    message: document.querySelector(".model-list-message")?.textContent ?? null,
    families: [...document.querySelectorAll<HTMLElement>(".model-family")].map((family) => ({
      label: family.querySelector(".family-text strong")!.textContent,
      detail: family.querySelector(".family-text small")!.textContent,
      count: family.querySelector(".family-count")!.textContent,
      open: family.querySelector(".family-header")!.getAttribute("aria-expanded") === "true",
      handle: family.querySelector(":scope > .family-head > .drag-handle") !== null,
      models: [...family.querySelectorAll<HTMLElement>(".model-card")].map(
        (card) => `${card.querySelector(".model-text strong")!.textContent}${card.classList.contains("selected") ? " ✓" : ""}`,
      ),
    })),
  }));
}

const stored = (page: Page, key: string) => page.evaluate((name) => localStorage.getItem(name), key);
const focusKey = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.focusKey ?? null);

describe("engine bring-up and polling", () => {
  it("starts the engine when the models fail at start, loads them 150 ms later, then polls every second", async () => {
    const page = await open({ handlers: withModels({}, { get_models: { error: "The AI engine is not reachable." } }) });
    await expect.poll(() => chip(page)).toEqual({
      text: "Verifying AI Runtimes…",
      tone: "warning",
      title: "Verifying signed runtime receipts and installed content before engine launch",
      label: "Verifying AI runtimes",
    });
    expect(await page.textContent("#runStatusTitle")).toBe("Ready to Create");
    expect(await page.textContent("#runStatusDetail")).toBe("Prepare your prompt and settings");
    expect([await count(page, "get_models"), await count(page, "ensure_backend_running")]).toEqual([1, 1]);
    expect(await count(page, "get_generation_status")).toBe(0);

    await setAnswer(page, "get_models", { result: { models: modelRecords(MODELS) } });
    await page.clock.runFor(149);
    expect(await count(page, "get_models")).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => count(page, "get_generation_status")).toBe(1);
    expect([await count(page, "get_models"), await count(page, "ensure_backend_running")]).toEqual([2, 1]);
    expect((await modelList(page)).ready).toBe("4 Ready");

    await page.clock.runFor(999);
    expect(await count(page, "get_generation_status")).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => count(page, "get_generation_status")).toBe(2);
    await page.clock.runFor(1_000);
    await expect.poll(() => count(page, "get_generation_status")).toBe(3);
  });

  it.each([
    ["Runtime Required", "The service runtime is missing. Open Manage Runtimes to install it."],
    ["Runtime Required", "qor-SERVICE-core failed its receipt check"],
    ["Engine Needs Attention", "The engine exited during start-up."],
  ])("shows %s for a failed start (%s) and tries again 3 seconds later", async (heading, error) => {
    const page = await open({ handlers: withModels({}, { get_models: { error: "offline" }, ensure_backend_running: { error } }) });
    await expect.poll(() => chip(page)).toEqual({ text: heading, tone: "error", title: error, label: `${heading}. ${error}` });
    await page.clock.runFor(2_999);
    expect([await count(page, "get_models"), await count(page, "ensure_backend_running")]).toEqual([1, 1]);
    await page.clock.runFor(1);
    await expect.poll(() => count(page, "ensure_backend_running")).toBe(2);
    expect(await count(page, "get_models")).toBe(2);
  });

  it("names the model-list error when the engine start fails without a sentence", async () => {
    const page = await open({ handlers: withModels({}, { get_models: { error: "Manage Runtimes first." }, ensure_backend_running: { error: "" } }) });
    await expect.poll(async () => (await chip(page)).label).toBe("Runtime Required. Manage Runtimes first.");
  });

  it("brings the engine up 250 ms after a failed poll and reads the runs when a run ends", async () => {
    const page = await open({ handlers: withModels(MODELS, { get_generation_status: { result: statusDoc({ status: "running" }) } }) });
    await expect.poll(() => count(page, "get_generation_status")).toBe(1);
    const runs = await count(page, "get_runs");
    await setAnswer(page, "get_generation_status", { result: statusDoc({ status: "complete" }) });
    await page.clock.runFor(1_000);
    await expect.poll(() => count(page, "get_runs")).toBe(runs + 1);

    await setAnswer(page, "get_generation_status", { error: "The AI engine is not reachable." });
    await page.clock.runFor(1_000);
    await expect.poll(() => count(page, "get_generation_status")).toBe(3);
    const models = await count(page, "get_models");
    await page.clock.runFor(249);
    expect(await count(page, "get_models")).toBe(models);
    await page.clock.runFor(1);
    await expect.poll(() => count(page, "get_models")).toBe(models + 1);
  });

  it("asks for the runs again on every poll until they hold the gallery's newest image", async () => {
    const gallery = [galleryImage({ name: "wai-v17/a.png", stamp: 1 })];
    const page = await open({ handlers: withModels(MODELS, { get_generation_status: { result: statusDoc({ gallery }) } }) });
    await expect.poll(() => count(page, "get_runs")).toBeGreaterThanOrEqual(2);
    const before = await count(page, "get_runs");
    await page.clock.runFor(1_000);
    await expect.poll(() => count(page, "get_runs")).toBe(before + 1);
    await setAnswer(page, "get_runs", { result: runsDoc(run({ prompt: "p", models: [runModel({ images: [runImage({ name: "wai-v17/a.png" })] })] })) });
    await page.clock.runFor(1_000);
    await expect.poll(() => count(page, "get_runs")).toBe(before + 2);
    await page.clock.runFor(2_000);
    expect(await count(page, "get_runs")).toBe(before + 2);
  });

  it("reads the storage policy every second, one request at a time", async () => {
    const page = await open({ handlers: withModels(MODELS, { get_storage_policy: { hold: true } }) });
    expect(await count(page, "get_storage_policy")).toBe(1);
    await page.clock.runFor(5_000);
    expect(await count(page, "get_storage_policy")).toBe(1);
  });
});

describe("Create model list", () => {
  it("selects the default models, starts with families collapsed and filters across them", async () => {
    const page = await open({ handlers: withModels(MODELS), storage: { "qor-collapsed-model-families": "[]" } });
    await expect.poll(async () => (await modelList(page)).ready).toBe("4 Ready");
    expect(await modelList(page)).toEqual({
      ready: "4 Ready",
      placeholder: "Filter 4 ready models",
      toggle: "Expand All Model Families ⌄",
      message: null,
      families: [
        { label: "SDXL", detail: "3 models installed", count: "1 / 3 selected", open: false, handle: true, models: [] },
        { label: "HiDream", detail: "1 model installed", count: "1 / 1 selected", open: false, handle: true, models: [] },
      ],
    });
    expect(await stored(page, "qor-collapsed-model-families")).toBeNull();
    expect(await stored(page, "qor-selected-models")).toBeNull();
    expect(await page.textContent("#runSummaryDetail")).toBe("Per-model settings are available from Advanced");

    await page.fill("#modelFilter", "turbo");
    const filtered = await modelList(page);
    expect(filtered.toggle).toBeNull();
    expect(filtered.families).toEqual([
      { label: "SDXL", detail: "3 models installed", count: "1 / 3 selected", open: true, handle: false, models: ["SDXL Turbo"] },
    ]);
    await page.fill("#modelFilter", "nothing like it");
    expect((await modelList(page)).message).toBe("No installed models match that filter.");
  });

  it.each([
    ["a stored empty selection selects nothing", { "qor-selected-models": "[]" }, []],
    ["a stored hidden model is dropped", { "qor-selected-models": '["hidden-one","sdxl-base"]' }, ["SDXL Base"]],
  ])("%s", async (_name, storage, selected) => {
    const page = await open({ handlers: withModels(MODELS), storage });
    await page.waitForSelector(".model-family");
    await page.click("#modelFamilyToggle");
    const models = (await modelList(page)).families.flatMap((family) => family.models);
    expect(models.filter((label) => label.endsWith(" ✓")).map((label) => label.slice(0, -2))).toEqual(selected);
  });

  it("keeps the Models heading with its ready count on one line beside the filter in a 1024 px window at every text size", async () => {
    const page = await open({ handlers: withModels(MODELS) });
    await expect.poll(async () => (await modelList(page)).ready).toBe("4 Ready");
    const problems: string[] = [];
    // The web view zooms by the text size, so the page is laid out 1024 / size wide.
    for (const size of [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2]) {
      await page.setViewportSize({ width: Math.floor(1024 / size), height: Math.floor(768 / size) });
      problems.push(
        ...(await page.evaluate((percent) => {
          const found: string[] = [];
          const title = document.querySelector<HTMLElement>(".model-area .section-title")!;
          const filter = document.getElementById("modelFilter")!;
          const words = document.createRange();
          words.selectNodeContents(title);
          // Boxes that share a line overlap vertically; each box that starts below the last one's
          // bottom begins a new line.
          let lines = 0;
          let bottom = -Infinity;
          for (const r of [...words.getClientRects()].sort((a, b) => a.top - b.top)) {
            if (r.top >= bottom - 1) lines++;
            bottom = Math.max(bottom, r.bottom);
          }
          if (lines !== 1) found.push(`${percent} %: the heading takes ${lines} lines`);
          const [t, f, head] = [title, filter, title.parentElement!].map((e) => e.getBoundingClientRect());
          if (t.right > f!.left + 0.5) found.push(`${percent} %: the heading runs under the filter`);
          if (f!.right > head!.right + 0.5) found.push(`${percent} %: the filter leaves the composer`);
          return found;
        }, Math.round(size * 100))),
      );
    }
    expect(problems).toEqual([]);
  });

  it("selects the first ready model when neither default model is installed, and persists ticks", async () => {
    const { "wai-v17": _wai, "hidream-i1-fast": _hidream, ...others } = MODELS;
    const page = await open({ handlers: withModels(others) });
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    expect((await modelList(page)).families[0]!.models).toEqual(["SDXL Base ✓", "SDXL Turbo"]);
    await page.click("input[aria-label='Include SDXL Turbo in this batch']");
    expect(await stored(page, "qor-selected-models")).toBe('["sdxl-base","sdxl-turbo"]');
    expect(await focusKey(page)).toBe("check:sdxl-turbo");
    expect((await modelList(page)).families[0]!.count).toBe("2 / 2 selected");
  });

  it("reorders with Alt and the arrows, announcing politely and keeping focus on the moved handle", async () => {
    const page = await open({ handlers: withModels(MODELS) });
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    const handle = (id: string) => page.locator(`[data-focus-key="handle:model:${id}"]`);
    const status = () => page.textContent("#modelOrderStatus");
    const before = (await modelList(page)).families[0]!.models;
    expect(before).toEqual(["SDXL Base", "SDXL Turbo", "WAI v17 ✓"]);

    await handle("sdxl-base").focus();
    await page.keyboard.press("Alt+ArrowUp");
    expect(await status()).toBe("This model is already first in its family.");
    expect((await modelList(page)).families[0]!.models).toEqual(before);
    expect(await stored(page, "qor-model-family-order")).toBeNull();

    await page.keyboard.press("Alt+ArrowDown");
    expect(await status()).toBe("SDXL Base moved to position 2 of 3.");
    expect((await modelList(page)).families[0]!.models).toEqual(["SDXL Turbo", "SDXL Base", "WAI v17 ✓"]);
    expect(await focusKey(page)).toBe("handle:model:sdxl-base");
    expect(await stored(page, "qor-model-family-order")).toBe('{"qor-sdxl-snapdragon":["sdxl-turbo","sdxl-base","wai-v17"]}');

    await page.locator('[data-focus-key="handle:family:qor-hidream-snapdragon"]').focus();
    await page.keyboard.press("Alt+ArrowRight");
    expect(await status()).toBe("This model family is already last.");
    await page.keyboard.press("Alt+ArrowLeft");
    expect(await status()).toBe("HiDream moved to position 1 of 2.");
    expect(await focusKey(page)).toBe("handle:family:qor-hidream-snapdragon");
    expect(await stored(page, "qor-model-family-sequence")).toBe('["qor-hidream-snapdragon","qor-sdxl-snapdragon"]');
  });

  it("drops a dragged card after the card whose lower half it lands on", async () => {
    const page = await open({ handlers: withModels(MODELS) });
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    await page.evaluate(() => {
      const card = (id: string) => document.querySelector<HTMLElement>(`.model-card[data-model="${id}"]`)!;
      const dragged = card("sdxl-base");
      const target = card("sdxl-turbo");
      const box = target.getBoundingClientRect();
      const data = new DataTransfer();
      const at = (y: number) => ({ bubbles: true, cancelable: true, dataTransfer: data, clientX: box.left + 5, clientY: y });
      dragged.querySelector(".drag-handle")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      dragged.dispatchEvent(new DragEvent("dragstart", at(0)));
      target.dispatchEvent(new DragEvent("dragover", at(box.bottom - 2)));
      (window as unknown as { __marks: string }).__marks = target.className;
      target.dispatchEvent(new DragEvent("drop", at(box.bottom - 2)));
      dragged.dispatchEvent(new DragEvent("dragend", at(0)));
    });
    expect(await page.evaluate(() => (window as unknown as { __marks: string }).__marks)).toBe("model-card drag-over-bottom");
    expect((await modelList(page)).families[0]!.models).toEqual(["SDXL Turbo", "SDXL Base", "WAI v17 ✓"]);
    expect(await page.locator(".dragging, .drag-over-top, .drag-over-bottom, [draggable='true']").count()).toBe(0);
  });
});

describe("per-model LoRA choice", () => {
  it("asks for forty stored choices in two batches, of 32 and 8 models", async () => {
    const models: Record<string, Definition> = {};
    const choices: Record<string, unknown> = {};
    const lorasByModel: Record<string, LoraLibraryRow[]> = {};
    for (let i = 0; i < 40; i += 1) {
      const id = `model-${String(i).padStart(2, "0")}`;
      models[id] = imageModel(`Model ${i}`, { loraContract: CONTRACT });
      choices[id] = { installationId: `ink-${i}`, loraId: "ink", useTrigger: true, triggers: ["inkstyle"] };
      lorasByModel[id] = [loraRow({ installationId: `ink-${i}`, loraId: "ink", name: "Ink", triggers: ["inkstyle"], scale: { default: 0.8, minimum: 0, maximum: 1.5 } })];
    }
    const page = await open({
      handlers: withModels(models, { get_loras_for_models: { result: { lorasByModel } } }),
      storage: { "qor-lora-selections": JSON.stringify(choices) },
    });
    await expect.poll(async () => (await calls(page, "get_loras_for_models")).length).toBe(2);
    const batches = (await calls(page, "get_loras_for_models")).map((call) => (call.args.models as string[]).length);
    expect(batches).toEqual([32, 8]);
    await page.clock.runFor(3_000);
    expect(await count(page, "get_loras_for_models")).toBe(2);
  });

  it("shows a refused inventory as the chooser's load error, with Retry", async () => {
    const refusal = "This command is not available yet.";
    const page = await open({ handlers: withModels(MODELS, { get_loras_for_models: { error: refusal } }) });
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    expect(await page.textContent(".lora-summary")).toBe("▱No LoRAChoose an optional LoRA for this modelChoose›");
    await page.click(".lora-summary");
    await expect.poll(() => page.textContent(".lora-options")).toBe(`LoRAs unavailable: ${refusal}Retry`);
    expect(await page.locator(".lora-dialog").getAttribute("aria-labelledby")).toBe("model-lora-dialog-title-wai-v17");
    expect(await page.textContent(".lora-dialog .eyebrow")).toBe("WAI v17 · LoRA");
    // A list that failed to load is no list of none.
    expect(await page.textContent(".lora-summary small")).toBe("Choose an optional LoRA for this model");

    await setAnswer(page, "get_loras_for_models", { result: { lorasByModel: { "wai-v17": [] } } });
    await page.click(".lora-options button:has-text('Retry')");
    await expect.poll(() => page.textContent(".lora-options")).toBe("No compatible LoRAs installed. Use Manage Models → LoRAs.");
    expect(await count(page, "get_loras_for_models")).toBe(2);
    await page.keyboard.press("Escape");
    expect(await page.locator(".lora-dialog").isHidden()).toBe(true);
    expect(await page.textContent(".lora-summary small")).toBe("0 compatible LoRAs installed");
  });

  it("chooses a LoRA, strips its trigger from the prompt and keeps the switch's choice", async () => {
    const record = loraRow({ installationId: "ink-1", loraId: "ink", name: "Ink Wash", version: "2", rankClass: 16, triggers: ["inkstyle"], scale: { default: 0.75, minimum: 0, maximum: 1.5 } });
    const page = await open({
      handlers: withModels(MODELS, { get_loras_for_models: { result: { lorasByModel: { "wai-v17": [record] } } } }),
      storage: { "qor-prompt-draft": "inkstyle, a heron", "qor-selected-models": '["sdxl-base"]' },
    });
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    await page.click(".lora-summary");
    await page.click(".lora-option:has-text('Ink Wash')");
    expect(await page.inputValue("#promptInput")).toBe("a heron");
    expect(await stored(page, "qor-prompt-draft")).toBe("a heron");
    expect(JSON.parse((await stored(page, "qor-lora-selections"))!)).toEqual({
      "wai-v17": { installationId: "ink-1", loraId: "ink", useTrigger: true, triggers: ["inkstyle"] },
    });
    expect(await stored(page, "qor-selected-models")).toBe('["sdxl-base","wai-v17"]');
    expect(await page.isChecked("input[aria-label='Include WAI v17 in this batch']")).toBe(true);
    await page.click("label:has-text('Use Registered Trigger for This Run')");
    expect(JSON.parse((await stored(page, "qor-lora-selections"))!)["wai-v17"].useTrigger).toBe(false);
    expect(await focusKey(page)).toBe("lora:wai-v17:trigger:ink-1");
    await page.click(".lora-dialog .primary-button");
    expect(await page.textContent(".lora-summary")).toBe("▱Ink WashVersion 2 · Rank 16Change›");
  });
});

describe("Advanced settings", () => {
  const advancedModels = {
    "wai-v17": imageModel("WAI v17", {
      fields: {
        steps: { type: "number", label: "steps", default: 20, min: 1, max: 50, step: 1 },
        seed: { type: "number", default: 0 },
        sampler: { type: "select", label: "sampler_name", values: ["euler_a", "dpm"], default: "euler_a" },
      },
    }),
  };

  async function openAdvanced(page: Page) {
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    await page.click("button[aria-label='Open advanced settings for WAI v17']");
  }

  it("clamps a number field, stores its default when emptied and closes on Escape", async () => {
    const page = await open({ handlers: withModels(advancedModels) });
    await openAdvanced(page);
    expect(await page.textContent("#modelAdvancedEyebrow")).toBe("SDXL · Advanced Settings");
    expect(await page.textContent("#modelAdvancedTitle")).toBe("WAI v17");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("modelRandomSeed");
    expect(await page.textContent("#modelAdvancedFields")).toBe("StepsSampler NameEuler ADpm");
    const summary = () => page.textContent("#modelAdvancedSummary");
    expect(await summary()).toBe("Random Seed On · 20 Steps");

    await page.fill("[data-field='steps']", "999");
    expect(await summary()).toBe("Random Seed On · 50 Steps");
    expect(await page.inputValue("[data-field='steps']")).toBe("999");
    await page.fill("[data-field='steps']", "");
    expect(await summary()).toBe("Random Seed On · 20 Steps");

    await page.keyboard.press("Escape");
    expect(await page.locator("#modelAdvancedDialog").isHidden()).toBe(true);
    expect(await focusKey(page)).toBe("advanced:wai-v17");
  });

  it("shows the seed details with a fixed seed, clamps the base seed and resets to defaults", async () => {
    const page = await open({ handlers: withModels(advancedModels) });
    await openAdvanced(page);
    await page.click("label:has(#modelRandomSeed)");
    expect(await page.textContent("#modelRandomSeedState")).toBe("Off");
    expect(await page.isVisible("#modelSeedDetails")).toBe(true);
    await page.fill("#modelBaseSeed", "3000000000");
    await page.selectOption("#modelImageSeedStrategy", "same");
    expect(await page.textContent("#modelAdvancedSummary")).toBe(
      "Base Seed 2147483647 · Same Between Images · Random-every-model Between Runs · 20 Steps",
    );
    await page.fill("#modelBaseSeed", "-5");
    expect(await page.textContent("#modelAdvancedSummary")).toContain("Base Seed 0 ·");

    await page.click("#modelAdvancedReset");
    expect(await page.textContent("#modelAdvancedSummary")).toBe("Random Seed On · 20 Steps");
    expect(await page.isChecked("#modelRandomSeed")).toBe(true);
    expect(await page.textContent("#toast")).toBe("WAI v17 settings restored to defaults");
    await page.click("#modelAdvancedDialog", { position: { x: 5, y: 5 } });
    expect(await page.locator("#modelAdvancedDialog").isHidden()).toBe(true);
  });

  it("offers the input image only for image to image, and reports a picked image", async () => {
    const models = {
      "edit-model": imageModel("Edit Model", {
        supportsInputImage: true,
        fields: {
          workflow: { type: "select", values: ["Text to image", "Image to image"], default: "Text to image" },
          strength: { type: "number", default: 0.6, min: 0, max: 1 },
        },
      }),
    };
    const page = await open({
      handlers: withModels(models, {
        pick_and_upload_image: { result: { ok: true, token: "upload-1", mediaType: "image/png", bytes: 8 } },
        get_uploaded_image: { result: "data:image/png;base64,iVBORw0KGgo=" },
      }),
      storage: { "qor-visual-privacy": "false" },
    });
    await page.waitForSelector(".model-family");
    await page.click(".family-header");
    await page.click("button[aria-label='Open advanced settings for Edit Model']");
    expect(await page.textContent("#modelImageInputHeading")).toBe("Switch Workflow to Image to image to use a source image.");
    expect(await page.isHidden("#modelImagePicker")).toBe(true);
    expect(await page.textContent("#modelImageNote")).toBe("Text-to-image does not use the selected source.");

    await page.selectOption("[data-field='workflow']", "Image to image");
    expect(await page.textContent("#modelImageInputHeading")).toBe("Image-to-image with Edit Model");
    expect(await page.textContent("#modelWorkflowFields")).toBe("WorkflowText to ImageImage to ImageTransformation Strength");
    await page.click("#modelImagePicker");
    await expect.poll(() => page.textContent("#modelImageMessage")).toBe("Image stored locally and ready for this run.");
    expect(await page.textContent("#modelImagePickerTitle")).toBe("Input Image Ready");
    expect(await page.isVisible("#modelClearImage")).toBe(true);
    expect(await calls(page, "get_uploaded_image")).toEqual([{ command: "get_uploaded_image", args: { token: "upload-1" } }]);

    await page.click("#modelClearImage");
    expect(await calls(page, "discard_uploaded_image")).toEqual([{ command: "discard_uploaded_image", args: { token: "upload-1" } }]);
    expect(await page.textContent("#modelImagePickerTitle")).toBe("Choose an Image");
  });
});
