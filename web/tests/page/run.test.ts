// The Create screen's run side in headless Chromium, against a scripted bridge and a fake clock:
// the batch request and its confirmation, the status applied to the run line, chip and queue,
// the Create viewer with its clearing, and the image changes it offers.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { GenerationReceipt, GenerationStatus } from "../../src/generated/commands";
import { galleryImage, models, queueItem, statusDoc } from "../records";
import { DEFAULT_ANSWERS } from "./default-answers";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

const MODELS = models({
  gradient: {
    displayName: "Gradient",
    name: "Stand-in Gradient",
    available: true,
    kind: "image",
    category: "versatile",
    runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" },
    fields: { steps: { type: "number", default: 4 }, seed: { type: "number" } },
  },
});

const IDLE = statusDoc({ queueAppendable: true });

/** The engine's answer to a new batch: batch 3 of series "s". */
const receipt = (over: Partial<GenerationReceipt> = {}): GenerationReceipt => ({
  ...DEFAULT_ANSWERS.start_generation,
  batchNumber: 3,
  seriesId: "s",
  batchReceipt: { batchNumber: 3, seriesId: "s", imageCount: 1 },
  ...over,
});

function handlers(status: GenerationStatus = IDLE, more: Handlers = {}): Handlers {
  return {
    get_models: { result: { models: MODELS } },
    get_generation_status: { result: status },
    ...more,
  };
}

const visible = { "qor-visual-privacy": "false", "qor-selected-models": '["gradient"]' };

const text = (page: Page, selector: string) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const toast = (page: Page) =>
  page.evaluate(() => {
    const element = document.getElementById("toast")!;
    return element.classList.contains("show") ? element.textContent : null;
  });

async function ready(page: Page) {
  await expect.poll(() => text(page, "#runStatusTitle")).toBe("Ready");
}

async function typePrompt(page: Page, prompt: string) {
  await page.fill("#promptInput", prompt);
}

describe("batch submission", () => {
  it("sends 12 images for 15 per model and confirms the batch from the status", async () => {
    const page = await open({ handlers: handlers(), storage: visible });
    await ready(page);
    await typePrompt(page, "a quiet harbour at dawn");
    await page.fill("#imagesPerModel", "15");
    expect(await text(page, "#runSummary")).toBe("1 model × 12 images × 1 run · 12 total");
    await page.clock.runFor(1_000);
    await expect.poll(() => text(page, "#queueButton")).toBe("Queue 12 Images →");

    await setAnswer(page, "start_generation", { result: receipt({ batchReceipt: { batchNumber: 3, seriesId: "s", imageCount: 12 } }) });
    await setAnswer(page, "get_generation_status", {
      result: statusDoc({
        status: "running",
        model: "gradient",
        batchCompleted: 0,
        batchCount: 12,
        queueAppendable: true,
        queueItems: [queueItem({ queueItemId: "q1", model: "gradient", status: "queued", batchNumber: 3, seriesId: "s", total: 12 })],
      }),
    });
    await page.click("#queueButton");
    await expect.poll(() => text(page, "#queueSubmitStatus")).toBe("Batch 3 confirmed · 1 model queued.");
    expect(await page.getAttribute("#queueSubmitStatus", "data-tone")).toBe("success");
    expect(await toast(page)).toBe("1 model queued");
    const [sent] = await calls(page, "start_generation");
    expect(sent!.args.request).toMatchObject({ model: "gradient", prompt: "a quiet harbour at dawn", imageCount: 12, runCount: 1 });
    expect(await text(page, "#queueButton")).toBe("Add 12 Images +");
  });

  it("warns not to submit again when no status within three tries lists the batch", async () => {
    const page = await open({
      handlers: handlers(IDLE, { start_generation: { result: receipt() } }),
      storage: visible,
    });
    await ready(page);
    await typePrompt(page, "a lighthouse");
    await page.clock.runFor(1_000);
    await expect.poll(() => text(page, "#queueButton")).toBe("Queue 1 Image →");
    const before = (await calls(page, "get_generation_status")).length;
    await page.click("#queueButton");
    for (let i = 0; i < 4; i += 1) await page.clock.runFor(50);
    await expect.poll(() => text(page, "#queueSubmitStatus")).toBe("Batch 3 was accepted, but its queue tiles have not refreshed yet. Do not submit it again.");
    expect(await page.getAttribute("#queueSubmitStatus", "data-tone")).toBe("warning");
    expect((await calls(page, "get_generation_status")).length - before).toBe(3);
  });

  it("says what was refused and sends nothing when the prompt is only a LoRA-free blank", async () => {
    const page = await open({ handlers: handlers(IDLE, { start_generation: { error: "Select an installed model." } }), storage: visible });
    await ready(page);
    await typePrompt(page, "fog");
    await page.clock.runFor(1_000);
    await page.click("#queueButton");
    await expect.poll(() => text(page, "#queueSubmitStatus")).toBe("Batch was not submitted: Select an installed model.");
    expect(await page.getAttribute("#queueSubmitStatus", "data-tone")).toBe("error");
    await page.fill("#promptInput", "   ");
    expect(await text(page, "#queueButton")).toBe("Describe Your Image");
    expect(await text(page, "#queueSubmitStatus")).toBe("Enter a prompt for this batch.");
  });

  it("blocks the button until the storage is ready", async () => {
    const unconfigured = { ...DEFAULT_ANSWERS.get_storage_policy, ready: false, state: "unconfigured", mode: "unconfigured", selectionRequired: true };
    const page = await open({ handlers: handlers(IDLE, { get_storage_policy: { result: unconfigured } }), storage: visible });
    await ready(page);
    await typePrompt(page, "a fox");
    expect(await text(page, "#queueButton")).toBe("Storage Unavailable");
    expect(await page.getAttribute("#queueButton", "title")).toBe("Choose storage for created media before adding this batch.");
  });
});

const RUNNING = statusDoc({
  status: "running",
  model: "gradient",
  batchCompleted: 1,
  batchCount: 3,
  batchIndex: 2,
  queueAppendable: true,
  queuePausable: true,
  logs: ["[2/3 · gradient] Starting", "step 12/30 elapsed=3.0s"],
  scheduler: { activeWorkers: [{ role: "exclusive", outputIdentity: "q1", runtimeFamily: "stand-in" }] },
  queueItems: [
    queueItem({ queueItemId: "q1", model: "gradient", status: "running", completed: 1, total: 3, steps: 30, batchNumber: 1, seed: 42, startedAt: 0 }),
    queueItem({ queueItemId: "q2", model: "gradient", status: "queued", completed: 0, total: 1, steps: 30, batchNumber: 2, seed: 43, loras: [{ loraId: "ink-wash", installationId: "ink-1" }] }),
  ],
});

describe("the status on screen", () => {
  it("shows a running status as Generating with the NPU active, the log and the queue tiles", async () => {
    const page = await open({ handlers: handlers(RUNNING), storage: visible });
    await expect.poll(() => text(page, "#runStatusTitle")).toBe("Generating");
    expect(await text(page, "#runStatusDetail")).toBe("Gradient · 1 of 3 complete");
    expect(await text(page, "#serviceStatusText")).toBe("NPU Active");
    expect(await page.getAttribute("#serviceStatus", "aria-label")).toBe("NPU Active");
    expect(await text(page, "#generationLog")).toBe("[2/3 · gradient] Starting\nstep 12/30 elapsed=3.0s");

    const tiles = await page.evaluate(() =>
      [...document.querySelectorAll(".queue-tile")].map((tile) => ({
        title: tile.querySelector(".queue-title")!.textContent,
        tooltip: tile.querySelector(".queue-title")!.getAttribute("title"),
        status: tile.querySelector(".queue-status")!.textContent,
        loras: tile.querySelector(".queue-loras")?.textContent ?? null,
        bar: [tile.querySelector("[role=progressbar]")!.getAttribute("aria-label"), tile.querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")],
        buttons: [...tile.querySelectorAll("button")].map((b) => `${b.textContent}|${b.title}`),
      })),
    );
    expect(tiles).toEqual([
      {
        title: "Gradient",
        tooltip: "Stand-in Gradient",
        status: "Image 2 of 3 · Generating · Step 12 of 30 · Seed 42",
        loras: null,
        bar: ["Gradient progress", "47"],
        buttons: ["Stop After This Image|Stop Stand-in Gradient after preserving its completed images"],
      },
      {
        title: "Gradient · Batch 2",
        tooltip: "Stand-in Gradient",
        status: "Queued · 30 Steps · Seed 43",
        loras: "LoRA: Ink Wash",
        bar: ["Gradient progress", "0"],
        buttons: ["Do Next|Run Stand-in Gradient at the next opportunity", "Remove|Remove Stand-in Gradient's unfinished images from this queue"],
      },
    ]);
    expect(await text(page, "#queueItemCount")).toBe("2 Models");
    expect(await text(page, "#queueBatchCount")).toBe("2 Batches");
    expect(await page.isHidden("#clearQueue")).toBe(true);
    expect(await page.isVisible("#cancelGeneration")).toBe(true);
    expect(await text(page, "#pauseQueue")).toBe("Pause After Image");

    await page.click(".queue-tile >> nth=1 >> text=Do Next");
    await expect.poll(async () => (await calls(page, "queue_run_next")).map((c) => c.args)).toEqual([{ index: 1, runNext: true }]);
    await setAnswer(page, "cancel_queue_item", { error: "The queue item is no longer waiting." });
    await page.click(".queue-tile >> nth=1 >> text=Remove");
    await expect.poll(() => toast(page)).toBe("Could not stop this model: The queue item is no longer waiting.");
  });

  it("updates only the texts and bars while nothing else changes, and toggles the log", async () => {
    const page = await open({ handlers: handlers(RUNNING), storage: visible });
    await expect.poll(() => text(page, "#runStatusTitle")).toBe("Generating");
    await page.evaluate(() => ((document.querySelector(".queue-tile") as HTMLElement).dataset.marked = "yes"));
    await setAnswer(page, "get_generation_status", { result: { ...RUNNING, logs: [...RUNNING.logs, "step 15/30 elapsed=3.9s"] } });
    await page.clock.runFor(1_000);
    await expect.poll(() => text(page, ".queue-tile .queue-status")).toBe("Image 2 of 3 · Generating · Step 15 of 30 · Seed 42");
    expect(await page.getAttribute(".queue-tile", "data-marked")).toBe("yes");

    expect(await page.getAttribute("#toggleLog", "aria-expanded")).toBe("false");
    await page.click("#toggleLog");
    expect(await page.getAttribute("#toggleLog", "aria-expanded")).toBe("true");
    expect(await page.isVisible("#generationLog")).toBe(true);
    expect(await page.isVisible("#copyLog")).toBe(true);
  });
});

describe("queue controls", () => {
  it("resumes a paused queue, cancels after the confirmation and runs the support actions", async () => {
    const paused = { ...RUNNING, status: "paused", queuePausable: false, queueResumable: true, scheduler: { activeWorkers: [] } };
    const diagnostics = DEFAULT_ANSWERS.get_support_diagnostics;
    const page = await open({
      handlers: handlers(paused, { export_support_bundle: { result: { cancelled: true } }, get_support_diagnostics: { result: diagnostics } }),
      storage: visible,
    });
    await expect.poll(() => text(page, "#pauseQueue")).toBe("Resume Queue");
    expect(await text(page, "#serviceStatusText")).toBe("NPU Ready · Queue Paused");
    const polls = (await calls(page, "get_generation_status")).length;
    await page.click("#pauseQueue");
    await expect.poll(() => toast(page)).toBe("Queue resumed with the same settings and seeds");
    expect(await calls(page, "resume_generation")).toHaveLength(1);
    await expect.poll(async () => (await calls(page, "get_generation_status")).length).toBe(polls + 1);

    const asked: string[] = [];
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.accept();
    });
    await setAnswer(page, "cancel_generation", { error: "The engine is busy." });
    await page.click("#cancelGeneration");
    await expect.poll(() => toast(page)).toBe("Could not cancel: The engine is busy.");
    expect(asked).toEqual(["Cancel the active generation and clear the remaining queue? Finished images stay saved."]);

    await page.click("[data-support-action='open-logs']");
    await expect.poll(() => toast(page)).toBe("Application log folder opened");
    await page.click("[data-support-action='export']");
    await expect.poll(async () => (await calls(page, "export_support_bundle")).length).toBe(1);
    await page.clock.runFor(10);
    expect(await toast(page)).toBe("Application log folder opened");
    // The diagnostics go to the desktop's clipboard, indented by two; its refusal is named.
    await page.click("[data-support-action='copy']");
    await expect.poll(() => toast(page)).toBe("Privacy-safe diagnostics copied");
    expect(await calls(page, "write_clipboard_text")).toEqual([{ command: "write_clipboard_text", args: { text: JSON.stringify(diagnostics, null, 2) } }]);
    await setAnswer(page, "write_clipboard_text", { error: "Could not copy to the clipboard: no display is open." });
    await page.click("[data-support-action='copy']");
    await expect.poll(() => toast(page)).toBe("Support action failed: Could not copy to the clipboard: no display is open.");
  });

  it("acts on the queue as it stands when a question is answered, not as it stood when it was asked", async () => {
    const recovered = statusDoc({ retryAvailable: true });
    const page = await open({ handlers: handlers(RUNNING), storage: visible });
    await expect.poll(() => page.isVisible("#cancelGeneration")).toBe(true);
    page.on("dialog", (dialog) => void dialog.accept());

    // The queue finishes while "Cancel the active generation…" is up: nothing is cancelled.
    await setAnswer(page, "get_generation_status", { result: statusDoc({ status: "complete" }) });
    await page.click("#cancelGeneration");
    await expect.poll(() => toast(page)).toBe("Nothing to cancel: the queue finished while the question was open");
    expect(await calls(page, "cancel_generation")).toEqual([]);

    // Still running when answered: the cancel is sent and announced.
    await setAnswer(page, "get_generation_status", { result: RUNNING });
    await page.clock.runFor(1_000);
    await expect.poll(() => page.isVisible("#cancelGeneration")).toBe(true);
    await page.click("#cancelGeneration");
    await expect.poll(() => toast(page)).toBe("Cancellation requested; pending queue will clear automatically");
    expect(await calls(page, "cancel_generation")).toHaveLength(1);

    // A recovered queue that someone else started meanwhile is not retried a second time.
    await setAnswer(page, "get_generation_status", { result: recovered });
    await page.clock.runFor(1_000);
    await expect.poll(() => page.isVisible("#retryQueue")).toBe(true);
    await setAnswer(page, "get_generation_status", { result: RUNNING });
    await page.click("#retryQueue");
    await expect.poll(() => toast(page)).toBe("Nothing to retry: the recovered queue is no longer waiting");
    expect(await calls(page, "retry_recovered_queue")).toEqual([]);
  });

  it("answers the support actions with a fixed text without the desktop app", async () => {
    const page = await open({ noBridge: true });
    await page.click("[data-support-action='copy']");
    expect(await toast(page)).toBe("Support tools are available in the installed desktop app");
    await page.fill("#promptInput", "a fox");
    expect(await text(page, "#queueButton")).toBe("Select a Model");
  });
});

const OUTPUT_NAME = "gradient/2030-01-01/run-1.png";
const COMPLETE = statusDoc({
  status: "complete",
  model: "gradient",
  batchCompleted: 1,
  batchCount: 1,
  batchIndex: 1,
  outputReady: true,
  outputStamp: 5,
  queueItems: [queueItem({ queueItemId: "q1", runId: "r1", model: "gradient", status: "complete", completed: 1, total: 1, batchNumber: 1 })],
  gallery: [galleryImage({ name: OUTPUT_NAME, stamp: 5, runId: "r1", modelId: "gradient", model: "gradient", status: "complete" })],
});

const viewer = (page: Page) =>
  page.evaluate(() => {
    const image = document.getElementById("createImage") as HTMLImageElement;
    return { shown: !image.hidden && image.getAttribute("src") !== null, alt: image.alt };
  });

describe("the Create viewer", () => {
  it("shows the finished output and keeps it away after Clear Viewer until the status changes, also after a reload", async () => {
    const page = await open({ handlers: handlers(COMPLETE, { get_active_image: { result: PNG } }), storage: visible });
    await expect.poll(() => viewer(page)).toEqual({ shown: true, alt: "Completed generated image" });
    expect(await calls(page, "get_active_image")).toEqual([{ command: "get_active_image", args: { kind: "output" } }]);
    expect(await page.isVisible("#viewerVisibility")).toBe(true);
    expect(await page.getAttribute("#viewerVisibility", "aria-label")).toBe("Hide this image preview");

    await page.click("#clearViewer");
    expect(await toast(page)).toBe("Create viewer cleared");
    expect(await viewer(page)).toMatchObject({ shown: false });
    expect(await page.isHidden("#viewerVisibility")).toBe(true);
    expect(await page.isDisabled("#expandViewer")).toBe(true);
    await page.clock.runFor(2_000);
    expect(await viewer(page)).toMatchObject({ shown: false });

    await page.reload();
    await expect.poll(() => text(page, "#runStatusTitle")).toBe("Complete");
    await page.clock.runFor(2_000);
    expect(await viewer(page)).toMatchObject({ shown: false });
    expect(await page.evaluate(() => localStorage.getItem("qor-create-viewer-cleared"))).toBe(`recent:${OUTPUT_NAME}`);

    const next = { ...COMPLETE, outputStamp: 6, gallery: [...COMPLETE.gallery, { ...COMPLETE.gallery[0]!, name: "gradient/2030-01-01/run-2.png", stamp: 6 }] };
    await setAnswer(page, "get_generation_status", { result: next });
    await page.clock.runFor(1_000);
    await expect.poll(() => viewer(page)).toEqual({ shown: true, alt: "Completed generated image" });
    expect(await page.evaluate(() => localStorage.getItem("qor-create-viewer-cleared"))).toBeNull();
  });

  it("covers the image from the viewer and keeps the picture under its new name", async () => {
    const covered = "gradient/2030-01-01/covered/run-1.png";
    const page = await open({
      handlers: handlers(COMPLETE, { get_active_image: { result: PNG }, set_image_preview_state: { hold: true } }),
      storage: visible,
    });
    await expect.poll(() => viewer(page)).toMatchObject({ shown: true });
    await page.click("#viewerVisibility");
    expect(await page.isDisabled("#viewerVisibility")).toBe(true);
    await page.click("#viewerVisibility", { force: true });
    await settle(page, "set_image_preview_state", { result: { ok: true, name: covered, previewState: "covered" } });
    await expect.poll(() => toast(page)).toBe("Preview covered");
    expect((await calls(page, "set_image_preview_state")).map((c) => c.args)).toEqual([{ request: { name: OUTPUT_NAME, previewState: "covered" } }]);
    expect(await viewer(page)).toMatchObject({ shown: true });
    expect(await text(page, "#viewerVisibility")).toBe("Show");
    expect(await page.getAttribute("#viewerVisibility", "title")).toBe("Show this image preview");
  });

  it("reports a move the engine did not confirm", async () => {
    const page = await open({
      handlers: handlers(COMPLETE, { get_active_image: { result: PNG }, set_image_preview_state: { result: { ok: true, name: OUTPUT_NAME, previewState: "covered" } } }),
      storage: visible,
    });
    await expect.poll(() => viewer(page)).toMatchObject({ shown: true });
    await page.click("#viewerVisibility");
    await expect.poll(() => toast(page)).toBe("Preview state not changed: Error: AI Qor Studio did not confirm the requested folder move");
  });

  it("deletes the shown image after the confirmation and clears the viewer", async () => {
    const page = await open({ handlers: handlers(COMPLETE, { get_active_image: { result: PNG } }), storage: visible });
    await expect.poll(() => viewer(page)).toMatchObject({ shown: true });
    const asked: string[] = [];
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.accept();
    });
    await page.click("#viewerDelete");
    await expect.poll(() => toast(page)).toBe("Image permanently deleted");
    expect(asked).toEqual(["Permanently delete run-1.png? This cannot be undone."]);
    expect((await calls(page, "delete_image")).map((c) => c.args)).toEqual([{ request: { name: OUTPUT_NAME } }]);
    expect(await viewer(page)).toMatchObject({ shown: false });
  });

  it("clears a live preview when its run is cancelled", async () => {
    const previewing = { ...RUNNING, previewReady: true, previewStamp: 3 };
    const page = await open({ handlers: handlers(previewing, { get_active_image: { result: PNG } }), storage: visible });
    await expect.poll(() => viewer(page)).toEqual({ shown: true, alt: "Generation preview" });
    expect(await page.isHidden("#viewerVisibility")).toBe(true);
    await setAnswer(page, "get_generation_status", { result: { ...IDLE, status: "cancelled" } });
    await page.clock.runFor(1_000);
    await expect.poll(() => viewer(page)).toMatchObject({ shown: false });
    expect(await text(page, "#runStatusDetail")).toBe("Previous run was cancelled");
    expect(await page.evaluate(() => localStorage.getItem("qor-create-viewer-cleared"))).toBeNull();
  });

  it("leaves a thumbnail empty when Visual Privacy turns on while it loads", async () => {
    // The batch still has a queued item, so its finished tile stays with the saved image.
    const waiting = queueItem({ queueItemId: "q2", runId: "r2", model: "gradient", status: "queued", completed: 0, total: 1, batchNumber: 1 });
    const status = { ...COMPLETE, queueItems: [...COMPLETE.queueItems, waiting] };
    const page = await open({ handlers: handlers(status, { get_active_image: { error: "gone" }, get_recent_image: { hold: true } }), storage: visible });
    await expect.poll(async () => (await calls(page, "get_recent_image")).length).toBe(1);
    await page.click("#privacyButton");
    await settle(page, "get_recent_image", { result: PNG });
    await page.clock.runFor(100);
    const thumb = () => page.evaluate(() => document.querySelector(".queue-thumb img")?.getAttribute("src") ?? null);
    expect(await thumb()).toBeNull();
    // Visible again: the picture comes from the cache, without a second call.
    await page.click("#privacyButton");
    await expect.poll(thumb).toBe(PNG);
    expect(await calls(page, "get_recent_image")).toHaveLength(1);
  });
});
