// Review and Compare in headless Chromium against a scripted bridge and a fake clock: the list
// by run, filing that holds across a refused confirmation and a reload, the Compare selection
// and its limits, the automatic selection, and a cover from the Create viewer that the
// selection follows.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { run, runModel, runsDoc } from "../records";
import { handlers, image, MARKUP_PROMPT, METADATA, NAMES, PNG, stamp, twoRuns, VISIBLE } from "./archive-fixtures";
import { calls, setAnswer, settle } from "./mock-bridge";
import { focusedKey, shownToast, textOf, textsOf } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const card = (name: string) => `.review-card[data-name='${name}']`;
const quickAction = (page: Page) => textsOf(page, "#openCompare > *");

describe("Review", () => {
  it("lists an image two runs hold once, under the run that held it first, newest run first", async () => {
    const page = await open({ handlers: handlers(), storage: VISIBLE });
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("3 to Review");
    expect(await textsOf(page, ".review-group-title")).toEqual(["Run 2 of 3", "Run"]);
    expect(await textsOf(page, ".review-group-head small")).toEqual(["1 to Review", "2 to Review"]);
    expect(await page.evaluate(() => [...document.querySelectorAll(".review-card")].map((c) => (c as HTMLElement).dataset.name))).toEqual([NAMES.newest, NAMES.shared, NAMES.first]);
    expect(await textsOf(page, `${card(NAMES.shared)} .review-text > *`)).toEqual(["Gradient", "shared.png"]);
    const buttons = await page.evaluate(
      (selector) => [...document.querySelectorAll(`${selector} button`)].map((b) => `${b.textContent}|${b.getAttribute("title") ?? ""}|${b.getAttribute("aria-label") ?? ""}`),
      card(NAMES.shared),
    );
    expect(buttons).toEqual([
      "||Open shared.png",
      "|Permanently delete this image|Permanently delete this image",
      "Hide|Hide this image preview|",
      "File|Remove from Review and keep the image in Archive|",
      "Compare|Add this image to comparison|",
    ]);
  });

  it("files an image at once, keeps it out when the engine refuses and after a reload, and forgets the key once confirmed", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { set_image_reviewed: { error: "The engine is offline." } }), storage: VISIBLE });
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("3 to Review");
    await page.click(`${card(NAMES.shared)} >> text=File`);
    await expect.poll(() => shownToast(page)).toBe("Filed in Archive");
    expect(await page.getAttribute("#toast", "class")).not.toContain("error");
    expect(await textOf(page, "#reviewCount")).toBe("2 to Review");
    expect(await page.locator(card(NAMES.shared)).count()).toBe(0);
    expect((await calls(page, "set_image_reviewed")).map((c) => c.args)).toEqual([{ request: { name: NAMES.shared, reviewed: true } }]);
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("qor-filed-review-images") ?? "null"));
    expect(await stored()).toEqual([`stamp:${stamp(2)}`]);

    await page.reload();
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("2 to Review");
    expect(await page.locator(card(NAMES.shared)).count()).toBe(0);

    await setAnswer(page, "set_image_reviewed", { result: { ok: true, name: NAMES.first, reviewed: true } });
    await page.click(`${card(NAMES.first)} >> text=File`);
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("1 to Review");
    expect(await stored()).toEqual([`stamp:${stamp(2)}`]);
  });
});

const five = runsDoc(
  run({ runId: "r1", prompt: "five", stamp: stamp(9), models: [runModel({ modelId: "gradient", images: [1, 2, 3, 4, 5].map((n) => image(`gradient/2030-01-01/f${n}.png`, n)) })] }),
);
const fiveName = (n: number) => `gradient/2030-01-01/f${n}.png`;

describe("Compare", () => {
  it("refuses a fifth image, closes on Escape with focus back, and closes when one of two is removed", async () => {
    const page = await open({ handlers: handlers(five), storage: VISIBLE });
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("5 to Review");
    expect(await quickAction(page)).toEqual(["Compare", "Select 2–4 images in Review"]);
    for (const n of [1, 2, 3, 4]) await page.click(`${card(fiveName(n))} .compare-toggle`);
    expect(await quickAction(page)).toEqual(["Compare (4)", "4 selected · choose 0 more"]);
    await page.click(`${card(fiveName(5))} .compare-toggle`);
    expect(await shownToast(page)).toBe("Compare supports up to four images");
    expect(await page.getAttribute(`${card(fiveName(5))} .compare-toggle`, "aria-pressed")).toBe("false");
    expect(await textOf(page, `${card(fiveName(1))} .compare-toggle`)).toBe("Selected");
    expect(await page.getAttribute(`${card(fiveName(1))} .compare-toggle`, "title")).toBe("Remove this image from comparison");
    await page.click(`${card(fiveName(3))} .compare-toggle`);
    await page.click(`${card(fiveName(4))} .compare-toggle`);
    expect(await quickAction(page)).toEqual(["Compare (2)", "2 selected · choose 0 more"]);

    await page.focus("#openCompare");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.isVisible("#imageCompareViewer")).toBe(true);
    expect(await textOf(page, "#compareStatus")).toBe("2 selected · use Review to change the selection");
    await expect.poll(() => page.evaluate(() => [...document.querySelectorAll(".compare-frame img")].map((i) => i.getAttribute("src")))).toEqual([PNG, PNG]);
    expect(await textsOf(page, ".compare-card .compare-name")).toEqual(["f1.png", "f2.png"]);
    expect(await textsOf(page, ".compare-card .text-block-body")).toEqual([MARKUP_PROMPT, "blur", MARKUP_PROMPT, "blur"]);
    expect(await page.locator(".compare-details img, .compare-details b").count()).toBe(0);
    await page.keyboard.press("Escape");
    expect(await page.isHidden("#imageCompareViewer")).toBe(true);
    await expect.poll(() => focusedKey(page)).toBe("openCompare");

    await page.click("#openCompare");
    await page.click(".compare-card >> nth=0 >> text=Remove");
    expect(await page.isHidden("#imageCompareViewer")).toBe(true);
    expect(await shownToast(page)).toBe("Select one more image to compare");
    expect(await quickAction(page)).toEqual(["Compare (1)", "1 selected · choose 1 more"]);
  });

  it("chooses the first run with two complete images when fewer are chosen, and waits for visuals", async () => {
    const page = await open({ handlers: handlers(twoRuns(), { get_image_metadata: { error: "Metadata is unavailable." } }) });
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("3 to Review");
    await page.click("#openCompare");
    await expect.poll(() => shownToast(page)).toBe("Select at least two images using Compare in Review");

    await setAnswer(page, "get_image_metadata", { result: METADATA });
    await page.click("#openCompare");
    await expect.poll(() => shownToast(page)).toBe("Turn off Visual Privacy to compare images");
    expect(await quickAction(page)).toEqual(["Compare (2)", "2 selected · choose 0 more"]);
    expect(await page.isHidden("#imageCompareViewer")).toBe(true);

    await page.click("#privacyButton");
    await page.click("#openCompare");
    await expect.poll(() => textsOf(page, ".compare-card .compare-name")).toEqual(["first.png", "shared.png"]);
    await page.click("#comparePrivacyButton");
    expect(await page.evaluate(() => [...document.querySelectorAll(".compare-frame img")].every((i) => !i.getAttribute("src")))).toBe(true);
    await page.click("#comparePrivacyButton");
    await expect.poll(() => page.evaluate(() => [...document.querySelectorAll(".compare-frame img")].map((i) => i.getAttribute("src")))).toEqual([PNG, PNG]);
  });

  it("keeps an image covered from the Create viewer on screen under its new name and in the selection", async () => {
    const covered = "gradient/2030-01-01/covered/newest.png";
    const page = await open({ handlers: handlers(twoRuns(), { set_image_preview_state: { hold: true } }), storage: VISIBLE });
    await expect.poll(() => textOf(page, "#reviewCount")).toBe("3 to Review");
    await page.click(`${card(NAMES.newest)} .compare-toggle`);
    await page.click(`${card(NAMES.newest)} .review-preview`);
    const viewer = () => page.evaluate(() => ({ src: document.getElementById("createImage")!.getAttribute("src"), alt: (document.getElementById("createImage") as HTMLImageElement).alt }));
    await expect.poll(viewer).toEqual({ src: PNG, alt: "Gradient" });
    await expect.poll(() => textsOf(page, "#createMetadata .text-block-body")).toEqual([MARKUP_PROMPT, "blur"]);
    expect(await page.locator("#createMetadata img, #createMetadata b").count()).toBe(0);

    await page.click("#viewerVisibility");
    await page.click("#viewerVisibility", { force: true });
    expect(await page.isDisabled(`${card(NAMES.newest)} >> text=File`)).toBe(true);
    const renamed = twoRuns();
    renamed.runs[1]!.models[0]!.images[1]!.name = covered;
    await setAnswer(page, "get_runs", { result: renamed });
    await settle(page, "set_image_preview_state", { result: { ok: true, name: covered, previewState: "covered" } });
    await expect.poll(() => shownToast(page)).toBe("Preview covered");
    expect(await calls(page, "set_image_preview_state")).toHaveLength(1);
    expect(await viewer()).toEqual({ src: PNG, alt: "Gradient" });
    expect(await textOf(page, "#viewerVisibility")).toBe("Show");
    expect(await quickAction(page)).toEqual(["Compare (1)", "1 selected · choose 1 more"]);
    await expect.poll(() => textOf(page, `${card(covered)} .compare-toggle`)).toBe("Selected");
    expect(await page.getAttribute(`${card(covered)} .review-preview`, "aria-label")).toBe("Covered image. Preview hidden. Open full size.");
    expect(await page.isDisabled(`${card(covered)} >> text=File`)).toBe(false);
  });
});
