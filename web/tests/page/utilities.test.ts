// Utilities in headless Chromium against a scripted bridge and a fake clock: the tool menu and
// settings, a run from submission to its published result, the mask editor with the keyboard,
// a tool change during a mask upload, a source the engine still owns, the mask kept for a retry,
// and the Archive picker.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { handlers as archiveHandlers, MODELS as IMAGE_MODELS, NAMES, PNG, twoRuns, VISIBLE } from "./archive-fixtures";
import type { GenerationStatus, ModelRecord } from "../../src/generated/commands";
import { galleryImage, models, outcome, queueItem, statusDoc } from "../records";
import { DEFAULT_ANSWERS } from "./default-answers";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { focusedKey, shownToast, textOf, textsOf } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const TOOLS: Record<string, ModelRecord> = models({
  upscale: {
    displayName: "Upscale",
    kind: "utility",
    available: true,
    requiresPrompt: false,
    description: "Enlarge an image.",
    fields: { scale: { type: "number", label: "scale_factor", min: 1, max: 4 }, mode: { type: "select", label: "mode", values: ["fast", "best_quality"], default: "fast" } },
  },
  inpaint: { displayName: "Inpaint", kind: "utility", available: true, requiresMask: true, requiresPrompt: true, utility: { operation: "inpaint" } },
  face: { displayName: "Face Fix", kind: "utility", available: false, requiresPrompt: false, utility: { operation: "face-restore" } },
});

const upload = (token: string) => ({ ok: true, token, mediaType: "image/png", bytes: 4 });

function setup(more: Handlers = {}): { handlers: Handlers; storage: Record<string, string> } {
  return {
    handlers: archiveHandlers(twoRuns(), {
      get_models: { result: { models: { ...IMAGE_MODELS, ...TOOLS } } },
      pick_and_upload_image: { result: upload("src-1") },
      use_library_image: { result: upload("lib-1") },
      get_uploaded_image: { result: PNG },
      upload_clipboard_image: { result: upload("mask-1") },
      start_generation: { result: { ...DEFAULT_ANSWERS.start_generation, runId: "run-9", runIds: ["run-9"] } },
      ...more,
    }),
    storage: VISIBLE,
  };
}

const runButton = (page: Page) =>
  page.evaluate(() => {
    const run = document.getElementById("utilityRun") as HTMLButtonElement;
    return run.disabled ? run.title : "enabled";
  });

async function chooseTool(page: Page, name: string): Promise<void> {
  await page.click("[data-view='utilities']");
  await page.click(`#utilitiesMenu >> text=${name}`);
}

async function browse(page: Page): Promise<void> {
  await page.click("#utilityBrowse");
  await expect.poll(() => textOf(page, "#utilityStatus")).toBe("Source ready. The original will not be changed.");
}

/** The next status poll answers with this document. */
async function statusBecomes(page: Page, doc: GenerationStatus): Promise<void> {
  await setAnswer(page, "get_generation_status", { result: doc });
  await page.clock.runFor(1_100);
}

describe("Utilities", () => {
  it("lists the tools, builds the settings, runs the tool and shows its published result", async () => {
    const page = await open(setup());
    await expect.poll(() => textOf(page, "#utilitiesShortcutDetail")).toBe("2 Ready");
    await page.click("[data-view='utilities']");
    expect(await textsOf(page, "#utilitiesMenu button")).toEqual([
      "Face FixInstalled · Trusted Runtime Needed",
      "InpaintProcess the displayed image",
      "UpscaleEnlarge an image.",
      "Manage ToolsInstall, verify, or remove utility packages",
    ]);
    expect(await page.isDisabled("#utilitiesMenu >> text=Face Fix")).toBe(true);
    await page.click("#utilitiesMenu >> text=Upscale");
    expect(await textOf(page, "#utilityTitle")).toBe("Upscale");
    expect(await textsOf(page, "#utilitySettings label > span")).toEqual(["Scale Factor", "Mode"]);
    expect(await textsOf(page, "#utilitySettings option")).toEqual(["Fast", "Best Quality"]);
    expect(await page.getAttribute("#utilitiesMenu button:has-text('Upscale')", "aria-pressed")).toBe("true");
    expect(await focusedKey(page)).toBe("utilityBrowse");
    expect(await runButton(page)).toBe("Choose a source image.");

    await browse(page);
    expect(await page.getAttribute(".utility-source img", "src")).toBe(PNG);
    expect(await runButton(page)).toBe("Enter utility settings within the shown ranges.");
    await page.fill("#utilitySettings input", "9");
    expect(await runButton(page)).toBe("Enter utility settings within the shown ranges.");
    await page.locator("#utilitySettings input").blur();
    expect(await page.inputValue("#utilitySettings input")).toBe("4");
    await page.fill("#utilitySettings input", "");
    await page.locator("#utilitySettings input").blur();
    expect(await page.inputValue("#utilitySettings input")).toBe("1");
    expect(await runButton(page)).toBe("enabled");

    await page.click("#utilityRun");
    await expect.poll(() => textOf(page, "#utilityStatus")).toBe("Utility is running. Progress is shown here; Cancel is available in the main queue area.");
    expect((await calls(page, "start_generation"))[0]!.args).toEqual({
      request: { scale: 1, mode: "fast", model: "upscale", prompt: "", inputImageToken: "src-1", maskImageToken: "", imageCount: 1, pictureBookMode: false, outputName: "" },
    });
    await statusBecomes(page, statusDoc({ status: "running", queueItems: [queueItem({ runId: "run-9", status: "running", workflow: "utility" })] }));
    expect(await runButton(page)).toBe("Wait for the active queue to finish before running a utility.");
    expect(await page.isVisible("#utilityProgress")).toBe(true);
    await statusBecomes(
      page,
      statusDoc({
        status: "complete",
        gallery: [galleryImage({ name: "upscale/2030/out.png", runId: "run-9", modelId: "upscale", stamp: 5 })],
        terminalOutcomes: [outcome({ runId: "run-9", status: "complete", name: "upscale/2030/out.png" })],
      }),
    );
    await expect.poll(() => textOf(page, "#utilityStatus")).toBe("Complete. The original was retained and the result was filed in Archive.");
    expect(await textOf(page, "#utilityProgressDetail")).toBe("Result published. The original image was retained.");
    expect(await textOf(page, "#utilityProgressPercent")).toBe("100%");
    expect(await page.getAttribute(".utility-result img", "src")).toBe(PNG);
    expect(await runButton(page)).toBe("enabled");
  });

  it("keeps Run Utility off while only erased, and keeps the keyboard brush on the canvas", async () => {
    const page = await open(setup());
    await chooseTool(page, "Inpaint");
    await browse(page);
    expect(await page.isVisible("#utilityMask")).toBe(true);
    await page.fill("#utilitySettings textarea", "a red door");
    await page.click("#utilityErase");
    expect([await textOf(page, "#utilityErase"), await page.getAttribute("#utilityErase", "aria-pressed")]).toEqual(["Paint", "true"]);
    await page.click("#utilityMaskCanvas", { position: { x: 40, y: 40 } });
    expect(await runButton(page)).toBe("Paint at least one edit area before running this utility.");

    await page.focus("#utilityMaskCanvas");
    for (let n = 0; n < 40; n += 1) await page.keyboard.press("ArrowRight");
    for (let n = 0; n < 40; n += 1) await page.keyboard.press("ArrowUp");
    expect(await textOf(page, "#utilityMaskStatus")).toBe("Mask brush at 511, 0. Press Space or Enter to paint.");
    await page.keyboard.press(" ");
    expect(await textOf(page, "#utilityMaskStatus")).toBe("Mask area erased at the keyboard brush position.");
    expect(await runButton(page)).toBe("Paint at least one edit area before running this utility.");
    await page.click("#utilityErase");
    await page.focus("#utilityMaskCanvas");
    await page.keyboard.press("Enter");
    expect(await textOf(page, "#utilityMaskStatus")).toBe("Edit area painted at the keyboard brush position.");
    expect(await runButton(page)).toBe("enabled");
    expect(await page.getAttribute("#utilityMaskCanvas", "aria-describedby")).toBe("utilityMaskHelp");
  });

  it("sends nothing and discards the mask when the tool changes during its upload", async () => {
    const page = await open(setup({ upload_clipboard_image: { hold: true } }));
    await chooseTool(page, "Inpaint");
    await browse(page);
    await page.fill("#utilitySettings textarea", "a red door");
    await page.click("#utilityMaskCanvas", { position: { x: 60, y: 60 } });
    await page.click("#utilityRun");
    expect(await textOf(page, "#utilityStatus")).toBe("Submitting utility job…");
    await page.click("#utilitiesMenu >> text=Upscale");
    await settle(page, "upload_clipboard_image", { result: upload("mask-7") });
    await expect.poll(async () => (await calls(page, "discard_uploaded_image")).map((c) => c.args)).toEqual([{ token: "mask-7" }]);
    expect(await calls(page, "start_generation")).toEqual([]);
    expect(String((await calls(page, "upload_clipboard_image"))[0]!.args.dataUrl)).toMatch(/^data:image\/png;base64,/);
  });

  it("keeps a source the engine still owns, and keeps a mask while its failed run may retry", async () => {
    const page = await open(setup({ discard_uploaded_image: { error: "The upload is still used by a queue item." } }));
    await chooseTool(page, "Inpaint");
    await browse(page);
    await page.click("#utilityClearSource");
    await expect.poll(() => textOf(page, "#utilityStatus")).toBe("Source not cleared: The upload is still used by a queue item.");
    expect(await shownToast(page)).toBe("The source is still owned by a live queue or Style Studio task.");
    expect(await page.isEnabled("#utilityClearSource")).toBe(true);

    await setAnswer(page, "discard_uploaded_image", { result: { ok: true, discarded: true } });
    await statusBecomes(page, statusDoc({ status: "queued", queueItems: [queueItem({ runId: "run-9", status: "queued" })] }));
    await page.fill("#utilitySettings textarea", "a red door");
    await page.click("#utilityMaskCanvas", { position: { x: 60, y: 60 } });
    await page.click("#utilityRun");
    await expect.poll(async () => (await calls(page, "start_generation")).length).toBe(1);
    const failed = statusDoc({
      status: "failed",
      retryAvailable: true,
      request: { model: "inpaint", prompt: "a red door", _runId: "run-9" },
      terminalOutcomes: [outcome({ runId: "run-9", status: "failed", error: "Out of memory." })],
    });
    await statusBecomes(page, failed);
    await expect.poll(() => textOf(page, "#utilityProgressDetail")).toBe("Out of memory.");
    await page.clock.runFor(6_000);
    const maskDiscards = async () => (await calls(page, "discard_uploaded_image")).filter((c) => c.args.token === "mask-1").length;
    expect(await maskDiscards()).toBe(0);
    await statusBecomes(page, { ...failed, retryAvailable: false });
    await expect.poll(maskDiscards).toBe(1);
  });

  it("picks a source from the Archive picker and closes on Escape", async () => {
    const page = await open(setup());
    await chooseTool(page, "Upscale");
    await page.click("#utilityChooseArchive");
    await expect.poll(() => textOf(page, "#utilityPickerSummary")).toBe("3 saved images. Choose one to continue.");
    expect(await textsOf(page, "#utilityPickerGrid .picker-card strong")).toEqual(["newest.png", "shared.png", "first.png"]);
    await page.fill("#utilityPickerSearch", "shared");
    expect(await textsOf(page, "#utilityPickerGrid .picker-card strong")).toEqual(["shared.png"]);
    await page.click("[data-utility-archive-mode='run']");
    expect(await textOf(page, "#utilityPickerGrid")).toBe("No runs match that search.");
    await page.fill("#utilityPickerSearch", "");
    expect(await textsOf(page, "#utilityPickerGrid h4")).toEqual(["a quiet harbour at dawn", "fog over the pier"]);
    await page.keyboard.press("Escape");
    expect(await page.isHidden("#utilityArchivePicker")).toBe(true);
    expect(await focusedKey(page)).toBe("utilityChooseArchive");

    await page.click("#utilityChooseArchive");
    await expect.poll(() => textsOf(page, "#utilityPickerGrid .picker-card strong")).toEqual(["newest.png", "shared.png", "first.png"]);
    await page.click("#utilityPickerGrid >> text=first.png");
    expect(await textOf(page, "#utilityPickerSelection")).toBe("first.png");
    await page.click("#utilityPickerUse");
    await expect.poll(() => textOf(page, "#utilityStatus")).toBe("Archive image ready. The original will not be changed.");
    expect((await calls(page, "use_library_image"))[0]!.args).toEqual({ name: NAMES.first });
    expect(await page.isHidden("#utilityArchivePicker")).toBe(true);
  });
});
