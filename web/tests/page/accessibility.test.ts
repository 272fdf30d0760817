// Every screen and dialog of the page, in the dark and the light theme, checked by axe-core in
// headless Chromium against a scripted bridge: no violation of serious or critical impact. The
// screens carry content (a run in the queue with its log open, saved images in Review and the
// Archive, installed runtimes) so that the rules see what a user sees. One page serves both
// themes: each screen is checked in one, then in the other.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { handlers as archiveHandlers, image, METADATA, NAMES, PNG, stamp } from "./archive-fixtures";
import type { Answer } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();
const axeSource = readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const RUNNING = {
  status: "running",
  model: "gradient",
  batchCompleted: 1,
  batchCount: 2,
  batchIndex: 2,
  queueItems: [
    { queueItemId: "q1", runId: "r2", model: "gradient", name: "Stand-in Gradient", status: "running", completed: 1, total: 2, steps: 4, startedAt: 1, batchNumber: 1 },
    { queueItemId: "q2", runId: "r2", model: "lantern", name: "Lantern", status: "queued", completed: 0, total: 1, steps: 4, batchNumber: 1 },
  ],
  gallery: [{ name: NAMES.newest, stamp: stamp(3), status: "complete", runId: "r2", modelId: "gradient", model: "gradient" }],
  logs: ["[1/2 · gradient] Starting", ...Array.from({ length: 40 }, (_, i) => `step ${i + 1}/40 elapsed=${(i / 10).toFixed(1)}s`)],
  queuePausable: true,
};

const RUNTIME = {
  runtimeId: "qor-service-windows-arm64",
  runtimeVersion: "1.0.10",
  active: true,
  supported: true,
  selectedCapabilities: 1,
  provides: [{ id: "qor-service-core", version: "1" }],
  dependencies: [],
  installedBytes: 2 * 1024 ** 3,
  target: { os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn" },
  pythonAbi: "cp312-win_arm64",
  deploymentGrant: "1".repeat(64),
  manifestSha256: "f".repeat(64),
};

const FOLDERS = {
  folders: [{ folder: "gradient/2030-01-01", model: "gradient", modelName: "Stand-in Gradient", count: 3, coveredCount: 1, unreviewedCount: 0, concealedCount: 1, cover: { name: NAMES.first }, mediaType: "image" }],
};

const FIELDS = {
  steps: { type: "number", label: "Steps", default: 4, min: 1, max: 50, step: 1 },
  seed: { type: "number", label: "Seed", default: 0 },
  sampler: { type: "select", label: "Sampler", values: ["euler_a", "dpm"], default: "euler_a" },
};
const MODELS = {
  gradient: { displayName: "Gradient", name: "Stand-in Gradient", available: true, kind: "image", requiresPrompt: true, category: "versatile", runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" }, fields: FIELDS },
  lantern: { displayName: "Lantern", available: true, kind: "image", requiresPrompt: true, category: "anime", categoryLabel: "Anime", fields: FIELDS },
};

function handlers(): Record<string, Answer> {
  return archiveHandlers(undefined, {
    get_models: { result: { models: MODELS } },
    get_generation_status: { result: RUNNING },
    get_archive_folders: { result: FOLDERS },
    get_archive_history: { result: { images: [image(NAMES.first, 1), image(NAMES.newest, 3)] } },
    get_active_image: { result: PNG },
    get_runtimes: { result: { runtimes: [RUNTIME], issues: [], registryError: null, registryGeneration: 4 } },
    get_image_metadata: { result: METADATA },
    get_style_engines: { result: { assistant: { models: [{ id: "tagger", kind: "tagger", label: "Tagger", available: true, reason: "" }], runtimeReason: "", taggerAvailable: true } } },
    get_style_folders: { result: { folders: [{ folder: "styles", categoryLabel: "Styles", cover: { name: "styles/one.png" }, count: 1 }] } },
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

/** The style sheet keys every colour on the body class "light", which the theme toggle sets. */
const useTheme = (page: Page, theme: string) => page.evaluate((light) => void document.body.classList.toggle("light", light), theme === "light");

const shown = (page: Page, id: string) => expect.poll(() => page.evaluate((i) => document.getElementById(i)?.hidden === false, id)).toBe(true);

/**
 * Each step brings one screen or dialog in front; its name says which, and its scope is what it
 * brought (the first step checks the whole page; later ones what changed, the top bar with a view).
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
      const advanced = "button[aria-label='Open advanced settings for Gradient']";
      if (!(await page.isVisible(advanced))) await page.click(".family-header >> nth=0");
      await page.click(advanced);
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
    name: "Archive, Recent Work and By Model",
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
    name: "Style Studio",
    scope: ["#studioView", ".topbar"],
    async run(page) {
      await page.click("#archiveViewerClose");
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
    name: "Model Manager, images and LoRAs",
    scope: ["#modelManager"],
    async run(page) {
      await page.click("#utilityPickerClose");
      await page.click("[data-view='create']");
      await page.click("#openModelManager");
      await shown(page, "modelManager");
      await page.click("#modelManagerTabLora");
    },
  },
  {
    name: "LoRA converter",
    scope: ["#loraConverterDialog"],
    async run(page) {
      await page.click("#openLoraConverter");
      await shown(page, "loraConverterDialog");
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
    name: "Runtime Manager",
    scope: ["#runtimeManager"],
    async run(page) {
      await page.evaluate(() => {
        for (const id of ["modelInstallComplete", "loraInstallComplete", "loraConverterDialog", "modelManager"]) document.getElementById(id)!.hidden = true;
      });
      await page.click("#serviceStatus");
      await shown(page, "runtimeManager");
      await expect.poll(() => page.evaluate(() => document.querySelectorAll("#runtimeInventory .runtime-row").length)).toBeGreaterThan(0);
    },
  },
];

describe("accessibility", () => {
  it("no screen or dialog has a serious or critical violation in the dark or the light theme", async () => {
    const storage: Record<string, string> = { "qor-visual-privacy": "false", "qor-selected-models": '["gradient"]', "qor-archive-section": "all" };
    const page = await open({ handlers: handlers(), storage });
    // Colours change at once with the theme (no transition), and panels stand where they end.
    await page.emulateMedia({ reducedMotion: "reduce" });
    // axe-core waits on timers of its own: time runs as it does for a user.
    await page.clock.resume();
    const found: Record<string, Finding[]> = {};
    for (const step of STEPS) {
      await step.run(page);
      for (const theme of ["dark", "light"]) {
        await useTheme(page, theme);
        const findings = await serious(page, step.scope);
        if (findings.length) found[`${step.name}, ${theme} theme`] = findings;
      }
    }
    expect(found).toEqual({});
  }, 180_000);
});

// The web view zooms by the text size, so a window of width w at text size s lays the page out
// w / s wide: these are the widths to hold, from a 1024 px window at 200 % to 1920 px at 80 %.
const WINDOW_WIDTHS = [1024, 1280, 1366, 1440, 1600, 1920];
const TEXT_SIZES = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

describe("top bar", () => {
  it("fits every window width and text size without overlap, and names and explains every pill", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    await page.clock.runFor(2_000);
    const widths = [...new Set(WINDOW_WIDTHS.flatMap((w) => TEXT_SIZES.map((s) => Math.floor(w / s))))].sort((a, b) => a - b);
    const problems: string[] = [];
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      problems.push(
        ...(await page.evaluate((w) => {
          const found: string[] = [];
          const parts = [...document.querySelectorAll<HTMLElement>(".topbar .brand, .topbar .view-tab, .topbar .pill, .topbar .text-size, .topbar .theme-toggle")].filter(
            (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden",
          );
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
          for (const pill of document.querySelectorAll<HTMLElement>(".topbar .pill")) {
            if (!pill.getAttribute("aria-label")) found.push(`${pill.id} has no accessible name`);
            if (!pill.title) found.push(`${pill.id} has no tooltip`);
          }
          return found;
        }, width)),
      );
    }
    expect(problems).toEqual([]);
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
      await page.click("#driveButton");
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
