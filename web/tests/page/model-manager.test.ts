// The Model Manager in headless Chromium, against a scripted bridge and a fake clock: its tabs
// and lists, preferences, the model refresh, package maintenance and the closing rules.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { ModelRecord } from "../../src/generated/commands";
import { model as record } from "../records";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();

function model(name: string, extra: Partial<ModelRecord> = {}): ModelRecord {
  return record({
    name,
    originalName: name,
    available: true,
    kind: "image",
    requiresPrompt: true,
    categoryLabel: "Anime",
    category: "anime",
    engine: "QNN",
    runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" },
    ...extra,
  });
}

const capability = (id: string) => ({ id, version: "1" });

const MODELS: Record<string, ModelRecord> = {
  alpha: model("Alpha", { displayName: "Alpha Fast", packageManaged: true, packageReceiptSigned: true, packageVersion: "1.2.0", favorite: true }),
  beta: model("Beta", { packageManaged: true, packageReceiptSigned: false, packageVersion: "0.9" }),
  gamma: model("Gamma", { hidden: true, runtimeCapability: capability("qor-flux2-snapdragon") }),
  needs: model("Needs Runtime", { available: false, packageManaged: true, packageReceiptSigned: true, packageVersion: "2.0", runtimeCapability: capability("qor-flux2-snapdragon"), categoryLabel: "", engine: "" }),
  face: model("Face Restore", { kind: "utility", packageManaged: true, packageReceiptSigned: true, packageVersion: "1.0", runtimeCapability: capability("qor-face-restore") }),
  motion: model("Motion", { kind: "video", packageManaged: true }),
  gone: model("Not Installed", { available: false }),
};

// The LoRA library stays loading here: its tab is tested on its own.
const handlers = (models: Record<string, ModelRecord> = MODELS, more: Handlers = {}): Handlers => ({
  get_models: { result: { models } },
  get_managed_loras: { hold: true },
  ...more,
});

const toast = (page: Page) =>
  page.evaluate(() => {
    const element = document.getElementById("toast")!;
    return element.classList.contains("show") ? element.textContent : null;
  });
const focused = (page: Page) => page.evaluate(() => document.activeElement?.id || (document.activeElement as HTMLElement | null)?.dataset.focusKey || null);
const stored = (page: Page, key: string) => page.evaluate((name) => localStorage.getItem(name), key);

/** What the open Model Manager shows. */
function manager(page: Page) {
  return page.evaluate(() => {
    const root = document.getElementById("modelManager")!;
    return {
      open: !root.hidden,
      tabs: [...root.querySelectorAll<HTMLElement>("[role=tab]")].map((tab) => {
        const count = tab.querySelector(".tab-count")!;
        return `${tab.firstChild!.textContent!.trim()} ${count.textContent} (${count.getAttribute("aria-label")}) ${tab.getAttribute("aria-selected")} ${tab.tabIndex}`;
      }),
      placeholder: (document.getElementById("modelManagerSearch") as HTMLInputElement).placeholder,
      label: document.getElementById("modelManagerList")!.getAttribute("aria-label"),
      installer: !document.getElementById("modelPackageInstaller")!.hidden,
      message: root.querySelector(".manager-message")?.textContent ?? null,
      families: [...root.querySelectorAll<HTMLElement>(".manager-family")].map((family) => ({
        header: [...family.querySelector(".manager-family-header")!.children].map((child) => child.textContent).slice(0, 2).join(" | "),
        open: family.querySelector(".manager-family-header")!.getAttribute("aria-expanded") === "true",
        rows: [...family.querySelectorAll<HTMLElement>(".manager-row")].map((row) => row.dataset.model),
      })),
    };
  });
}

/** One row: its heading lines, badge, settings and package section. */
function row(page: Page, id: string) {
  return page.evaluate((modelId) => {
    const element = document.querySelector<HTMLElement>(`.manager-row[data-model="${modelId}"]`)!;
    const name = element.querySelector<HTMLInputElement>("[data-focus-key^='name:']")!;
    return {
      lines: [...element.querySelectorAll(".row-text > *")].map((line) => line.textContent),
      badge: [...element.querySelectorAll(".status-badge")].map((b) => `${b.textContent}${b.classList.contains("incompatible") ? " (incompatible)" : ""}`).join(" · "),
      open: !element.querySelector<HTMLElement>(".manager-row-body")!.hidden,
      checks: [...element.querySelectorAll<HTMLLabelElement>(".check-row")].map((label) => `${label.textContent}:${label.querySelector("input")!.checked}`),
      name: [name.value, name.placeholder, name.maxLength],
      nameButtons: [...element.querySelectorAll<HTMLButtonElement>(".display-name button")].map((b) => `${b.textContent}:${b.disabled}`),
      resetTitle: element.querySelector<HTMLButtonElement>("[data-focus-key^='reset-name:']")!.title,
      notes: element.querySelector("textarea")!.placeholder,
      package: element.querySelector(".row-package .summary")?.textContent ?? null,
      actions: [...element.querySelectorAll<HTMLButtonElement>(".row-package button")].map((b) => `${b.textContent}${b.classList.contains("danger-button") ? " (danger)" : ""}`),
    };
  }, id);
}

async function openManager(page: Page, models: Record<string, ModelRecord> = MODELS) {
  await expect.poll(async () => (await calls(page, "get_models")).length).toBe(1);
  await page.click("#openModelManager");
  await expect.poll(async () => (await manager(page)).open).toBe(true);
  await expect.poll(async () => (await manager(page)).families.length).toBeGreaterThan(Object.keys(models).length > 0 ? 0 : -1);
}

const answerDialogs = (page: Page, answers: boolean[]) => {
  const asked: string[] = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    void ((answers.shift() ?? false) ? dialog.accept() : dialog.dismiss());
  });
  return asked;
};

describe("lists", () => {
  it("lists installed image models by family in the Create order, hidden ones included, with the tab counters", async () => {
    const page = await open({ handlers: handlers() });
    await openManager(page);
    expect(await manager(page)).toEqual({
      open: true,
      tabs: ["Images 4 (4 installed) true 0", "Tools 1 (1 installed) false -1", "LoRAs … (Loading installed LoRAs) false -1"],
      placeholder: "Filter installed images",
      label: "Installed images",
      installer: true,
      message: null,
      families: [
        { header: "SDXL | 2 models", open: false, rows: ["alpha", "beta"] },
        // A hidden model is missing from Create's list: its family's count and its row say so.
        { header: "FLUX.2 | 2 models · 1 hidden", open: false, rows: ["gamma", "needs"] },
      ],
    });
    expect(await focused(page)).toBe("modelManagerSearch");

    expect(await row(page, "alpha")).toMatchObject({
      lines: ["Alpha Fast", "Package Name: Alpha", "Image · Anime · QNN"],
      badge: "Favorite",
      open: false,
      checks: [" Favorite:true", " Hide:false"],
      name: ["Alpha Fast", "Alpha", 80],
      nameButtons: ["Save Name:true", "Reset Name:false"],
      resetTitle: "Restore the default model label: Alpha",
      notes: "Private notes for this model",
      package: "AI Model Package 1.2.0",
      actions: ["Verify", "Repair", "Uninstall (danger)"],
    });
    expect(await row(page, "beta")).toMatchObject({
      lines: ["Beta", "Image · Anime · QNN"],
      badge: "Settings & Notes",
      nameButtons: ["Save Name:true", "Reset Name:true"],
      package: "Legacy AI Model Package 0.9 · Reinstall to enable Verify and Repair",
      actions: ["Uninstall (danger)"],
    });
    expect(await row(page, "gamma")).toMatchObject({ badge: "Hidden from Create · Settings & Notes", checks: [" Favorite:false", " Hide:true"], package: null, actions: [] });
    expect(await row(page, "needs")).toMatchObject({
      lines: ["Needs Runtime", "Image · Other · Local · Installed, Runtime Needed"],
      badge: "Runtime Needed (incompatible)",
    });

    await page.click("#modelManagerTabTool");
    expect(await manager(page)).toMatchObject({
      tabs: ["Images 4 (4 installed) false -1", "Tools 1 (1 installed) true 0", "LoRAs … (Loading installed LoRAs) false -1"],
      placeholder: "Filter installed tools",
      label: "Installed tools",
      families: [{ header: "FACE Restore | 1 model", rows: ["face"] }],
    });
    expect(await focused(page)).toBe("modelManagerSearch");
    expect(await row(page, "face")).toMatchObject({ lines: ["Face Restore", "Utility · Anime · QNN"], actions: ["Verify", "Uninstall (danger)"] });

    await page.click("#modelManagerTabLora");
    expect(await manager(page)).toMatchObject({ placeholder: "Filter installed LoRAs", label: "Installed LoRAs", installer: false, message: "Loading installed LoRAs…" });
  });

  it("follows the user's family sequence, filters, and remembers what was opened only without a filter", async () => {
    const page = await open({
      handlers: handlers(),
      storage: { "qor-model-family-sequence": JSON.stringify(["qor-flux2-snapdragon"]), "qor-model-manager-expanded-models": "not json" },
    });
    await openManager(page);
    expect((await manager(page)).families.map((family) => family.header)).toEqual(["FLUX.2 | 2 models · 1 hidden", "SDXL | 2 models"]);

    await page.click(".manager-family[data-family='qor-sdxl-snapdragon'] .manager-family-header");
    await page.click(".manager-row[data-model='beta'] .manager-row-header");
    expect(await stored(page, "qor-model-manager-expanded-families")).toBe('["qor-sdxl-snapdragon"]');
    expect(await stored(page, "qor-model-manager-expanded-models")).toBe('["beta"]');
    expect(await row(page, "beta")).toMatchObject({ open: true });

    await page.fill("#modelManagerSearch", "  ALPHA ");
    expect(await manager(page)).toMatchObject({ families: [{ header: "SDXL | 1 model", open: true, rows: ["alpha"] }] });
    expect(await row(page, "alpha")).toMatchObject({ open: true });
    await page.click(".manager-row[data-model='alpha'] .manager-row-header");
    await page.click(".manager-family[data-family='qor-sdxl-snapdragon'] .manager-family-header");
    expect(await stored(page, "qor-model-manager-expanded-families")).toBe('["qor-sdxl-snapdragon"]');
    expect(await stored(page, "qor-model-manager-expanded-models")).toBe('["beta"]');

    await page.fill("#modelManagerSearch", "nothing like it");
    expect((await manager(page)).message).toBe("No installed image models match this filter.");
    await page.fill("#modelManagerSearch", "");
    expect((await manager(page)).families.map((family) => family.open)).toEqual([false, true]);
  });

  it("says so without models, and without the desktop app", async () => {
    const page = await open({ handlers: handlers({}) });
    await openManager(page, {});
    expect((await manager(page)).message).toBe("No installed image models are available.");
    await page.click("#modelManagerTabTool");
    expect((await manager(page)).message).toBe("No installed tool models are available.");

    const plain = await open({ noBridge: true });
    await plain.click("#openModelManager");
    expect((await manager(plain)).message).toBe("Model management is available in the desktop app.");
    await plain.click("#refreshInstalledModels");
    expect(await plain.textContent("#refreshInstalledModels")).toBe("Refresh Installed Models");
  });
});

describe("tabs and keys", () => {
  it("moves between tabs with the arrows (wrapping), Home and End, keeping focus on the tab", async () => {
    const page = await open({ handlers: handlers() });
    await openManager(page);
    await page.fill("#modelManagerSearch", "alpha");
    await page.focus("#modelManagerTabImage");
    const selected = () => page.evaluate(() => [...document.querySelectorAll("#modelManager [role=tab]")].filter((tab) => tab.getAttribute("aria-selected") === "true").map((tab) => tab.id));
    await page.keyboard.press("ArrowLeft");
    expect([await selected(), await focused(page)]).toEqual([["modelManagerTabLora"], "modelManagerTabLora"]);
    expect(await page.inputValue("#modelManagerSearch")).toBe("");
    await page.keyboard.press("ArrowRight");
    expect([await selected(), await focused(page)]).toEqual([["modelManagerTabImage"], "modelManagerTabImage"]);
    await page.keyboard.press("End");
    expect(await selected()).toEqual(["modelManagerTabLora"]);
    await page.keyboard.press("Home");
    expect(await selected()).toEqual(["modelManagerTabImage"]);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    expect([await selected(), await focused(page)]).toEqual([["modelManagerTabTool"], "modelManagerTabTool"]);
    expect(await page.getAttribute("#modelManagerPanel", "aria-labelledby")).toBe("modelManagerTabTool");
  });

  it("saves a display name on Enter, gives it back on Escape, and closes on an Escape with nothing to undo", async () => {
    const page = await open({ handlers: handlers(MODELS, { set_model_preferences: { hold: true } }) });
    await openManager(page);
    await page.click(".manager-family[data-family='qor-sdxl-snapdragon'] .manager-family-header");
    await page.click(".manager-row[data-model='alpha'] .manager-row-header");
    const field = ".manager-row[data-model='alpha'] [data-focus-key='name:alpha']";
    await page.fill(field, "Alpha Fast ");
    expect((await row(page, "alpha")).nameButtons).toEqual(["Save Name:true", "Reset Name:false"]);
    await page.fill(field, " Quick ");
    expect((await row(page, "alpha")).nameButtons).toEqual(["Save Name:false", "Reset Name:false"]);
    await page.keyboard.press("Escape");
    expect((await row(page, "alpha")).name[0]).toBe("Alpha Fast");
    expect((await row(page, "alpha")).nameButtons[0]).toBe("Save Name:true");
    expect((await manager(page)).open).toBe(true);

    await page.fill(field, " Quick ");
    await page.keyboard.press("Enter");
    expect((await calls(page, "set_model_preferences")).map((call) => call.args)).toEqual([{ request: { model: "alpha", displayName: " Quick " } }]);
    expect((await row(page, "alpha")).nameButtons[0]).toBe("Save Name:true");
    await settle(page, "set_model_preferences", { result: { ok: true, models: { ...MODELS, alpha: { ...MODELS.alpha, displayName: "Quick" } } } });
    await expect.poll(() => toast(page)).toBe("Model preference saved");
    expect((await row(page, "alpha")).lines[0]).toBe("Quick");

    await page.click(".manager-row[data-model='alpha'] [data-focus-key='reset-name:alpha']");
    expect((await calls(page, "set_model_preferences")).at(-1)!.args).toEqual({ request: { model: "alpha", displayName: "" } });
    await settle(page, "set_model_preferences", { error: "The engine refused." });
    await expect.poll(() => toast(page)).toBe("Preference not saved: The engine refused.");
    expect(await page.isDisabled(".manager-row[data-model='alpha'] [data-focus-key='reset-name:alpha']")).toBe(false);

    await page.focus(field);
    await page.keyboard.press("Escape");
    expect((await manager(page)).open).toBe(false);
  });
});

describe("preferences and refresh", () => {
  it("unhides a model with one member and brings it back to the Create list; notes are saved trimmed", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-selected-models": JSON.stringify(["alpha", "beta"]) } });
    await openManager(page);
    const unhidden = { ...MODELS, gamma: { ...MODELS.gamma, hidden: false }, beta: { ...MODELS.beta, hidden: true } };
    await setAnswer(page, "set_model_preferences", { result: { ok: true, models: unhidden } });
    await page.click(".manager-family[data-family='qor-flux2-snapdragon'] .manager-family-header");
    await page.click(".manager-row[data-model='gamma'] .manager-row-header");
    await page.click(".manager-row[data-model='gamma'] [data-focus-key='hide:gamma']");
    await expect.poll(() => toast(page)).toBe("Model preference saved");
    expect((await calls(page, "set_model_preferences"))[0]!.args).toEqual({ request: { model: "gamma", hidden: false } });
    expect(await row(page, "gamma")).toMatchObject({ open: true, badge: "Settings & Notes", checks: [" Favorite:false", " Hide:false"] });
    expect(await row(page, "beta")).toMatchObject({ badge: "Hidden from Create · Settings & Notes" });
    expect((await manager(page)).families.map((family) => family.header)).toEqual(["SDXL | 2 models · 1 hidden", "FLUX.2 | 2 models"]);
    // The batch drops the model that is hidden now.
    expect(JSON.parse((await stored(page, "qor-selected-models"))!)).toEqual(["alpha"]);

    await page.click("#modelManagerDone");
    await page.click("#modelFamilyToggle");
    const createList = () => page.evaluate(() => [...document.querySelectorAll(".model-card")].map((card) => card.getAttribute("data-model")));
    expect((await createList()).sort()).toEqual(["alpha", "gamma"]);

    await page.click("#openModelManager");
    await page.fill(".manager-row[data-model='gamma'] textarea", "  keep it warm  ");
    await page.click("#modelManagerSearch");
    await expect.poll(async () => (await calls(page, "set_model_preferences")).length).toBe(2);
    expect((await calls(page, "set_model_preferences"))[1]!.args).toEqual({ request: { model: "gamma", notes: "keep it warm" } });
  });

  it("refreshes with a count toast, singular when one model is ready", async () => {
    const page = await open({ handlers: handlers(MODELS) });
    await openManager(page);
    await setAnswer(page, "get_models", { hold: true });
    await page.click("#refreshInstalledModels");
    expect([await page.textContent("#refreshInstalledModels"), await page.isDisabled("#refreshInstalledModels")]).toEqual(["Refreshing…", true]);
    await settle(page, "get_models", { result: { models: MODELS } });
    await expect.poll(() => toast(page)).toBe("6 installed; 3 ready to use");
    expect([await page.textContent("#refreshInstalledModels"), await page.isDisabled("#refreshInstalledModels")]).toEqual(["Refresh Installed Models", false]);

    await setAnswer(page, "get_models", { result: { models: { solo: model("Solo") } } });
    await page.click("#refreshInstalledModels");
    await expect.poll(() => toast(page)).toBe("1 ready model loaded");
    expect((await manager(page)).families.map((family) => family.rows)).toEqual([["solo"]]);

    await setAnswer(page, "get_models", { error: "The engine is not reachable." });
    await page.click("#refreshInstalledModels");
    await expect.poll(() => toast(page)).toBe("Models not refreshed: The engine is not reachable.");
  });
});

describe("package maintenance", () => {
  it("verifies and repairs with their own leads, and a legacy package offers Uninstall only", async () => {
    const page = await open({
      handlers: handlers(MODELS, {
        verify_installed_model: { hold: true },
        repair_installed_model: { result: { ok: true, detail: "", name: "Alpha", packageId: "alpha", maintenanceWarning: "The engine lease was not released cleanly." } },
      }),
    });
    await openManager(page);
    const asked = answerDialogs(page, [false, true]);
    await page.click(".manager-family[data-family='qor-sdxl-snapdragon'] .manager-family-header");
    await page.click(".manager-row[data-model='alpha'] .manager-row-header");
    await page.click("[data-focus-key='verify:alpha']");
    expect([await page.textContent("[data-focus-key='verify:alpha']"), await page.isDisabled("[data-focus-key='verify:alpha']")]).toEqual(["Verifying…", true]);
    // A redraw meanwhile keeps the button busy.
    await page.fill("#modelManagerSearch", "a");
    expect(await page.textContent("[data-focus-key='verify:alpha']")).toBe("Verifying…");
    await settle(page, "verify_installed_model", { result: { ok: true, packageId: "alpha", name: "Alpha", version: "1.2.0", files: 4, installedBytes: 1024 } });
    await expect.poll(() => toast(page)).toBe("Alpha 1.2.0 passed package verification");
    expect([await page.textContent("[data-focus-key='verify:alpha']"), await page.isDisabled("[data-focus-key='verify:alpha']")]).toEqual(["Verify", false]);

    await page.click("[data-focus-key='repair:alpha']");
    expect(await calls(page, "repair_installed_model")).toEqual([]);
    await page.click("[data-focus-key='repair:alpha']");
    await expect.poll(() => toast(page)).toBe("The engine lease was not released cleanly.");
    expect(asked).toEqual(["Repair hardlinks for Alpha? Package files will be verified first.", "Repair hardlinks for Alpha? Package files will be verified first."]);
    expect((await calls(page, "repair_installed_model")).map((call) => call.args)).toEqual([{ modelId: "alpha" }]);

    await setAnswer(page, "verify_installed_model", { error: "A payload file changed." });
    await page.click("[data-focus-key='verify:alpha']");
    await expect.poll(() => toast(page)).toBe("Verification failed: A payload file changed.");
  });

  it("asks twice before an uninstall; a No to the second sends nothing", async () => {
    const remaining = Object.fromEntries(Object.entries(MODELS).filter(([id]) => id !== "beta"));
    const page = await open({
      handlers: handlers(MODELS, { uninstall_managed_model: { hold: true } }),
      storage: { "qor-selected-models": JSON.stringify(["beta", "alpha"]) },
    });
    await openManager(page);
    const asked = answerDialogs(page, [true, false, true, true, true, true]);
    await page.click(".manager-family[data-family='qor-sdxl-snapdragon'] .manager-family-header");
    await page.click(".manager-row[data-model='beta'] .manager-row-header");
    await page.click("[data-focus-key='uninstall:beta']");
    expect(asked).toEqual([
      "Uninstall Beta? Its managed package and context archive will move to the Recycle Bin. Images remain in Archive.",
      "Confirm Uninstall: remove Beta from AI Qor Studio?",
    ]);
    expect(await calls(page, "uninstall_managed_model")).toEqual([]);

    await page.click("[data-focus-key='uninstall:beta']");
    expect((await calls(page, "uninstall_managed_model")).map((call) => call.args)).toEqual([{ modelId: "beta" }]);
    expect(await page.textContent("[data-focus-key='uninstall:beta']")).toBe("Uninstalling…");
    await setAnswer(page, "get_models", { result: { models: remaining } });
    await settle(page, "uninstall_managed_model", { result: { ok: true, name: "Beta", packageId: "beta", cleanupWarning: null, recoverable: true } });
    await expect.poll(() => toast(page)).toBe("Beta was moved to the Recycle Bin");
    expect(JSON.parse((await stored(page, "qor-selected-models"))!)).toEqual(["alpha"]);
    expect((await manager(page)).families[0]!.rows).toEqual(["alpha"]);

    await setAnswer(page, "uninstall_managed_model", { error: "The model is in use." });
    await page.click(".manager-row[data-model='alpha'] .manager-row-header");
    await page.click("[data-focus-key='uninstall:alpha']");
    await expect.poll(() => toast(page)).toBe("Model not uninstalled: The model is in use.");
    expect([await page.textContent("[data-focus-key='uninstall:alpha']"), await page.isDisabled("[data-focus-key='uninstall:alpha']")]).toEqual(["Uninstall", false]);
  });
});

describe("opening and closing", () => {
  it("opens on its tab from the LoRA chooser's Manage Names, and closes from Done, the close button, the backdrop and Escape", async () => {
    const page = await open({ handlers: handlers() });
    await openManager(page);
    await page.click("#modelManagerDone");
    expect((await manager(page)).open).toBe(false);
    await page.click("#openModelManager");
    await page.click("#closeModelManager");
    expect((await manager(page)).open).toBe(false);
    await page.click("#openModelManager");
    await page.mouse.click(10, 500);
    expect((await manager(page)).open).toBe(false);
    await page.click("#openModelManager");
    await page.keyboard.press("Escape");
    expect((await manager(page)).open).toBe(false);
    expect(await focused(page)).toBe("openModelManager");

    await page.evaluate(() => (document.getElementById("loraConverterDialog")!.hidden = false));
    await page.evaluate(() => (document.getElementById("modelManager")!.hidden = false));
    await page.evaluate(() => (document.getElementById("modelManagerDone") as HTMLButtonElement).click());
    expect([(await manager(page)).open, await page.isHidden("#loraConverterDialog")]).toEqual([true, true]);
  });

  it("keeps its close button at the right edge of the head when the head's buttons wrap at 200 %", async () => {
    const page = await open({ handlers: handlers() });
    await openManager(page);
    // A 1024 px window at 200 % lays the page out 512 px wide.
    await page.setViewportSize({ width: 512, height: 384 });
    const place = await page.evaluate(() => {
      const box = (id: string) => document.getElementById(id)!.getBoundingClientRect();
      const head = document.querySelector("#modelManager .manager-head-actions")!.getBoundingClientRect();
      return { wrapped: box("closeModelManager").top >= box("modelManagerDone").bottom, gap: Math.round(head.right - box("closeModelManager").right) };
    });
    expect(place).toEqual({ wrapped: true, gap: 0 });
  });
});
