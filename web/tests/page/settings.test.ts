// Workspace Settings in headless Chromium, against a scripted bridge and a fake clock: the
// storage policy form, its test and activation, the pill, the storage gate, the Privacy
// Controls and Clear Private Data.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { StoragePolicy, StorageStatus } from "../../src/generated/commands";
import { DEFAULT_ANSWERS } from "./default-answers";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();

const POLICY: StoragePolicy = { version: 2, mode: "selected-location", storageRoot: "/media/studio", lockOnDisconnect: false, shieldOnDisconnect: true, mirrorMode: "off", mirrorRoot: null };
const READY: StorageStatus = {
  ...DEFAULT_ANSWERS.get_storage_policy,
  ready: true,
  state: "ready",
  mode: "selected-location",
  root: "/media/studio",
  rollbackAvailable: true,
  shieldOnDisconnect: true,
  policy: POLICY,
};
const MISSING: StorageStatus = { ...READY, ready: false, state: "drive-missing", detail: "The folder /media/studio is not mounted." };

function handlers(storage: StorageStatus = READY, more: Handlers = {}): Handlers {
  return {
    get_storage_policy: { result: storage },
    get_privacy_controls: { result: { hideCoveredFolders: false, blurAllPreviews: true, windowsHidden: false, hideSensitiveText: false } },
    ...more,
  };
}

const text = (page: Page, selector: string) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
const toast = (page: Page) =>
  page.evaluate(() => {
    const element = document.getElementById("toast")!;
    return element.classList.contains("show") ? element.textContent : null;
  });
const testLine = (page: Page) =>
  page.evaluate(() => {
    const line = document.getElementById("storageTestLine")!;
    return [line.dataset.tone, line.querySelector(".test-title")!.textContent, line.querySelector(".test-detail")!.textContent];
  });
const acceptDialogs = (page: Page) => page.on("dialog", (dialog) => void dialog.accept());

async function openStorage(page: Page) {
  await page.click("#driveButton");
  await page.clock.runFor(50);
}

describe("storage policy", () => {
  it("fills the form from the first load and shows the state in the pill, card and details", async () => {
    const page = await open({ handlers: handlers(), storage: { "qor-visual-privacy": "false" } });
    await expect.poll(() => text(page, "#driveButton .pill-title")).toBe("Storage Ready");
    expect(await text(page, "#driveButton .pill-detail")).toBe("/media/studio");
    expect(await page.getAttribute("#driveButton", "aria-label")).toBe("Open storage and privacy settings: Storage Ready, /media/studio");
    expect(await page.inputValue("#storagePath")).toBe("/media/studio");
    expect(await text(page, "#storageConnectionBadge")).toBe("Live");
    expect(await text(page, "#storageTrustTitle")).toBe("Storage Ready");
    expect(await text(page, "#storageProtection")).toBe("Permissions managed by the operating system");
    expect(await testLine(page)).toEqual(["ready", "Active Storage Is Ready", "/media/studio is active."]);
    expect(await page.isDisabled("#rollbackStoragePolicy")).toBe(false);
    expect(await page.isDisabled("#activateStoragePolicy")).toBe(true);
  });

  it("refuses a relative folder locally and never asks the engine", async () => {
    const page = await open({ handlers: handlers() });
    await expect.poll(() => page.inputValue("#storagePath")).toBe("/media/studio");
    await openStorage(page);
    await page.fill("#storagePath", "media");
    expect(await testLine(page)).toEqual(["neutral", "Current Policy Remains Unchanged", "Test this choice before activation. A working rollback copy is kept automatically."]);
    await page.click("#testStoragePolicy");
    expect(await testLine(page)).toEqual(["error", "Configuration Did Not Pass", "Choose an explicit absolute storage path before activation."]);
    expect(await page.isDisabled("#activateStoragePolicy")).toBe(true);
    expect(await calls(page, "test_storage_policy")).toEqual([]);
  });

  it("drops a test answer once the path was edited, then tests, activates with the polls paused and resumes them", async () => {
    const tested: StoragePolicy = { ...POLICY, storageRoot: "/media/new" };
    const passed = { ok: true, detail: "", state: "ready", policy: tested, root: "/media/new" };
    const page = await open({ handlers: handlers(READY, { test_storage_policy: { hold: true }, activate_storage_policy: { hold: true } }) });
    await expect.poll(() => page.inputValue("#storagePath")).toBe("/media/studio");
    await openStorage(page);
    await page.fill("#storagePath", "/media/new");
    await page.click("#testStoragePolicy");
    expect(await testLine(page)).toEqual(["neutral", "Testing Configuration…", "Checking folder availability and write access."]);
    await page.fill("#storagePath", "/media/newer");
    await settle(page, "test_storage_policy", { result: passed });
    await page.clock.runFor(10);
    expect((await testLine(page))[1]).toBe("Current Policy Remains Unchanged");
    expect(await page.isDisabled("#activateStoragePolicy")).toBe(true);

    await page.fill("#storagePath", "/media/new");
    await page.click("#testStoragePolicy");
    await settle(page, "test_storage_policy", { result: passed });
    await expect.poll(() => testLine(page)).toEqual(["ready", "Configuration Test Passed", "Writable folder available at /media/new. No setting has changed yet."]);
    expect((await calls(page, "test_storage_policy")).at(-1)!.args.policy).toEqual({
      version: 2, mode: "selected-location", storageRoot: "/media/new", lockOnDisconnect: false, shieldOnDisconnect: true, mirrorMode: "off", mirrorRoot: null,
    });

    acceptDialogs(page);
    await page.click("#activateStoragePolicy");
    await expect.poll(async () => (await calls(page, "activate_storage_policy")).length).toBe(1);
    expect((await calls(page, "activate_storage_policy"))[0]!.args).toEqual({ policy: tested });
    const polls = (await calls(page, "get_storage_policy")).length;
    await page.clock.runFor(3_000);
    expect((await calls(page, "get_storage_policy")).length).toBe(polls);
    await settle(page, "activate_storage_policy", { result: { ...READY, root: "/media/new", policy: tested } });
    await expect.poll(() => toast(page)).toBe("Storage policy activated");
    expect(await page.inputValue("#storagePath")).toBe("/media/new");
    expect(await page.isDisabled("#activateStoragePolicy")).toBe(true);
    await page.clock.runFor(999);
    expect((await calls(page, "get_storage_policy")).length).toBe(polls);
    await page.clock.runFor(1);
    await expect.poll(async () => (await calls(page, "get_storage_policy")).length).toBe(polls + 1);
  });

  it("empties the folder and shows the notice when the engine asks for the existing folder", async () => {
    const selection: StorageStatus = { ...READY, ready: false, state: "unconfigured", selectionRequired: true, detail: "Select the folder that holds your saved images." };
    const page = await open({ handlers: handlers(selection) });
    await expect.poll(() => text(page, "#storageSelectionNotice")).toBe("Select the folder that holds your saved images.");
    expect(await page.inputValue("#storagePath")).toBe("");
    expect(await page.isVisible("#storageGate")).toBe(true);
    expect(await text(page, "#storageGate .storage-gate-title")).toBe("Select Your Existing Storage Folder");
    expect(await text(page, "#storageGate button")).toBe("Choose Created Media Storage");
    expect(await page.getAttribute("#driveButton", "aria-label")).toBe("Open Storage Setup: Storage Setup, Choose where creations are saved");

    await page.click("#storageGate button");
    await page.clock.runFor(50);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("storagePath");
    expect(await page.isHidden("#storageGate")).toBe(true);
    await page.keyboard.press("Escape");
    expect(await page.getAttribute("#securityPopover", "aria-hidden")).toBe("true");
    expect(await page.isVisible("#storageGate")).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.closest("#storageGate") !== null)).toBe(true);
  });

  it("shields the media when the drive goes away and says once when it is back", async () => {
    const page = await open({ handlers: handlers(MISSING), storage: { "qor-visual-privacy": "false" } });
    await expect.poll(() => page.evaluate(() => document.body.classList.contains("privacy-mode"))).toBe(true);
    expect(await text(page, "#storageGate .storage-gate-title")).toBe("Storage Location Unavailable");
    expect(await text(page, "#storageGate .storage-gate-detail")).toBe("The folder /media/studio is not mounted.");
    expect(await toast(page)).toBeNull();
    await setAnswer(page, "get_storage_policy", { result: READY });
    await page.clock.runFor(1_000);
    await expect.poll(() => toast(page)).toBe("Storage available again — visual privacy remains on");
    expect(await page.isHidden("#storageGate")).toBe(true);
    await page.clock.runFor(3_000);
    expect(await toast(page)).toBeNull();
    expect((await calls(page, "set_visual_privacy")).map((c) => c.args.enabled)).toEqual([false, true]);
  });

  it("shows the engine offline without a gate and tells when it answers again", async () => {
    const page = await open({ handlers: handlers(READY, { get_storage_policy: { error: "The AI engine is not reachable." } }) });
    await expect.poll(() => text(page, "#storageConnectionBadge")).toBe("Offline");
    expect(await testLine(page)).toEqual(["error", "AI Qor Studio Is Reconnecting", "The AI engine is not reachable."]);
    expect(await text(page, "#driveButton .pill-detail")).toBe("Available while engine starts");
    expect(await page.isHidden("#storageGate")).toBe(true);
    await setAnswer(page, "get_storage_policy", { result: READY });
    await page.clock.runFor(1_000);
    await expect.poll(() => text(page, "#storageConnectionBadge")).toBe("Live");
    expect(await testLine(page)).toEqual(["ready", "Active Storage Is Ready", "/media/studio is active."]);
  });
});

describe("privacy", () => {
  it("reads the Privacy Controls, sends one member per change and restores a refused one", async () => {
    const page = await open({ handlers: handlers(READY, { set_privacy_controls: { error: "Invalid privacy settings." } }) });
    await expect.poll(() => text(page, "#privacyControlsStatus")).toBe("Privacy settings are active.");
    expect(await page.evaluate(() => document.body.classList.contains("privacy-all-previews"))).toBe(true);
    await openStorage(page);
    await page.click("[data-settings-tab='privacy']");
    expect(await text(page, "label:has(#windowsHiddenSwitch)")).toBe("Also Hide in the File Manager");
    await page.click("label:has(#hideCoveredFoldersSwitch)");
    await expect.poll(() => text(page, "#privacyControlsStatus")).toBe("Privacy setting unchanged: Invalid privacy settings.");
    expect(await page.isChecked("#hideCoveredFoldersSwitch")).toBe(false);
    expect((await calls(page, "set_privacy_controls")).map((c) => c.args)).toEqual([{ request: { hideCoveredFolders: true } }]);

    await setAnswer(page, "set_privacy_controls", { result: { hideCoveredFolders: true, blurAllPreviews: false, windowsHidden: false, hideSensitiveText: false } });
    await page.click("label:has(#hideCoveredFoldersSwitch)");
    await expect.poll(() => page.evaluate(() => document.body.className)).toContain("privacy-folders");
    expect(await page.evaluate(() => document.body.classList.contains("privacy-all-previews"))).toBe(false);
    expect(await page.isChecked("#blurAllPreviewsSwitch")).toBe(false);
  });

  it("clears the drafts even when the Assistant history cannot be reached", async () => {
    const page = await open({
      handlers: handlers(READY, { clear_private_history: { error: "The AI engine is not reachable." } }),
      storage: {
        "qor-prompt-draft": "a secret prompt",
        "qor-video-prompt-draft": "v",
        "qor-video-negative-prompt-draft": "vn",
      },
    });
    await expect.poll(() => page.inputValue("#promptInput")).toBe("a secret prompt");
    await page.evaluate(() => localStorage.setItem("qor-negative-prompt-draft", "n"));
    const cleared = page.evaluate(() => new Promise<boolean>((resolve) => document.addEventListener("qor:private-history-cleared", () => resolve(true))));
    acceptDialogs(page);
    await openStorage(page);
    await page.click("[data-settings-tab='privacy']");
    await page.click("#clearPrivateData");
    await expect.poll(() => toast(page)).toBe("Drafts cleared; Assistant history needs attention");
    expect(await cleared).toBe(true);
    expect(await text(page, "#privateDataStatus")).toBe("Saved drafts were cleared, but Assistant history could not be reached: The AI engine is not reachable.");
    expect(await page.inputValue("#promptInput")).toBe("");
    const stored = await page.evaluate(() => Object.fromEntries(Object.entries(localStorage).filter(([key]) => key.includes("draft"))));
    expect(stored).toEqual({ "qor-private-draft-recovery-blocked": "true" });
    expect(await page.isDisabled("#clearPrivateData")).toBe(false);
  });
});
