// The front-end frame in headless Chromium, against a scripted bridge and a fake clock.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { calls, emit, emitAny, setAnswer } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();

/** What the user sees of the frame's shared state. */
function snapshot(page: Page) {
  return page.evaluate(() => {
    const $ = (selector: string) => document.querySelector(selector) as HTMLElement;
    const toast = $("#toast");
    const label = $("#textSize").closest("label")!;
    return {
      body: document.body.className,
      privacy: [
        $("#privacyButton").getAttribute("aria-pressed"),
        $("#privacyButton").classList.contains("active"),
        $("#privacyButton .privacy-glyph").textContent,
        $("#privacyButton .privacy-title").textContent,
        $("#privacyButton .privacy-detail").textContent,
      ],
      privacySwitch: ($("#visualPrivacySwitch") as HTMLInputElement).checked,
      compare: [$("#comparePrivacyButton").textContent, $("#comparePrivacyButton").getAttribute("aria-pressed")],
      size: [($("#textSize") as HTMLSelectElement).value, label.getAttribute("data-scale"), label.title],
      zoom: document.documentElement.style.zoom,
      theme: $("#themeToggle").textContent!.trim(),
      toast: toast.classList.contains("show") ? `${toast.classList.contains("error") ? "error: " : ""}${toast.textContent}` : null,
      stored: Object.fromEntries(Object.entries(localStorage).filter(([key]) => key.startsWith("qor"))),
    };
  });
}

const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    return element ? element.id || element.getAttribute("aria-label") || element.tagName : null;
  });

const size = (percent: number) => `Text size: ${percent}%. Keyboard shortcuts: Ctrl+Plus, Ctrl+Minus, or Ctrl+0.`;

describe("start-up from the stored choices", () => {
  it("takes an unknown text size as 100% and starts with media hidden, telling the native side", async () => {
    const page = await open({ storage: { "qor-ui-zoom": "1.3" } });
    const seen = await snapshot(page);
    expect(seen).toMatchObject({
      body: "privacy-mode",
      privacy: ["true", true, "⊘", "Visuals Hidden", "Runs continue safely"],
      privacySwitch: true,
      compare: ["Show Images", "true"],
      size: ["1", "1", size(100)],
      zoom: "",
      theme: "☼Light",
      toast: null,
      // The start-up size is not written back; privacy is stored as applied.
      stored: { "qor-ui-zoom": "1.3", "qor-visual-privacy": "true" },
    });
    // The start-up's native changes; the loops' reads (models, status, storage) are their own tests'.
    const changes = (await calls(page)).filter((call) => !call.command.startsWith("get_"));
    expect(changes).toEqual([
      { command: "set_ui_zoom", args: { scale: 1 } },
      { command: "set_visual_privacy", args: { enabled: true } },
    ]);
    expect(await page.evaluate(() => (window as unknown as { __mock: { listening: string[] } }).__mock.listening)).toEqual([
      "close-blocked",
      "visual-privacy-changed",
    ]);
  });

  it("applies stored size, theme, visible media and hidden sensitive text", async () => {
    const page = await open({
      storage: { "qor-ui-zoom": "1.25", "qor-theme": "light", "qor-visual-privacy": "false", "qor-hide-sensitive-text": "true" },
    });
    const seen = await snapshot(page);
    expect(seen.body.split(" ").sort()).toEqual(["light", "privacy-text"]);
    expect(seen).toMatchObject({
      privacy: ["false", false, "◉", "Visual Privacy", "Media Visible"],
      privacySwitch: false,
      compare: ["Hide Images", "false"],
      size: ["1.25", "1.25", size(125)],
      zoom: "",
      theme: "☾Dark",
      toast: null,
    });
    expect(await page.locator("#hideSensitiveTextSwitch").isChecked()).toBe(true);
    expect(await calls(page, "set_visual_privacy")).toEqual([{ command: "set_visual_privacy", args: { enabled: false } }]);
  });

  it("without the bridge zooms by style and keeps privacy to the page", async () => {
    const page = await open({ noBridge: true, storage: { "qor-ui-zoom": "1.5" } });
    expect(await snapshot(page)).toMatchObject({ body: "privacy-mode", size: ["1.5", "1.5", size(150)], zoom: "1.5" });
    await page.click("#privacyButton");
    expect(await snapshot(page)).toMatchObject({ body: "", toast: "Media is visible again", stored: { "qor-visual-privacy": "false" } });
    await page.keyboard.press("Control+0");
    expect((await snapshot(page)).zoom).toBe("");
  });
});

describe("Visual Privacy", () => {
  it("flips back when the native side refuses, with an error toast for 6 seconds", async () => {
    const page = await open({ storage: { "qor-visual-privacy": "false" } });
    await setAnswer(page, "set_visual_privacy", { error: "Could not synchronize Visual Privacy: no window" });
    await page.click("#privacyButton");
    await expect.poll(() => snapshot(page)).toMatchObject({
      body: "",
      privacy: ["false", false, "◉", "Visual Privacy", "Media Visible"],
      privacySwitch: false,
      toast: "error: Visual Privacy was not synchronized: Could not synchronize Visual Privacy: no window",
      stored: { "qor-visual-privacy": "false" },
    });
    // Only the user's change went to the native side; the roll-back is not sent again.
    expect(await calls(page, "set_visual_privacy")).toHaveLength(2);
    await page.clock.runFor(5_999);
    expect((await snapshot(page)).toast).not.toBeNull();
    await page.clock.runFor(1);
    expect((await snapshot(page)).toast).toBeNull();
  });

  it("toggles from the button, the settings switch and Ctrl+Shift+P, announcing each change", async () => {
    const page = await open();
    await page.click("#privacyButton");
    expect(await snapshot(page)).toMatchObject({ body: "", toast: "Media is visible again" });
    await page.locator("#promptInput").focus();
    await page.keyboard.press("Control+Shift+P");
    expect(await snapshot(page)).toMatchObject({ body: "privacy-mode", toast: "All media previews and thumbnails are hidden" });
    expect(await page.inputValue("#promptInput")).toBe("");
    await page.keyboard.press("Control+p");
    expect((await snapshot(page)).body).toBe("privacy-mode");

    await page.click("#driveButton");
    await page.click("[data-settings-tab='privacy']");
    await page.click("label:has(#visualPrivacySwitch)");
    expect(await snapshot(page)).toMatchObject({ body: "", privacySwitch: false, privacy: ["false", false, "◉", "Visual Privacy", "Media Visible"] });
    expect((await calls(page, "set_visual_privacy")).map((c) => c.args.enabled)).toEqual([true, false, true, false]);
  });

  it("follows the native event quietly and never echoes it back", async () => {
    const page = await open();
    await emit(page, "visual-privacy-changed", { schemaVersion: 1, enabled: false });
    expect(await snapshot(page)).toMatchObject({ body: "", toast: null, stored: { "qor-visual-privacy": "false" } });
    // A payload that breaks its record by leaving `enabled` out fails safe: media are hidden.
    await emitAny(page, "visual-privacy-changed", { schemaVersion: 1 });
    expect(await snapshot(page)).toMatchObject({ body: "privacy-mode", toast: null });
    expect(await calls(page, "set_visual_privacy")).toHaveLength(1);
  });

  it("shields on a real loss of focus only while the switch is on, without a toast", async () => {
    const page = await open({ storage: { "qor-visual-privacy": "false" } });
    const blur = () => page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await blur();
    expect((await snapshot(page)).body).toBe("");
    await page.click("#driveButton");
    await page.click("[data-settings-tab='privacy']");
    await page.click("label:has(#focusShieldSwitch)");
    await page.clock.runFor(1_000);
    await blur();
    expect(await snapshot(page)).toMatchObject({ body: "privacy-mode", toast: null });
    expect((await calls(page, "set_visual_privacy")).map((c) => c.args.enabled)).toEqual([false, true]);
  });

  it("Hide Other Sensitive Text sets its class and is stored", async () => {
    const page = await open();
    await page.click("#driveButton");
    await page.click("[data-settings-tab='privacy']");
    await page.click("label:has(#hideSensitiveTextSwitch)");
    const seen = await snapshot(page);
    expect(seen.body).toBe("privacy-mode privacy-text");
    expect(seen.stored["qor-hide-sensitive-text"]).toBe("true");
  });
});

describe("toasts and native events", () => {
  it("shows only the newest toast, for its full time", async () => {
    const page = await open({ storage: { "qor-visual-privacy": "false" } });
    await emit(page, "close-blocked", "A model install or removal is still finishing.");
    expect((await snapshot(page)).toast).toBe("A model install or removal is still finishing.");
    await page.clock.runFor(2_000);
    await emit(page, "close-blocked", "");
    await page.clock.runFor(2_199);
    expect((await snapshot(page)).toast).toBe("An operation is still finishing.");
    await page.clock.runFor(1);
    expect((await snapshot(page)).toast).toBeNull();
  });
});

describe("text size", () => {
  it("steps with Ctrl and +, -, 0, holds at 200% and zooms by style when the native side refuses", async () => {
    const page = await open({ storage: { "qor-ui-zoom": "1.75" } });
    await page.keyboard.press("Control+=");
    await page.keyboard.press("Control+Shift+=");
    expect(await snapshot(page)).toMatchObject({ size: ["2", "2", size(200)], zoom: "", stored: { "qor-ui-zoom": "2" } });
    await page.keyboard.press("Control+0");
    await setAnswer(page, "set_ui_zoom", { error: "Could not change text size: no view" });
    await page.keyboard.press("Control+-");
    await expect.poll(async () => (await snapshot(page)).zoom).toBe("0.9");
    await setAnswer(page, "set_ui_zoom", { result: null });
    await page.selectOption("#textSize", "1.1");
    await expect.poll(async () => (await snapshot(page)).zoom).toBe("");
    expect((await snapshot(page)).stored["qor-ui-zoom"]).toBe("1.1");
    expect((await calls(page, "set_ui_zoom")).map((c) => c.args.scale)).toEqual([1.75, 2, 2, 1, 0.9, 1.1]);
  });
});

describe("modal focus manager and Escape", () => {
  // An opener of the Model Manager that goes around its own opening steps (only the modal focus
  // manager acts on it).
  async function wireOpener(page: Page) {
    await page.evaluate(() => {
      document.querySelector("#openCompare")!.addEventListener("click", () => ((document.querySelector("#modelManager") as HTMLElement).hidden = false));
    });
  }
  const unhide = (page: Page, selector: string) => page.evaluate((s) => ((document.querySelector(s) as HTMLElement).hidden = false), selector);
  const inert = (page: Page, ...selectors: string[]) =>
    page.evaluate((list) => list.map((s) => (document.querySelector(s) as HTMLElement).inert), selectors);

  it("closes the topmost modal first and gives focus back where it was", async () => {
    const page = await open();
    await wireOpener(page);
    await page.click("#driveButton");
    await page.click("#openCompare");
    await expect.poll(() => focused(page)).toBe("modelManagerSearch");
    expect(await inert(page, "header.topbar", "main", "#securityPopover", "#toast", "#modelManager")).toEqual([true, true, true, true, false]);

    await unhide(page, "#runtimeManager");
    await expect.poll(() => focused(page)).toBe("runtimeManagerDone");
    expect(await inert(page, "#modelManager")).toEqual([true]);

    await page.keyboard.press("Escape");
    await expect.poll(() => focused(page)).toBe("modelManagerSearch");
    expect(await page.locator("#runtimeManager").isHidden()).toBe(true);
    expect(await page.locator("#modelManager").isHidden()).toBe(false);

    await page.keyboard.press("Escape");
    await expect.poll(() => focused(page)).toBe("openCompare");
    expect(await inert(page, "header.topbar", "main", "#modelManager .dialog-panel")).toEqual([false, false, false]);
    // One thing per press: the settings panel below stays open until the next Escape.
    expect(await page.locator("#securityPopover").getAttribute("class")).toContain("open");
    expect(await inert(page, "#securityPopover")).toEqual([false]);

    await page.keyboard.press("Escape");
    expect(await page.locator("#securityPopover").getAttribute("aria-hidden")).toBe("true");
    expect(await inert(page, "#securityPopover")).toEqual([true]);
    expect(await page.getAttribute("#driveButton", "aria-expanded")).toBe("false");
  });

  it("wraps Tab inside the modal and pulls stray focus back", async () => {
    const page = await open();
    await unhide(page, "#runtimeManager");
    await expect.poll(() => focused(page)).toBe("runtimeManagerDone");
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toBe("chooseRuntimePackage");
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe("runtimeManagerDone");

    await unhide(page, "#modelAdvancedDialog");
    await expect.poll(() => focused(page)).toBe("Close Advanced Settings");
    await page.evaluate(() => (document.querySelector("#runtimeManagerDone") as HTMLElement).focus());
    expect(await focused(page)).toBe("Close Advanced Settings");
  });

  it("lets the page's Escape order close a modal whose close control does nothing yet", async () => {
    const page = await open();
    await page.locator("#openCompare").focus();
    await unhide(page, "#imageCompareViewer");
    await expect.poll(() => focused(page)).toBe("comparePrivacyButton");
    await page.keyboard.press("Escape");
    expect(await page.locator("#imageCompareViewer").isHidden()).toBe(true);
    await expect.poll(() => focused(page)).toBe("openCompare");
  });
});

describe("views and the settings panel", () => {
  it("switches views from the tabs and moves focus to the heading from the other openers", async () => {
    const page = await open();
    await page.click("[data-view='archive']");
    const state = () =>
      page.evaluate(() => ({
        views: [...document.querySelectorAll(".app-view.active")].map((v) => v.id),
        tabs: [...document.querySelectorAll("[data-view]")].map((t) => `${t.getAttribute("data-view")}:${t.classList.contains("active")}:${t.getAttribute("aria-current")}`),
        picker: (document.querySelector("#utilityArchivePicker") as HTMLElement).hidden,
        status: document.querySelector("#utilityStatus")!.textContent,
      }));
    expect(await state()).toMatchObject({
      views: ["archiveView"],
      tabs: ["create:false:null", "archive:true:page", "studio:false:null", "utilities:false:null"],
    });
    await page.click("#archiveView [data-open-view='utilities']");
    await page.clock.runFor(50);
    expect((await state()).views).toEqual(["utilitiesView"]);
    expect(await focused(page)).toBe("utilitiesHeading");
    expect(await page.getAttribute("#utilitiesHeading", "tabindex")).toBe("-1");

    // Leaving Utilities closes its Archive picker.
    await page.evaluate(() => {
      (document.querySelector("#utilityArchivePicker") as HTMLElement).hidden = false;
      document.querySelector("#utilityStatus")!.textContent = "Loading…";
    });
    await page.evaluate(() => (document.querySelector("[data-view='create']") as HTMLElement).click());
    expect(await state()).toMatchObject({ views: ["createView"], picker: true, status: "Choose a utility to begin." });
  });

  it("opens on the storage pill, focuses its close button, swaps tabs and gives focus back on close", async () => {
    const page = await open();
    await page.click("#driveButton");
    await page.clock.runFor(50);
    const panel = () =>
      page.evaluate(() => {
        const p = document.querySelector("#securityPopover") as HTMLElement;
        return {
          open: p.classList.contains("open"),
          hidden: p.getAttribute("aria-hidden"),
          inert: p.inert,
          expanded: document.querySelector("#driveButton")!.getAttribute("aria-expanded"),
          title: document.querySelector("#settingsTitle")!.textContent,
          views: [(document.querySelector("#storageSettingsView") as HTMLElement).hidden, (document.querySelector("#privacySettingsView") as HTMLElement).hidden],
          pressed: [...document.querySelectorAll("[data-settings-tab]")].map((b) => b.getAttribute("aria-pressed")),
        };
      });
    expect(await panel()).toEqual({
      open: true,
      hidden: "false",
      inert: false,
      expanded: "true",
      title: "Created Media Storage",
      views: [false, true],
      pressed: ["true", "false"],
    });
    expect(await focused(page)).toBe("closeSettings");
    await page.click("[data-settings-tab='privacy']");
    expect(await panel()).toMatchObject({ title: "Privacy Settings", views: [true, false], pressed: ["false", "true"] });
    await page.click("#closeSettings");
    expect(await panel()).toMatchObject({ open: false, hidden: "true", inert: true, expanded: "false" });
    expect(await focused(page)).toBe("driveButton");
  });
});

describe("sheets", () => {
  const sheetState = (page: Page) =>
    page.evaluate(() => {
      const mark = (s: string) => {
        const e = document.querySelector(s) as HTMLElement;
        return [e.classList.contains("sheet-open"), e.getAttribute("role"), e.getAttribute("aria-modal"), e.getAttribute("aria-label"), e.inert, e.getAttribute("aria-hidden")];
      };
      const scrim = document.querySelector("#mobileSheetScrim") as HTMLElement;
      return { composer: mark("#composerPanel"), queue: mark("#queuePanel"), scrim: scrim.hidden ? null : scrim.getAttribute("data-modal-scrim-for") };
    });

  it("opens the composer as a modal sheet in the narrow layout and closes it with Escape", async () => {
    const page = await open({}, { width: 800, height: 700 });
    expect(await sheetState(page)).toEqual({
      composer: [false, null, null, "Prompt and models", true, "true"],
      queue: [false, null, null, "Queue and review", true, "true"],
      scrim: null,
    });
    await page.click("#openComposerSheet");
    expect(await sheetState(page)).toEqual({
      composer: [true, "dialog", "true", "Prompt and model settings", false, null],
      queue: [false, null, null, "Queue and review", true, "true"],
      scrim: "composerPanel",
    });
    expect(await focused(page)).toBe("promptInput");
    await expect.poll(() => page.evaluate(() => (document.querySelector("main")!.parentElement!.querySelector("header") as HTMLElement).inert)).toBe(true);
    expect(await page.evaluate(() => (document.querySelector("#mobileSheetScrim") as HTMLElement).inert)).toBe(false);
    await page.keyboard.press("Escape");
    expect((await sheetState(page)).scrim).toBeNull();
    await expect.poll(() => focused(page)).toBe("openComposerSheet");
  });

  it("opens the queue sheet in the middle layout, closes it from the scrim and drops the marks when wide", async () => {
    const page = await open({}, { width: 1000, height: 800 });
    expect((await sheetState(page)).composer).toEqual([false, null, null, "Prompt and models", false, null]);
    await page.click("#openQueueSheet");
    expect(await sheetState(page)).toMatchObject({ queue: [true, "dialog", "true", "Generation queue and review", false, null], scrim: "queuePanel" });
    expect(await page.evaluate(() => document.activeElement?.closest("#queuePanel") !== null)).toBe(true);
    await page.mouse.click(20, 400);
    expect((await sheetState(page)).scrim).toBeNull();
    await page.click("#openQueueSheet");
    await page.setViewportSize({ width: 1400, height: 800 });
    await expect.poll(() => sheetState(page)).toEqual({
      composer: [false, null, null, "Prompt and models", false, null],
      queue: [false, null, null, "Queue and review", false, null],
      scrim: null,
    });
  });
});
