// The Archive in headless Chromium against a scripted bridge and a fake clock: the stored view,
// Recent Work, the media viewer with its details, the model families and folders, run cards,
// and the preview-state change from a card.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { archiveFolder, galleryImage, mediaHistory, run, runModel, runsDoc, statusDoc } from "../records";
import { handlers, historyImage, image, MARKUP_PROMPT, NAMES, PNG, stamp, twoRuns, VISIBLE } from "./archive-fixtures";
import { calls, setAnswer, settle } from "./mock-bridge";
import { answerDialogs, focusedKey, shownToast, textOf, textsOf } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

async function openArchive(page: Page) {
  await expect.poll(() => textOf(page, "#reviewCount")).not.toBe("All Filed");
  await page.click("[data-view='archive']");
}

const cardNames = (page: Page) => textsOf(page, "#archiveGrid .card-title");

describe("the stored view", () => {
  it.each([
    [{ "qor-archive-section": "recent", "qor-archive-mode": "model" }, "Recent Work", "all"],
    [{ "qor-archive-mode": "model" }, "By Model", "model"],
    [{ "qor-archive-section": "pinned" }, "Pinned", "pinned"],
    [{ "qor-archive-section": "bogus", "qor-archive-mode": "run" }, "Recent Work", "all"],
  ])("%j opens %s", async (storage, heading, mode) => {
    const page = await open({ handlers: handlers(), storage });
    expect(await textOf(page, "#archiveSectionTitle")).toBe(heading);
    expect(await page.getAttribute(`[data-archive-mode='${mode}']`, "aria-pressed")).toBe("true");
    expect(await page.evaluate(() => localStorage.getItem("qor-archive-section"))).toBe(mode);
    expect(await page.evaluate(() => document.getElementById("clearReviewedRuns")!.hidden)).toBe(mode !== "pinned");
  });
});

describe("Recent Work", () => {
  it("lists an image that two runs hold once, newest first, never a video, and searches names and runs", async () => {
    const page = await open({ handlers: handlers(), storage: VISIBLE });
    await openArchive(page);
    await expect.poll(() => cardNames(page)).toEqual(["newest.png", "shared.png", "first.png"]);
    expect(await textOf(page, "#archiveSummary")).toBe("3 saved images, newest first.");
    expect(await page.getAttribute("#archiveSearch", "placeholder")).toBe("Search saved image names");
    expect(await page.getAttribute("#archiveGrid .image-card button[aria-label^='Permanently']", "aria-label")).toBe("Permanently delete newest.png");
    expect(await page.getAttribute("#archiveGrid .card-visibility", "title")).toBe("Hide newest.png");

    // The shared image belongs to the run that listed it first, whose prompt has no pier.
    await page.fill("#archiveSearch", "PIER");
    expect(await cardNames(page)).toEqual(["newest.png"]);
    await page.fill("#archiveSearch", "first");
    expect(await cardNames(page)).toEqual(["first.png"]);
    expect(await textOf(page, "#archiveSummary")).toBe("1 saved image, newest first.");
    await page.fill("#archiveSearch", "nothing like it");
    expect(await textOf(page, "#archiveGrid")).toBe("No saved images match that search.");
  });

  it("asks before a covered image and stays closed when declined", async () => {
    const runs = runsDoc(run({ runId: "r1", models: [runModel({ modelId: "gradient", images: [image(NAMES.covered, 1)] })] }));
    const page = await open({ handlers: handlers(runs), storage: VISIBLE });
    await openArchive(page);
    const asked = answerDialogs(page, false);
    await page.click("#archiveGrid [aria-label='Covered image. Preview hidden. Open full size.']");
    expect(asked).toEqual(["This media preview is covered. Show it now?"]);
    expect(await page.isHidden("#archiveViewer")).toBe(true);
    expect(await page.getAttribute("#archiveGrid .card-visibility", "class")).toContain("to-revealed");
  });

  it("opens the media viewer with the embedded details as text, steps round and gives focus back on Escape", async () => {
    const page = await open({ handlers: handlers(), storage: VISIBLE });
    await openArchive(page);
    await page.click(`#archiveGrid [aria-label='Open newest.png']`);
    await expect.poll(() => page.getAttribute("#archiveViewerImage", "src")).toBe(PNG);
    expect(await textOf(page, "#archiveViewerTitle")).toBe("newest.png");
    expect(await textOf(page, "#archiveViewerPosition")).toBe("1 of 3");
    await expect.poll(() => textsOf(page, "#archiveViewerDetails .text-block-body")).toEqual([MARKUP_PROMPT, "blur"]);
    await expect.poll(() => textsOf(page, "#archiveViewerDetails dt")).toEqual(expect.arrayContaining(["Model", "Seed", "Resolution", "File Size", "Preview State", "File"]));
    const details = await page.evaluate(() => ({
      injected: document.querySelectorAll("#archiveViewerDetails img, #archiveViewerDetails b").length,
      pwned: (window as unknown as { __pwned?: number }).__pwned ?? null,
      sensitive: [...document.querySelectorAll("#archiveViewerDetails .text-block-body")].every((block) => block.classList.contains("sensitive-text")),
      state: document.querySelector("#archiveViewerDetails .details-state")?.textContent,
    }));
    expect(details).toEqual({ injected: 0, pwned: null, sensitive: true, state: "Embedded" });

    await page.click("#archiveViewerPrevious");
    expect(await textOf(page, "#archiveViewerTitle")).toBe("first.png");
    expect(await textOf(page, "#archiveViewerPosition")).toBe("3 of 3");
    await page.click("#archiveViewerClear");
    expect(await page.isHidden("#archiveViewerImage")).toBe(true);
    expect(await page.isDisabled("#archiveViewerEnhance")).toBe(true);

    await page.keyboard.press("Escape");
    expect(await page.isHidden("#archiveViewer")).toBe(true);
    await expect.poll(() => focusedKey(page)).toBe(`open:${NAMES.newest}`);
  });

  it("opens over the Create view from the viewer's Expand, among the saved images once each and no video", async () => {
    const gallery = [galleryImage({ name: NAMES.newest, stamp: stamp(3), runId: "r2", modelId: "gradient", model: "gradient", status: "complete" })];
    const status = statusDoc({ status: "complete", model: "gradient", batchCompleted: 1, batchCount: 1, batchIndex: 1, outputReady: true, outputStamp: 5, gallery });
    const page = await open({ handlers: handlers(twoRuns(), { get_generation_status: { result: status }, get_active_image: { result: PNG } }), storage: VISIBLE });
    await expect.poll(() => page.isEnabled("#expandViewer")).toBe(true);
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("3 to Review");
    await page.click("#expandViewer");
    expect(await page.isVisible("#archiveViewer")).toBe(true);
    expect(await page.evaluate(() => document.querySelector(".app-view.active")!.id)).toBe("createView");
    expect([await textOf(page, "#archiveViewerTitle"), await textOf(page, "#archiveViewerPosition")]).toEqual(["newest.png", "3 of 3"]);
    await page.click("#archiveViewerClose");
    expect(await page.isHidden("#archiveViewer")).toBe(true);
    await expect.poll(() => focusedKey(page)).toBe("expandViewer");
  });

  it("covers from a card once while the first change is in flight", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { set_image_preview_state: { hold: true } }), storage: VISIBLE });
    await openArchive(page);
    await expect.poll(() => cardNames(page)).toHaveLength(3);
    await page.click("#archiveGrid .card-visibility >> nth=0");
    await page.click("#archiveGrid .card-visibility >> nth=0");
    expect((await calls(page, "set_image_preview_state")).map((c) => c.args)).toEqual([{ request: { name: NAMES.newest, previewState: "covered" } }]);
    await settle(page, "set_image_preview_state", { result: { ok: true, name: "gradient/2030-01-01/covered/newest.png", previewState: "covered" } });
    await expect.poll(() => shownToast(page)).toBe("Preview covered");
  });
});

const FOLDERS = {
  folders: [
    archiveFolder({ folder: "lantern/2030-01-01", model: "lantern", count: 1, cover: { name: "lantern/2030-01-01/l.png" } }),
    archiveFolder({ folder: "gradient/2030-01-01", model: "gradient", modelName: "Stand-in Gradient", count: 3, coveredCount: 1, concealedCount: 1, cover: { name: NAMES.first } }),
    archiveFolder({ folder: "gradient/clips", model: "gradient", count: 2, mediaType: "video" }),
  ],
};

const HISTORY = mediaHistory({
  folder: "gradient/2030-01-01",
  images: [historyImage(NAMES.first, 1), historyImage(NAMES.shared, 2, { loras: [{ installationId: "ink-1", loraId: "ink-wash" }] })],
  covered: { folder: "gradient/2030-01-01/covered", count: 1 },
  unreviewed: { folder: "gradient/2030-01-01/unreviewed", count: 0 },
});

const byModel = { ...VISIBLE, "qor-archive-section": "model" };

describe("By Model", () => {
  it("folds families by heading, keeping focus, and opens a folder with its covered subfolder", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { get_archive_folders: { result: FOLDERS }, get_archive_history: { result: HISTORY } }), storage: byModel });
    await expect.poll(() => textsOf(page, ".family-label")).toEqual(["SDXL", "Anime"]);
    expect(await textsOf(page, ".family-summary")).toEqual(["1 model · 3 creations", "1 model · 1 creation"]);
    await page.click("[data-view='archive']");
    const heading = ".family-heading >> nth=0";
    // Named by what it shows, so that speech and voice control hear the visible words.
    expect([await page.getAttribute(heading, "aria-expanded"), await page.getAttribute(heading, "aria-label"), await textOf(page, ".family-heading")]).toEqual(["false", null, "SDXL 1 model · 3 creations⌄"]);
    await page.click(heading);
    expect(await page.getAttribute(heading, "aria-expanded")).toBe("true");
    expect(await focusedKey(page)).toBe("family:qor-sdxl-snapdragon");
    expect(await textsOf(page, ".folder-tile small")).toEqual(["Gradient · 3 images · 1 covered"]);

    await page.click(".folder-tile");
    await expect.poll(() => textsOf(page, "#archiveFolderBar > *")).toEqual(["‹ All Model Folders", "Gradient", "2 revealed images", "LoRAAll LoRAsNo LoRAInk Wash"]);
    expect(await textOf(page, "#archiveSectionTitle")).toBe("Model Images");
    expect(await textsOf(page, "#archiveGrid .card-title")).toEqual(["Covered", "first.png", "shared.png"]);
    await page.selectOption("#archiveLoraFilter", "installation:ink-1");
    expect(await textsOf(page, "#archiveGrid .card-title")).toEqual(["Covered", "shared.png"]);
    await page.fill("#archiveSearch", "shared");
    expect(await textsOf(page, "#archiveGrid .card-title")).toEqual(["shared.png"]);
    await page.fill("#archiveSearch", "");
    await page.evaluate(() => {
      document.body.classList.add("privacy-folders");
      document.getElementById("archiveSearch")!.dispatchEvent(new Event("input"));
    });
    expect(await textsOf(page, "#archiveGrid .card-title")).toEqual(["shared.png"]);
  });

  it("drops a folder's history that answers after the user went back", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { get_archive_folders: { result: FOLDERS }, get_archive_history: { hold: true } }), storage: byModel });
    await page.click("[data-view='archive']");
    await page.fill("#archiveSearch", "gradient");
    await page.click(".folder-tile");
    expect(await page.inputValue("#archiveSearch")).toBe("");
    await page.click("text=‹ All Model Folders");
    await settle(page, "get_archive_history", { result: HISTORY });
    await page.clock.runFor(10);
    expect(await page.isHidden("#archiveFolderBar")).toBe(true);
    expect(await textOf(page, "#archiveSectionTitle")).toBe("By Model");
    expect(await textsOf(page, ".family-label")).toEqual(["SDXL", "Anime"]);
  });

  it("shows a failed folder list in place of the grid", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { get_archive_folders: { error: "The engine is busy." } }), storage: byModel });
    await page.click("[data-view='archive']");
    await expect.poll(() => textOf(page, "#archiveGrid")).toBe("Archive unavailable: The engine is busy.");
  });
});

describe("By Run and Pinned", () => {
  it("shows an all-covered run by its first image, steps through it and pins it", async () => {
    const covered = (n: number) => image(`gradient/2030-01-01/covered/c${n}.png`, n);
    const prompt = "a very long prompt about lanterns drifting on a night river";
    const runs = runsDoc(run({ runId: "r9", prompt: `  ${prompt}  `, stamp: stamp(5), modelCount: 2, imageCount: 1, models: [runModel({ modelId: "gradient", images: [covered(1), covered(2)] })] }));
    const page = await open({ handlers: handlers(runs, { set_run_state: { result: { ok: true, runId: "r9", pinned: true } } }), storage: { ...VISIBLE, "qor-archive-section": "run" } });
    await openArchive(page);
    await expect.poll(() => cardNames(page)).toEqual([`${prompt.slice(0, 38)}…`]);
    expect(await textOf(page, ".run-card .card-caption small")).toBe("2 models · 1 creation");
    expect(await page.getAttribute(".run-card .card-media", "aria-label")).toBe("Covered image. Preview hidden. Open full size.");
    expect(await textOf(page, ".run-position")).toBe("1 / 2");
    await page.click("[aria-label='Next image in run']");
    expect(await textOf(page, ".run-position")).toBe("2 / 2");
    await page.click("[aria-label='Next image in run']");
    expect(await textOf(page, ".run-position")).toBe("1 / 2");

    await page.click(".pin-button");
    await expect.poll(async () => (await calls(page, "set_run_state")).map((c) => c.args)).toEqual([{ request: { runId: "r9", pinned: true } }]);
    await setAnswer(page, "set_run_state", { error: "The run no longer exists." });
    await page.click(".pin-button");
    await expect.poll(() => shownToast(page)).toBe("Could not update run: The run no longer exists.");

    await page.click("[data-archive-mode='pinned']");
    expect(await textOf(page, "#archiveGrid")).toBe("No saved runs in this view.");
  });

  it("clears reviewed runs after the confirmation", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { clear_reviewed_runs: { error: "Storage is offline." } }), storage: { ...VISIBLE, "qor-archive-section": "pinned" } });
    await openArchive(page);
    const asked = answerDialogs(page, true);
    await page.click("#clearReviewedRuns");
    await expect.poll(() => shownToast(page)).toBe("Could not clear reviewed runs: Storage is offline.");
    expect(asked).toEqual(["Clear all unpinned reviewed runs from the Archive view? Image files remain on storage."]);
  });
});
