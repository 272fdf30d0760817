import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { browserAndServer } from "./session";

const session = browserAndServer();

type Violation = { directive: string; blocked: string };

/** Opens a page that records every policy violation from before the document starts. */
async function open(context: BrowserContext, path = "/"): Promise<Page> {
  await context.addInitScript(() => {
    const seen: Violation[] = [];
    (window as unknown as { __violations: Violation[] }).__violations = seen;
    document.addEventListener("securitypolicyviolation", (e) =>
      seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI }),
    );
  });
  const page = await context.newPage();
  const response = await page.goto(session.server.origin + path);
  expect(response?.status()).toBe(200);
  await page.waitForLoadState("load");
  return page;
}

const violations = (page: Page) =>
  page.evaluate(() => (window as unknown as { __violations: Violation[] }).__violations);

// Regions in document order.
const REGIONS = [
  "header.topbar",
  "#createView",
  "#archiveView",
  "#studioView",
  "#utilitiesView",
  "#mobileSheetScrim",
  "#utilityArchivePicker",
  "#imageCompareViewer",
  "#securityPopover",
  "#modelManager",
  "#runtimeManager",
  "#storageGate",
  "#assistantDrawer",
  "#modelAdvancedDialog",
  "#toast",
];

const NAMED_INSIDE = [
  "#archiveViewer", "#storageSettingsView", "#privacySettingsView", "#modelInstallComplete",
  "#loraInstallComplete", "#loraConverterDialog", "#createMetadata", "#runStatusTitle",
  "#runStatusDetail", "#driveButton", "#serviceStatus", "#serviceStatusText", "#privacyButton",
  "#textSize", "#modelFilter", "#storagePath", "#modelManagerDone", "#runtimeManagerDone",
  "#modelInstallDone", "#loraInstallDone", "#cancelLoraConversion",
];

describe("page skeleton", () => {
  it("holds every region in order, with its first texts, and loads cleanly under the policy", async () => {
    const context = await session.browser.newContext();
    const page = await open(context, "/archive");
    expect(await page.title()).toBe("AI Qor Studio");
    // The first texts as the page holds them, before the script applies the stored choices.
    const staticContext = await session.browser.newContext({ javaScriptEnabled: false });
    const staticPage = await staticContext.newPage();
    await staticPage.goto(session.server.origin + "/archive");

    const layout = await staticPage.evaluate(
      ([regions, named]) => {
        const found = regions.map((s) => document.querySelector(s));
        const ordered = found.every(
          (el, i) => i === 0 || (el && found[i - 1] && found[i - 1]!.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING),
        );
        const text = (s: string) => document.querySelector(s)?.textContent?.replace(/\s+/g, " ").trim();
        const attr = (s: string, a: string) => document.querySelector(s)?.getAttribute(a);
        return {
          missing: [...regions, ...named].filter((s) => !document.querySelector(s)),
          ordered,
          body: document.body.className,
          views: [...document.querySelectorAll("section.app-view")].map((v) => `${v.id}${v.classList.contains("active") ? "*" : ""}`),
          hidden: ["#mobileSheetScrim", "#utilityArchivePicker", "#imageCompareViewer", "#modelManager", "#runtimeManager", "#storageGate", "#modelAdvancedDialog"].filter((s) => !document.querySelector(s)!.hasAttribute("hidden")),
          closedPanels: ["#securityPopover", "#assistantDrawer"].map((s) => `${attr(s, "aria-hidden")}/${document.querySelector(s)!.hasAttribute("inert")}`),
          tabs: [...document.querySelectorAll("[data-view]")].map((t) => `${t.getAttribute("data-view")}:${t.textContent!.trim().slice(1)}:${t.getAttribute("aria-current") ?? ""}`),
          brand: [attr(".brand", "aria-label"), attr(".brand", "data-open-view"), text(".brand")],
          drive: [attr("#driveButton", "aria-label"), attr("#driveButton", "title"), attr("#driveButton", "aria-expanded"), text("#driveButton")],
          service: [attr("#serviceStatus", "data-tone"), attr("#serviceStatus", "title"), text("#serviceStatusText")],
          privacy: [attr("#privacyButton", "aria-label"), attr("#privacyButton", "title"), attr("#privacyButton", "aria-pressed"), text("#privacyButton")],
          sizes: [...document.querySelectorAll("#textSize option")].map((o) => `${(o as HTMLOptionElement).value}=${o.textContent}`),
          sizeTitle: document.querySelector("#textSize")!.closest("label")!.title,
          theme: [attr(".theme-toggle", "aria-label"), text(".theme-toggle")],
          status: [text("#runStatusTitle"), text("#runStatusDetail")],
          support: [...document.querySelectorAll("[data-support-action]")].map((b) => `${b.getAttribute("data-support-action")}:${b.textContent}`),
          openView: [...document.querySelectorAll("[data-open-view]")].map((b) => b.getAttribute("data-open-view")),
          modals: [...document.querySelectorAll("[aria-modal='true']")].map((d) => d.getAttribute("role")),
          iconLoaded: (document.querySelector(".brand-icon") as HTMLImageElement).naturalWidth > 0,
          background: getComputedStyle(document.body).backgroundColor,
        };
      },
      [REGIONS, NAMED_INSIDE] as const,
    );

    expect(layout.missing).toEqual([]);
    expect(layout.ordered).toBe(true);
    expect(layout.body).toBe("privacy-mode");
    expect(layout.views).toEqual(["createView*", "archiveView", "studioView", "utilitiesView"]);
    expect(layout.hidden).toEqual([]);
    expect(layout.closedPanels).toEqual(["true/true", "true/true"]);
    expect(layout.tabs).toEqual(["create:Create:page", "archive:Archive:", "studio:Style Studio:", "utilities:Utilities:"]);
    expect(layout.brand).toEqual(["AI Qor Studio Velmora home", "create", "AI Qor Studio Velmora"]);
    expect(layout.drive).toEqual([
      "Open storage security and drive management: Created Media, Choose where creations are saved",
      "Storage security and drive management",
      "false",
      "▣ Created Media Choose where creations are saved",
    ]);
    expect(layout.service).toEqual(["warning", "Verifying installed AI runtimes", "Verifying AI Runtimes…"]);
    expect(layout.privacy).toEqual(["Toggle Visual Privacy: Visual Privacy, Media Visible", "Hide every preview and thumbnail", "false", "◉ Visual Privacy Media Visible"]);
    expect(layout.sizes).toEqual(["0.8=80%", "0.9=90%", "1=100% (Default)", "1.1=110%", "1.25=125%", "1.5=150%", "1.75=175%", "2=200%"]);
    expect(layout.sizeTitle).toBe("Adjust text size. Keyboard shortcuts: Ctrl+Plus, Ctrl+Minus, or Ctrl+0.");
    expect(layout.theme).toEqual(["Switch between light and dark mode", "☼Light"]);
    expect(layout.status).toEqual(["Ready", "Nothing is running"]);
    expect(layout.support).toEqual(["open-logs:Open Logs", "copy:Copy Diagnostics", "export:Export Support Bundle"]);
    expect(layout.openView).toEqual(["create", "utilities", "utilities"]);
    expect(new Set(layout.modals)).toEqual(new Set(["dialog", "alertdialog"]));
    expect(layout.iconLoaded).toBe(true);
    expect(layout.background).toBe("rgb(9, 16, 27)");
    expect(await violations(page)).toEqual([]);
    await context.close();
    await staticContext.close();
  });

  it("masks media and private text before any script runs", async () => {
    const context = await session.browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto(session.server.origin + "/");
    const mask = await page.evaluate(() => {
      const style = (s: string) => getComputedStyle(document.querySelector(s)!);
      return {
        body: document.body.className,
        image: style("#createImage").visibility,
        utilityImage: style(".utility-source img").visibility,
        brand: style(".brand-icon").visibility,
        shield: style(".privacy-shield").display,
        art: style(".canvas-art").visibility,
        prompt: [style("#promptInput").filter, style("#promptInput").userSelect],
        log: style("#generationLog").filter,
      };
    });
    expect(mask).toEqual({
      body: "privacy-mode",
      image: "hidden",
      utilityImage: "hidden",
      brand: "visible",
      shield: "grid",
      art: "hidden",
      prompt: ["blur(7px)", "none"],
      log: "blur(7px)",
    });
    await context.close();
  });

  it("refuses an inline script and admits only the built bridge script by its recorded hash", async () => {
    const context = await session.browser.newContext();
    const page = await open(context);
    const ran = await page.evaluate((bridge) => {
      // The bridge defines itself only where the shell's message channel exists.
      const channel = { postMessage: () => Promise.resolve("[true,null]") };
      (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { qor: channel } };
      const run = (text: string) => {
        const script = document.createElement("script");
        script.textContent = text;
        document.body.append(script);
      };
      run("window.__inlineRan = true;");
      run(bridge);
      const w = window as unknown as { __inlineRan?: boolean; __QOR__?: { invoke?: unknown } };
      return { inline: w.__inlineRan ?? false, bridge: typeof w.__QOR__?.invoke };
    }, session.server.bridgeScript);
    expect(ran).toEqual({ inline: false, bridge: "function" });
    await expect.poll(() => violations(page), { timeout: 10_000 }).toEqual([{ directive: "script-src-elem", blocked: "inline" }]);
    await context.close();
  });

  it("refuses images from other addresses and admits data: images", async () => {
    const context = await session.browser.newContext();
    const page = await open(context);
    await page.evaluate(() => {
      for (const src of ["http://127.0.0.2:9/x.png", "data:image/gif;base64,R0lGODlhAQABAAAAACw="]) {
        const img = document.createElement("img");
        img.src = src;
        document.body.append(img);
      }
    });
    await expect.poll(() => violations(page), { timeout: 10_000 }).toEqual([{ directive: "img-src", blocked: "http://127.0.0.2:9/x.png" }]);
    await context.close();
  });
});

describe("layout breakpoints", () => {
  // One page for every width: the layout follows the viewport as it is resized.
  let sharedContext: BrowserContext;
  let shared: Page;
  beforeAll(async () => {
    sharedContext = await session.browser.newContext();
    shared = await open(sharedContext);
  });
  afterAll(() => sharedContext?.close());

  // Width in CSS pixels; the last row is the minimum window (900 x 640) at 200% text size. "bar"
  // names the controls the top bar still holds; the others wait whole in its More menu.
  it.each([
    { width: 1700, height: 900, columns: 3, bar: ["driveButton", "serviceStatus", "privacyButton", "textSizeControl", "themeToggle"], topbar: 80, tabs: "static", queue: "static", composer: "static", archive: 4 },
    { width: 1500, height: 900, columns: 3, bar: ["driveButton", "serviceStatus", "privacyButton"], topbar: 80, tabs: "static", queue: "static", composer: "static", archive: 4 },
    { width: 1200, height: 800, columns: 2, bar: ["driveButton", "privacyButton"], topbar: 80, tabs: "static", queue: "fixed", composer: "static", archive: 4 },
    { width: 1000, height: 800, columns: 2, bar: ["privacyButton"], topbar: 80, tabs: "static", queue: "fixed", composer: "static", archive: 2 },
    { width: 800, height: 700, columns: 1, bar: ["driveButton", "privacyButton"], topbar: 72, tabs: "fixed", queue: "fixed", composer: "fixed", archive: 2 },
    { width: 450, height: 320, columns: 1, bar: ["privacyButton"], topbar: 72, tabs: "fixed", queue: "fixed", composer: "fixed", archive: 2 },
    { width: 400, height: 700, columns: 1, bar: ["privacyButton"], topbar: 72, tabs: "fixed", queue: "fixed", composer: "fixed", archive: 2 },
  ])("at $width x $height", async ({ width, height, ...expected }) => {
    await shared.setViewportSize({ width, height });
    // The bar refits once the new size has been laid out.
    await shared.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const seen = await shared.evaluate(() => {
      const style = (s: string) => getComputedStyle(document.querySelector(s)!);
      const tracks = (s: string) => style(s).gridTemplateColumns.split(" ").length;
      const columns = tracks(".create-workspace");
      // Grid tracks resolve only in a displayed view.
      document.querySelector("#createView")!.classList.remove("active");
      document.querySelector("#archiveView")!.classList.add("active");
      return {
        columns,
        bar: [...document.querySelectorAll(".topbar-actions > [id]")].map((e) => e.id),
        topbar: Math.round(document.querySelector(".topbar")!.getBoundingClientRect().height),
        tabs: style(".view-tabs").position === "fixed" ? "fixed" : "static",
        queue: style("#queuePanel").position === "fixed" ? "fixed" : "static",
        composer: style("#composerPanel").position === "fixed" ? "fixed" : "static",
        archive: tracks(".archive-grid"),
      };
    });
    await shared.evaluate(() => {
      document.querySelector("#archiveView")!.classList.remove("active");
      document.querySelector("#createView")!.classList.add("active");
    });
    expect(seen).toEqual(expected);
  });

  it("switches palette with the light class and fills the window with dialogs when narrow", async () => {
    const context = await session.browser.newContext({ viewport: { width: 700, height: 600 } });
    const page = await open(context);
    const seen = await page.evaluate(() => {
      document.body.classList.add("light");
      document.querySelector("#modelManager")!.removeAttribute("hidden");
      const panel = document.querySelector("#modelManager .dialog-panel")!.getBoundingClientRect();
      return {
        background: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
        panel: [Math.round(panel.width), Math.round(panel.height)],
      };
    });
    expect(seen).toEqual({ background: "rgb(238, 242, 247)", text: "rgb(23, 32, 51)", panel: [700, 600] });
    await context.close();
  });
});
