// Every screen and dialog of the page, in the states a user brings them to, in the dark and the
// light theme and at every text size, checked in headless Chromium against a scripted bridge: no
// axe-core violation of serious or critical impact, and every control that takes the keyboard
// focus shows it. The screens carry content (a run in the queue with its log open, saved images in
// Review and the Archive, model families open, a package under review, healthy runtimes) so that
// the checks see what a user sees.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  archiveFolder,
  conversionTarget,
  galleryImage,
  installedRuntime,
  loraSource,
  mediaHistory,
  modelManifest,
  modelReview,
  models,
  queueItem,
  run,
  runModel,
  runsDoc,
  runtimeInventory,
  runtimeTarget,
  statusDoc,
} from "../records";
import { handlers as archiveHandlers, historyImage, image, METADATA, NAMES, PNG, stamp } from "./archive-fixtures";
import type { Handlers } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();
const axeSource = readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const RUNNING = statusDoc({
  status: "running",
  model: "gradient",
  batchCompleted: 1,
  batchCount: 2,
  batchIndex: 2,
  queueItems: [
    queueItem({ queueItemId: "q1", runId: "r2", model: "gradient", name: "Stand-in Gradient", status: "running", completed: 1, total: 2, steps: 4, startedAt: 1, batchNumber: 1, seed: 7 }),
    queueItem({ queueItemId: "q2", runId: "r2", model: "lantern", name: "Lantern", status: "queued", completed: 0, total: 1, steps: 4, batchNumber: 1, seed: 8 }),
  ],
  gallery: [galleryImage({ name: NAMES.newest, stamp: stamp(3), status: "complete", runId: "r2", modelId: "gradient", model: "gradient" })],
  logs: ["[1/2 · gradient] Starting", ...Array.from({ length: 40 }, (_, i) => `step ${i + 1}/40 elapsed=${(i / 10).toFixed(1)}s`)],
  queuePausable: true,
});

// The six runtimes the application needs, all active: the Runtime Manager reads "Healthy".
const SYSTEM_RUNTIMES = [
  "qor-service-windows-arm64",
  "qor-qnn247-windows-arm64",
  "qor-qnn248-windows-arm64",
  "qor-qnn249-windows-arm64",
  "qor-torch-media-windows-arm64",
  "qor-mediafoundation-windows-arm64",
].map((runtimeId, i) =>
  installedRuntime({
    runtimeId,
    runtimeVersion: "1.0.10",
    active: true,
    supported: true,
    selectedCapabilities: 1,
    provides: [{ id: "qor-service-core", version: "1" }],
    installedBytes: 2 * 1024 ** 3,
    target: runtimeTarget({ os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn" }),
    pythonAbi: "cp312-win_arm64",
    deploymentGrant: String(i + 1).repeat(64),
    manifestSha256: String.fromCharCode(97 + i).repeat(64),
  }),
);

const FOLDERS = {
  folders: [
    archiveFolder({ folder: "gradient/2030-01-01", model: "gradient", modelName: "Stand-in Gradient", count: 3, coveredCount: 1, concealedCount: 1, cover: { name: NAMES.first } }),
    archiveFolder({ folder: "lantern/2030-01-01", model: "lantern", modelName: "Lantern", count: 1, cover: { name: "lantern/2030-01-01/one.png" } }),
  ],
};

const HISTORY = mediaHistory({
  folder: "gradient/2030-01-01",
  images: [historyImage(NAMES.first, 1), historyImage(NAMES.newest, 3)],
  covered: { folder: "gradient/2030-01-01/covered", count: 1 },
});

const FIELDS = {
  steps: { type: "number", label: "Steps", default: 4, min: 1, max: 50, step: 1 },
  seed: { type: "number", label: "Seed", default: 0 },
  sampler: { type: "select", label: "Sampler", values: ["euler_a", "dpm"], default: "euler_a" },
};
const MODELS = models({
  gradient: {
    displayName: "Gradient",
    name: "Stand-in Gradient",
    available: true,
    kind: "image",
    category: "versatile",
    runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" },
    fields: FIELDS,
    packageManaged: true,
    packageReceiptSigned: true,
    packageVersion: "1.0.0",
  },
  lantern: { displayName: "Lantern", available: true, kind: "image", category: "anime", categoryLabel: "Anime", fields: FIELDS },
  ember: { displayName: "Ember", available: true, kind: "image", category: "anime", categoryLabel: "Anime", hidden: true, fields: FIELDS },
});

const MODEL_REVIEW = modelReview({
  reviewToken: "a".repeat(64),
  manifest: modelManifest({
    name: "Harbour XL",
    packageVersion: "1.0.0",
    platform: { os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn", deviceFamilies: [], qnnRuntime: "2.49" },
    publisherKeyId: "ed25519:" + "b".repeat(16),
    license: { file: "LICENSE", name: "Model Licence", sourceUrl: "https://example.com/licence" },
    installedBytes: 3 * 1024 ** 3,
    runtime: { id: "qor-sdxl-snapdragon", version: "1" },
  }),
});

const LORA_SOURCE = loraSource({
  token: "c".repeat(64),
  name: "Ink Wash.safetensors",
  bytes: 12 * 1024 ** 2,
  sha256: "d".repeat(64),
  completePairs: 4,
  targetCount: 4,
  tensorCount: 8,
  ranks: [16],
  dtypes: ["F16"],
  candidateFamily: "zimage-turbo-512",
  candidateCompatible: true,
  candidateTriggers: ["ink wash"],
  triggerSource: "explicit-metadata",
});

function handlers(): Handlers {
  const runs = runsDoc(
    run({ runId: "r1", prompt: "a quiet harbour at dawn", stamp: stamp(1), models: [runModel({ modelId: "gradient", name: "Stand-in Gradient", images: [image(NAMES.first, 1), image(NAMES.shared, 2)] })] }),
    run({ runId: "r2", prompt: "fog over the pier", stamp: stamp(3), pinned: true, models: [runModel({ modelId: "gradient", images: [image(NAMES.shared, 2), image(NAMES.newest, 3)] })] }),
  );
  return archiveHandlers(runs, {
    get_models: { result: { models: MODELS } },
    get_generation_status: { result: RUNNING },
    get_archive_folders: { result: FOLDERS },
    get_archive_history: { result: HISTORY },
    get_active_image: { result: PNG },
    get_runtimes: { result: runtimeInventory({ runtimes: SYSTEM_RUNTIMES, registryGeneration: 4 }) },
    get_image_metadata: { result: METADATA },
    get_style_engines: { result: { assistant: { models: [{ id: "tagger", kind: "tagger", label: "Tagger", available: true, reason: "" }], runtimeReason: "", taggerAvailable: true } } },
    get_style_folders: { result: { folders: [{ folder: "styles", categoryLabel: "Styles", cover: { name: "styles/one.png" }, count: 1 }] } },
    pick_model_bundle: { result: MODEL_REVIEW },
    get_lora_conversion_targets: { result: { targets: [conversionTarget({ modelId: "gradient", name: "Gradient", candidateFamily: "zimage-turbo-512" })] } },
    pick_lora_conversion_source: { result: LORA_SOURCE },
  });
}

interface Finding {
  rule: string;
  impact: string;
  nodes: string[];
}

/** The serious and critical findings of axe-core in the scope (the whole page when none). */
async function serious(page: Page, scope?: readonly string[]): Promise<Finding[]> {
  const loaded = await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe === "object");
  if (!loaded) await page.evaluate(await axeSource);
  return page.evaluate(async (within) => {
    const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe;
    // Every rule, the experimental ones (such as a visible label inside the accessible name) too.
    const context = within ? { include: within.map((selector) => [selector]) } : document;
    const result = await axe.run(context, { rules: { "label-content-name-mismatch": { enabled: true } }, resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
  }, scope);
}

/**
 * Every control in the scope that can take the keyboard focus, focused in turn as the keyboard
 * would: each must draw a focus ring of at least 1 px with 3:1 against what lies behind it. axe
 * cannot tell (it never focuses anything); this is the check that a style hiding the ring fails.
 */
async function unseenFocus(page: Page, scope?: readonly string[]): Promise<string[]> {
  // A key press puts the page in keyboard mode, in which a focused control shows its ring.
  await page.keyboard.press("Shift");
  return page.evaluate((within) => {
    const roots = within ? within.map((s) => document.querySelector(s)).filter((e): e is Element => e !== null) : [document.body];
    const rgba = (colour: string): number[] => {
      const parts = colour.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
      return [parts[0] ?? 0, parts[1] ?? 0, parts[2] ?? 0, parts[3] ?? 1];
    };
    const luminance = ([r, g, b]: number[]) =>
      [r!, g!, b!].map((c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4)).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i]!, 0);
    // The colour behind an element's ring: its ancestors' backgrounds laid over each other.
    const behind = (element: Element): number[] => {
      const layers: number[][] = [];
      for (let node: Element | null = element.parentElement; node; node = node.parentElement) {
        const colour = rgba(getComputedStyle(node).backgroundColor);
        if (colour[3]! > 0) layers.push(colour);
        if (colour[3]! >= 1) break;
      }
      let base = [255, 255, 255];
      for (const [r, g, b, a] of layers.reverse()) base = [r! * a! + base[0]! * (1 - a!), g! * a! + base[1]! * (1 - a!), b! * a! + base[2]! * (1 - a!)];
      return base;
    };
    const name = (e: HTMLElement) => e.id || e.getAttribute("aria-label") || e.dataset.focusKey || `${e.tagName.toLowerCase()}.${e.className}`;
    const previous = document.activeElement as HTMLElement | null;
    const problems: string[] = [];
    const controls = roots.flatMap((root) => [...root.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, summary, [tabindex]")]);
    for (const control of new Set(controls)) {
      if ((control as HTMLButtonElement).disabled || control.tabIndex < 0 || control.closest("[inert]")) continue;
      if (control.getClientRects().length === 0 || getComputedStyle(control).visibility !== "visible") continue;
      control.focus({ preventScroll: true });
      if (document.activeElement !== control) continue;
      if (!control.matches(":focus-visible")) {
        problems.push(`${name(control)}: not in keyboard focus mode`);
        continue;
      }
      const style = getComputedStyle(control);
      const colour = rgba(style.outlineColor);
      if (style.outlineStyle === "none" || parseFloat(style.outlineWidth) < 1 || colour[3] === 0) {
        problems.push(`${name(control)}: no focus ring`);
        continue;
      }
      const [a, b] = [luminance(colour), luminance(behind(control))];
      const contrast = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (contrast < 3) problems.push(`${name(control)}: focus ring at ${contrast.toFixed(2)}:1`);
    }
    previous?.focus({ preventScroll: true });
    return problems;
  }, scope);
}

/** The style sheet keys every colour on the body class "light", which the theme toggle sets. */
const useTheme = (page: Page, theme: string) => page.evaluate((light) => void document.body.classList.toggle("light", light), theme === "light");

const shown = (page: Page, id: string) => expect.poll(() => page.evaluate((i) => document.getElementById(i)?.hidden === false, id)).toBe(true);

/** Opens every closed header of a list (Create families, Model Manager families and rows). */
const expandAll = (page: Page, selector: string) =>
  page.evaluate((s) => {
    for (const header of document.querySelectorAll<HTMLElement>(s)) if (header.getAttribute("aria-expanded") !== "true") header.click();
  }, selector);

/** Both checks in both themes; what they find is filed under the name of the state. */
async function checkBothThemes(page: Page, name: string, found: Record<string, unknown>, scope?: readonly string[]): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await useTheme(page, theme);
    const findings = await serious(page, scope);
    const focus = await unseenFocus(page, scope);
    if (findings.length) found[`${name}, ${theme} theme`] = findings;
    if (focus.length) found[`${name}, ${theme} theme, focus`] = focus;
  }
  await useTheme(page, "dark");
}

/**
 * Each step brings one screen, dialog or state in front; its name says which, and its scope is
 * what it brought (the first step checks the whole page; later ones what changed, the top bar with
 * a view).
 */
const STEPS: { name: string; scope?: string[]; run(page: Page): Promise<void> }[] = [
  {
    name: "Create, with a running queue, its log open and Review",
    async run(page) {
      await expect.poll(() => page.evaluate(() => document.getElementById("runStatusTitle")?.textContent)).toBe("Generating");
      await page.click("#toggleLog");
      await shown(page, "generationLog");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#reviewGrid .review-card").length)).toBeGreaterThan(0);
    },
  },
  {
    name: "Create, every model family open",
    scope: ["#composerPanel"],
    async run(page) {
      await expandAll(page, "#modelList .family-header");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#modelList input[type='checkbox']").length)).toBeGreaterThan(1);
    },
  },
  {
    name: "Compare",
    scope: ["#imageCompareViewer"],
    async run(page) {
      await page.click("#openCompare");
      await shown(page, "imageCompareViewer");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#compareGrid img:not([hidden])").length)).toBeGreaterThan(1);
      await page.keyboard.press("Escape");
    },
  },
  {
    name: "Advanced settings",
    scope: ["#modelAdvancedDialog"],
    async run(page) {
      await page.click("button[aria-label='Open advanced settings for Gradient']");
      await shown(page, "modelAdvancedDialog");
    },
  },
  {
    name: "Prompt Assistant",
    scope: ["#assistantDrawer"],
    async run(page) {
      await page.keyboard.press("Escape");
      await page.click("#openAssistant");
      await expect.poll(() => page.evaluate(() => document.getElementById("assistantDrawer")?.getAttribute("aria-hidden"))).toBe("false");
    },
  },
  {
    name: "Workspace Settings, Storage",
    scope: ["#securityPopover", ".topbar"],
    async run(page) {
      await page.keyboard.press("Escape");
      await page.click("#driveButton");
      await expect.poll(() => page.evaluate(() => document.getElementById("securityPopover")?.getAttribute("aria-hidden"))).toBe("false");
    },
  },
  {
    name: "Workspace Settings, Privacy",
    scope: ["#securityPopover"],
    async run(page) {
      await page.click("[data-settings-tab='privacy']");
      await shown(page, "privacySettingsView");
    },
  },
  {
    name: "Archive, Recent Work",
    scope: ["#archiveView", ".topbar"],
    async run(page) {
      await page.keyboard.press("Escape");
      await page.click("[data-view='archive']");
      await page.click("[data-archive-mode='all']");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#archiveGrid .card-media").length)).toBeGreaterThan(0);
    },
  },
  {
    name: "Archive media viewer",
    scope: ["#archiveViewer"],
    async run(page) {
      await page.click("#archiveGrid .card-media >> nth=0");
      await shown(page, "archiveViewer");
      await expect.poll(() => page.evaluate(() => document.querySelector("#archiveViewerDetails .text-block-body") !== null)).toBe(true);
    },
  },
  {
    name: "Archive, By Run",
    scope: ["#archiveView"],
    async run(page) {
      await page.click("#archiveViewerClose");
      await page.click("[data-archive-mode='run']");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#archiveGrid .run-card").length)).toBe(2);
    },
  },
  {
    name: "Archive, Pinned",
    scope: ["#archiveView"],
    async run(page) {
      await page.click("[data-archive-mode='pinned']");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#archiveGrid .run-card").length)).toBe(1);
    },
  },
  {
    name: "Archive, By Model, its families closed",
    scope: ["#archiveView"],
    async run(page) {
      await page.click("[data-archive-mode='model']");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#archiveGrid .family-heading").length)).toBe(2);
    },
  },
  {
    name: "Archive, By Model, its families open",
    scope: ["#archiveView"],
    async run(page) {
      await expandAll(page, "#archiveGrid .family-heading");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#archiveGrid .folder-tile").length)).toBe(2);
    },
  },
  {
    name: "Archive, By Model, inside a folder",
    scope: ["#archiveView"],
    async run(page) {
      await page.click("#archiveGrid .folder-tile >> nth=0");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#archiveGrid .card-media").length)).toBeGreaterThan(1);
    },
  },
  {
    name: "Style Studio",
    scope: ["#studioView", ".topbar"],
    async run(page) {
      await page.click("[data-view='studio']");
      await shown(page, "studioView");
    },
  },
  {
    name: "Utilities and its Archive picker",
    scope: ["#utilitiesView", "#utilityArchivePicker", ".topbar"],
    async run(page) {
      await page.click("[data-view='utilities']");
      await shown(page, "utilitiesView");
      await page.click("#utilityChooseArchive");
      await shown(page, "utilityArchivePicker");
    },
  },
  {
    name: "Model Manager, images with their families and rows open and a package under review",
    scope: ["#modelManager"],
    async run(page) {
      await page.click("#utilityPickerClose");
      await page.click("[data-view='create']");
      await page.click("#openModelManager");
      await shown(page, "modelManager");
      await expandAll(page, "#modelManager .manager-family-header");
      await expandAll(page, "#modelManager .manager-row-header");
      await page.click("#chooseModelPackage");
      await shown(page, "modelPackageReview");
    },
  },
  {
    name: "Model Manager, LoRAs",
    scope: ["#modelManager"],
    async run(page) {
      await page.click("#cancelModelPackage");
      await page.click("#modelManagerTabLora");
    },
  },
  {
    name: "LoRA converter, with a source inspected",
    scope: ["#loraConverterDialog"],
    async run(page) {
      await page.click("#openLoraConverter");
      await shown(page, "loraConverterDialog");
      await page.click("#chooseLoraSource");
      await expect.poll(() => page.evaluate(() => (document.getElementById("loraConversionUseTrigger") as HTMLInputElement | null)?.disabled)).toBe(false);
    },
  },
  {
    name: "install results",
    scope: ["#modelInstallComplete", "#loraInstallComplete"],
    async run(page) {
      // Shown as an install ends; here they are brought up as they stand, to be checked.
      await page.evaluate(() => {
        for (const id of ["modelInstallComplete", "loraInstallComplete"]) document.getElementById(id)!.hidden = false;
      });
    },
  },
  {
    name: "Runtime Manager, healthy, its system runtimes open",
    scope: ["#runtimeManager"],
    async run(page) {
      await page.evaluate(() => {
        for (const id of ["modelInstallComplete", "loraInstallComplete", "loraConverterDialog", "modelManager"]) document.getElementById(id)!.hidden = true;
      });
      await page.click("#serviceStatus");
      await shown(page, "runtimeManager");
      await expect.poll(() => page.evaluate(() => document.querySelector("#runtimeInventory .runtime-group.healthy") !== null)).toBe(true);
      await page.click("#runtimeInventory .runtime-group.system > summary");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#runtimeInventory .runtime-row").length)).toBe(6);
    },
  },
];

// The web view zooms by the text size, so a window of width w at text size s lays the page out
// w / s wide: these are the widths to hold, from a 1024 px window at 200 % to 1920 px at 80 %.
const WINDOW_WIDTHS = [1024, 1280, 1366, 1440, 1600, 1920];
const TEXT_SIZES = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

/** Lays the page out as a window of this size at this text size, with the size chosen as a user does. */
async function windowAt(page: Page, width: number, height: number, scale: number): Promise<void> {
  await page.setViewportSize({ width: Math.floor(width / scale), height: Math.floor(height / scale) });
  await page.evaluate((value) => {
    const select = document.getElementById("textSize") as HTMLSelectElement;
    select.value = String(value);
    select.dispatchEvent(new Event("change"));
  }, scale);
  // The bar refits once the new size has been laid out.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

/** True when the control waits in the More menu rather than in the bar. */
const folded = (page: Page, id: string) => page.evaluate((i) => document.getElementById("topbarMoreMenu")!.contains(document.getElementById(i)), id);

/** Clicks a top-bar control where it is: in the bar, or through the More menu. */
async function useTopBar(page: Page, id: string): Promise<void> {
  if (await folded(page, id)) {
    await page.click("#topbarMoreButton");
    expect(await page.getAttribute("#topbarMoreButton", "aria-expanded")).toBe("true");
  }
  await page.click(`#${id}`);
}

describe("accessibility", () => {
  it("no screen, dialog or state has a serious or critical violation or an unseen focus, in either theme", async () => {
    const storage: Record<string, string> = { "qor-visual-privacy": "false", "qor-selected-models": '["gradient"]', "qor-archive-section": "all" };
    const page = await open({ handlers: handlers(), storage });
    // Colours change at once with the theme (no transition), and panels stand where they end.
    await page.emulateMedia({ reducedMotion: "reduce" });
    // axe-core waits on timers of its own: time runs as it does for a user.
    await page.clock.resume();
    const found: Record<string, unknown> = {};
    for (const step of STEPS) {
      await step.run(page);
      await checkBothThemes(page, step.name, found, step.scope);
    }
    expect(found).toEqual({});
  }, 240_000);

  it("holds at every text size, with the top bar's More menu and Workspace Settings open, in either theme", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.clock.resume();
    const found: Record<string, unknown> = {};
    for (const scale of TEXT_SIZES) {
      await windowAt(page, 1366, 768, scale);
      const size = `${Math.round(scale * 100)} %`;
      if (await page.isVisible("#topbarMoreButton")) {
        await page.click("#topbarMoreButton");
        await checkBothThemes(page, `${size}, More menu open`, found);
        await page.keyboard.press("Escape");
      } else {
        await checkBothThemes(page, `${size}, Create`, found);
      }
      await useTopBar(page, "driveButton");
      await expect.poll(() => page.evaluate(() => document.getElementById("securityPopover")?.getAttribute("aria-hidden"))).toBe("false");
      await checkBothThemes(page, `${size}, Workspace Settings`, found, ["#securityPopover", ".topbar"]);
      await page.keyboard.press("Escape");
    }
    expect(found).toEqual({});
  }, 240_000);
});

describe("top bar", () => {
  it("fits every window width and text size without overlap, with every control whole and labelled in the bar or its More menu", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    await page.clock.runFor(2_000);
    const widths = [...new Set(WINDOW_WIDTHS.flatMap((w) => TEXT_SIZES.map((s) => Math.floor(w / s))))].sort((a, b) => a - b);
    const problems: string[] = [];
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      await page.clock.runFor(50);
      problems.push(
        ...(await page.evaluate((w) => {
          const found: string[] = [];
          const drawn = (e: Element) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
          const parts = [...document.querySelectorAll<HTMLElement>(".topbar .brand, .topbar .view-tab, .topbar-actions > .pill, .topbar-actions > .text-size, .topbar-actions > .theme-toggle, #topbarMoreButton")].filter(drawn);
          const box = (e: HTMLElement) => e.getBoundingClientRect();
          const name = (e: HTMLElement) => e.id || e.className.split(" ")[0] + (e.textContent ? `(${e.textContent.trim().slice(0, 12)})` : "");
          for (const e of parts) {
            const r = box(e);
            if (r.left < 0 || r.right > w + 0.5) found.push(`${w}px: ${name(e)} leaves the window (${Math.round(r.left)}..${Math.round(r.right)})`);
            if (e.scrollWidth > e.clientWidth + 1) found.push(`${w}px: ${name(e)} cuts its content`);
          }
          for (let i = 0; i < parts.length; i++) {
            for (let j = i + 1; j < parts.length; j++) {
              const a = box(parts[i]!), b = box(parts[j]!);
              if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) found.push(`${w}px: ${name(parts[i]!)} overlaps ${name(parts[j]!)}`);
            }
          }
          // Every view tab shows its name, not its glyph alone.
          for (const tab of document.querySelectorAll<HTMLElement>(".view-tab")) {
            const label = tab.querySelector(".tab-label")!.getBoundingClientRect();
            if (label.width < 8 || label.height < 8) found.push(`${w}px: the ${tab.dataset.view} tab hides its name`);
          }
          // Every control is either drawn in the bar with its words, or waits in the menu behind a
          // drawn More button.
          const menu = document.getElementById("topbarMoreMenu")!;
          const more = document.getElementById("topbarMoreButton")!;
          for (const id of ["driveButton", "serviceStatus", "privacyButton", "textSizeControl", "themeToggle"]) {
            const control = document.getElementById(id)!;
            if (menu.contains(control)) {
              if (!drawn(more)) found.push(`${w}px: ${id} is in the menu, but the menu cannot be opened`);
              continue;
            }
            if (!drawn(control)) found.push(`${w}px: ${id} is out of reach`);
            const words = [...control.querySelectorAll<HTMLElement>(".pill-title, .theme-label, #serviceStatusText, option:checked")];
            if (!words.some((word) => word.textContent!.trim() && (word.tagName === "OPTION" || word.getBoundingClientRect().width > 8))) found.push(`${w}px: ${id} shows no words`);
          }
          for (const pill of document.querySelectorAll<HTMLElement>(".topbar .pill")) {
            if (!pill.getAttribute("aria-label") && !pill.textContent!.trim()) found.push(`${pill.id} has no accessible name`);
            if (!pill.title) found.push(`${pill.id} has no tooltip`);
          }
          return found;
        }, width)),
      );
    }
    expect(problems).toEqual([]);
  });

  it("opens Workspace Settings and toggles Visual Privacy at 80 % to 200 % in a 1024 px and a 1366 px window", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.clock.resume();
    const reached: string[] = [];
    for (const width of [1024, 1366]) {
      for (const scale of [0.8, 1, 1.5, 2]) {
        const at = `${width} px at ${scale * 100} %`;
        await windowAt(page, width, 768, scale);

        await useTopBar(page, "driveButton");
        await expect.poll(() => page.evaluate(() => document.getElementById("securityPopover")?.getAttribute("aria-hidden"))).toBe("false");
        await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("closeSettings");
        await page.keyboard.press("Escape");
        expect(await page.getAttribute("#securityPopover", "aria-hidden")).toBe("true");
        // Focus goes back to the control that opened the panel, or to the menu that holds it.
        const back = await page.evaluate(() => document.activeElement?.id);
        expect([(await folded(page, "driveButton")) ? "topbarMoreButton" : "driveButton", at]).toEqual([back, at]);

        await useTopBar(page, "privacyButton");
        await expect.poll(() => page.evaluate(() => document.body.classList.contains("privacy-mode"))).toBe(true);
        expect(await page.getAttribute("#privacyButton", "aria-pressed")).toBe("true");
        await useTopBar(page, "privacyButton");
        await expect.poll(() => page.evaluate(() => document.body.classList.contains("privacy-mode"))).toBe(false);
        reached.push(`${at}: ${(await folded(page, "driveButton")) ? "menu" : "bar"}`);
      }
    }
    // Both roads are taken: the bar where there is room, the menu where there is not.
    expect(reached.some((r) => r.endsWith("menu")) && reached.some((r) => r.endsWith("bar"))).toBe(true);
  }, 120_000);

  it("opens and closes its More menu by click, Escape and a click elsewhere, giving focus back to its button", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    await page.clock.resume();
    await windowAt(page, 1024, 768, 2);
    expect(await page.evaluate(() => [...document.getElementById("topbarMoreMenu")!.children].map((e) => e.id))).toEqual(["driveButton", "serviceStatus", "textSizeControl", "themeToggle"]);
    expect(await page.getAttribute("#topbarMoreButton", "title")).toBe("More controls: Workspace Settings, AI runtimes, text size, theme");

    await page.click("#topbarMoreButton");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("driveButton");
    await page.keyboard.press("Escape");
    expect(await page.isVisible("#topbarMoreMenu")).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("topbarMoreButton");

    await page.click("#topbarMoreButton");
    await page.mouse.click(5, 400);
    expect([await page.isVisible("#topbarMoreMenu"), await page.getAttribute("#topbarMoreButton", "aria-expanded")]).toEqual([false, "false"]);

    // The text size stays stepable from the menu; a wider layout brings the controls back.
    await page.click("#topbarMoreButton");
    await page.selectOption("#textSize", "1");
    expect(await page.isVisible("#topbarMoreMenu")).toBe(true);
    await windowAt(page, 1920, 1080, 1);
    expect(await page.evaluate(() => document.getElementById("topbarMoreMenu")!.children.length)).toBe(0);
    expect([await page.isVisible("#topbarMoreButton"), await page.isVisible("#textSize")]).toEqual([false, true]);
  });
});

describe("panels on smaller screens", () => {
  it("keeps Workspace Settings, the Model Manager, the Prompt Assistant and Run Utility inside the window", async () => {
    const outside: string[] = [];
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    // Panels stand where they end at once, without sliding in.
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.clock.resume();
    for (const size of [{ width: 1024, height: 700 }, { width: 1280, height: 900 }, { width: 1366, height: 740 }]) {
      await page.setViewportSize(size);
      const check = async (what: string, selector: string) => {
        const box = await page.evaluate((s) => {
          const r = document.querySelector(s)!.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
        }, selector);
        if (box.width === 0 || box.left < 0 || box.right > size.width + 0.5 || box.top < 0 || box.bottom > size.height + 0.5) {
          outside.push(`${size.width}x${size.height} ${what}: ${Math.round(box.left)}..${Math.round(box.right)} x ${Math.round(box.top)}..${Math.round(box.bottom)}`);
        }
      };
      await page.click("[data-view='create']");
      await useTopBar(page, "driveButton");
      await expect.poll(() => page.evaluate(() => document.getElementById("securityPopover")?.getAttribute("aria-hidden"))).toBe("false");
      await check("Workspace Settings", "#securityPopover");
      await page.keyboard.press("Escape");
      await page.click("#openModelManager");
      await check("Model Manager Done", "#modelManagerDone");
      await page.click("#modelManagerDone");
      await page.click("#openAssistant");
      await expect.poll(() => page.evaluate(() => document.getElementById("assistantDrawer")?.getAttribute("aria-hidden"))).toBe("false");
      await check("Prompt Assistant", "#assistantPanel");
      await page.keyboard.press("Escape");
      await page.click("[data-view='utilities']");
      await page.evaluate(() => document.getElementById("utilityRun")!.scrollIntoView({ block: "nearest", inline: "nearest" }));
      await check("Run Utility", "#utilityRun");
    }
    expect(outside).toEqual([]);
  }, 120_000);
});

describe("scrolled content", () => {
  it("never shows through the top bar: the bar looks the same with saved images scrolled beneath it", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } }, { width: 1600, height: 700 });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.clock.runFor(2_000);
    await expect.poll(() => page.evaluate(() => document.querySelectorAll("#reviewGrid img:not([hidden])").length)).toBeGreaterThan(0);
    for (const theme of ["dark", "light"]) {
      await useTheme(page, theme);
      const bar = await page.evaluate(() => document.querySelector(".topbar")!.getBoundingClientRect().height);
      const clip = { x: 0, y: 0, width: 1600, height: Math.floor(bar) };
      await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));
      const alone = await page.screenshot({ clip });
      await page.evaluate(() => document.querySelector("#reviewGrid img")!.scrollIntoView({ block: "start", behavior: "instant" }));
      expect(await page.evaluate(() => window.scrollY)).toBeGreaterThan(100);
      const over = await page.screenshot({ clip });
      expect([theme, alone.equals(over)]).toEqual([theme, true]);
    }
  });
});
