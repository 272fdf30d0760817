// The LoRAs tab of the Model Manager in headless Chromium, against a scripted bridge and a fake
// clock: the library rows and their refresh, aliases, verify and uninstall, the LoRA package
// review and install (also for a recovery row), the completion dialog and the closing rule.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { calls, setAnswer, settle } from "./mock-bridge";
import { FILM, INK, installResult, loraHandlers, loraReview, openLoras, PAPER } from "./lora-fixtures";
import { answerDialogs, focusedKey, shownToast } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const count = async (page: Page, command: Parameters<typeof calls>[1]) => (await calls(page, command)).length;
const stored = (page: Page, key: string) => page.evaluate((name) => localStorage.getItem(name), key);
const VERIFIED = { ok: true, installationId: "ink-1", loraId: "ink-wash", name: "Ink Wash", version: "2.0.0", files: 3, installedBytes: 5 * 1024 ** 2 };

/** The LoRAs tab as shown: counter, message, and each row's texts and buttons. */
function tab(page: Page) {
  return page.evaluate(() => {
    const counter = document.querySelector("[data-model-manager-count='lora']")!;
    return {
      counter: `${counter.textContent} (${counter.getAttribute("aria-label")})`,
      installer: !document.getElementById("loraPackageInstaller")!.hidden,
      message: document.querySelector("#modelManagerList .manager-message")?.textContent ?? null,
      rows: [...document.querySelectorAll<HTMLElement>("#modelManagerList .lora-library-row")].map((row) => {
        const badge = row.querySelector(".status-badge")!;
        return [
          ...[...row.querySelectorAll(".row-text > *")].map((line) => line.textContent),
          `[${badge.textContent}${badge.classList.contains("incompatible") ? " !" : ""}]`,
          ...[...row.querySelectorAll<HTMLElement>(".lora-row-body > .summary")].map((line) => line.textContent),
          ...[...row.querySelectorAll<HTMLButtonElement>(".row-actions button")].map(
            (button) => `${button.textContent}${button.disabled ? " (off)" : ""} «${button.getAttribute("aria-label")}»`,
          ),
        ];
      }),
    };
  });
}

/** The LoRA review card as shown. */
function card(page: Page) {
  return page.evaluate(() => {
    const text = (id: string) => document.getElementById(id)!.textContent;
    const link = document.querySelector<HTMLAnchorElement>("#loraPackageLicense a");
    const line = document.getElementById("loraPackageCompatibility")!;
    const install = document.getElementById("installLoraPackage") as HTMLButtonElement;
    return {
      shown: !document.getElementById("loraPackageReview")!.hidden,
      name: text("loraPackageName"),
      summary: text("loraPackageSummary"),
      models: text("loraPackageModels"),
      facts: [text("loraPackagePublisher"), text("loraPackageSize"), text("loraPackageRuntime")],
      license: link ? `link ${link.textContent} -> ${link.getAttribute("href")}` : `text ${text("loraPackageLicense")}`,
      compatibility: line.hidden ? null : `${line.textContent} (${line.classList.contains("information") ? "information" : "incompatible"})`,
      install: `${install.textContent}:${install.disabled}`,
    };
  });
}

const tick = async (page: Page, ...ids: string[]) => {
  for (const id of ids) await page.check(`#${id}`);
};

describe("the library rows", () => {
  it("lists installed and recovery rows with their lines, statuses and named actions, and filters them", async () => {
    const page = await open({ handlers: loraHandlers() });
    await openLoras(page);
    await expect.poll(async () => (await tab(page)).rows.length).toBe(5);
    expect(await tab(page)).toEqual({
      counter: "5 (5 installed)",
      installer: true,
      message: null,
      rows: [
        [
          "Ink Wash",
          "Signed: Ink Wash 2.0.0 · For WAI v17 + Z-Image Turbo · Rank 16",
          "[Verified]",
          "3 files · 5.0 MB",
          "Save Name (off) «Save Name for Ink Wash»",
          "Reset Name (off) «Reset Name for Ink Wash»",
          "Verify «Verify Ink Wash»",
          "Uninstall «Uninstall Ink Wash»",
        ],
        [
          "Film Grain",
          "2.0.0 · For Unknown Model · Rank —",
          "[A payload file changed after install. !]",
          "3 files · 5.0 MB",
          "Save Name (off) «Save Name for Film Grain»",
          "Reset Name (off) «Reset Name for Film Grain»",
          "Uninstall «Uninstall Film Grain»",
        ],
        ["Paper Texture", "Affected LoRA: Paper Texture", "[The installation was interrupted. !]", "Choose Package «Choose Package for Paper Texture»"],
        ["LoRA Recovery Required", "Affected LoRA: Uninstall Recovery Required", "[Recovery Required !]", "Retry Uninstall «Retry Uninstall Uninstall Recovery Required»"],
        ["LoRA Recovery Required", "A preserved installation needs attention before it can be used.", "[The installation folder is not safe. !]"],
      ],
    });
    expect(await page.getAttribute("[data-focus-key='name:lora:ink-1']", "aria-label")).toBe("Display Name for Ink Wash");

    // A compatible model's label matches; so does a recovery row's name; nothing else does.
    const filtered = async (query: string) => {
      await page.fill("#modelManagerSearch", query);
      const shown = await tab(page);
      return shown.message ?? shown.rows.map((row) => row[0]);
    };
    expect(await filtered("z-image")).toEqual(["Ink Wash"]);
    expect(await filtered("  PAPER ")).toEqual(["Paper Texture"]);
    expect(await filtered("film-grain")).toEqual(["Film Grain"]);
    expect(await filtered("watercolor")).toBe("No installed LoRAs match this filter.");
    await page.fill("#modelManagerSearch", "");
    await setAnswer(page, "get_managed_loras", { result: { loras: [] } });
    await page.click("#modelManagerTabImage");
    await page.click("#modelManagerTabLora");
    await expect.poll(async () => (await tab(page)).message).toBe("No signed LoRA packages are installed.");
    expect((await tab(page)).counter).toBe("0 (0 installed)");
  });

  it("loads once at a time, keeps the last rows after a failed refresh, and shows the error while nothing loaded", async () => {
    const page = await open({ handlers: loraHandlers({ get_managed_loras: { hold: true } }) });
    await openLoras(page);
    // Opening started a load; choosing the tab joined it.
    expect(await count(page, "get_managed_loras")).toBe(1);
    expect(await tab(page)).toMatchObject({ counter: "… (Loading installed LoRAs)", message: "Loading installed LoRAs…" });
    await settle(page, "get_managed_loras", { error: "The managed LoRA store is unavailable." });
    await expect.poll(async () => (await tab(page)).message).toBe("LoRAs unavailable: The managed LoRA store is unavailable.");
    expect(await shownToast(page)).toBe("LoRAs not refreshed: The managed LoRA store is unavailable.");

    await page.click("#modelManagerTabImage");
    await page.click("#modelManagerTabLora");
    // A new load clears the error at once; the tab waits for its answer.
    expect(await tab(page)).toMatchObject({ message: "Loading installed LoRAs…" });
    await settle(page, "get_managed_loras", { result: { loras: [INK] } });
    await expect.poll(async () => (await tab(page)).counter).toBe("1 (1 installed)");

    await page.click("#modelManagerTabImage");
    await page.click("#modelManagerTabLora");
    await settle(page, "get_managed_loras", { error: "busy" });
    await expect.poll(() => shownToast(page)).toBe("LoRAs not refreshed: busy");
    expect((await tab(page)).rows.map((row) => row[0])).toEqual(["Ink Wash"]);
  });
});

describe("display names", () => {
  it("stores an alias cut to 80 characters, names the LoRA by it everywhere, and removes it for blank text", async () => {
    const page = await open({
      handlers: loraHandlers(),
      // Kept: a valid entry; dropped: a key that is no installation id and a value over 80 characters.
      storage: { "qor-lora-aliases": JSON.stringify({ "film-1": "  Grain  ", "Ink 1": "Bad key", "ink-1": "x".repeat(81) }) },
    });
    await openLoras(page);
    await expect.poll(async () => (await tab(page)).rows.length).toBe(5);
    expect((await tab(page)).rows.slice(0, 2).map((row) => row[0])).toEqual(["Ink Wash", "Grain"]);

    const field = "[data-focus-key='name:lora:ink-1']";
    expect(await page.getAttribute(field, "placeholder")).toBe("Ink Wash");
    const long = "A".repeat(90);
    await page.evaluate(([selector, value]) => {
      const input = document.querySelector<HTMLInputElement>(selector!)!;
      input.value = value!;
      input.dispatchEvent(new Event("input"));
    }, [field, long]);
    await page.press(field, "Enter");
    expect(JSON.parse((await stored(page, "qor-lora-aliases"))!)).toEqual({ "film-1": "Grain", "ink-1": "A".repeat(80) });
    expect((await tab(page)).rows[0]!.slice(0, 1)).toEqual(["A".repeat(80)]);
    expect(await page.getAttribute("[data-focus-key='lora-verify:ink-1']", "aria-label")).toBe(`Verify ${"A".repeat(80)}`);

    await page.fill(field, "   ");
    await page.click("[data-focus-key='save-name:lora:ink-1']");
    expect(JSON.parse((await stored(page, "qor-lora-aliases"))!)).toEqual({ "film-1": "Grain" });
    await page.click("[data-focus-key='reset-name:lora:film-1']");
    expect(JSON.parse((await stored(page, "qor-lora-aliases"))!)).toEqual({});
    expect((await tab(page)).rows.slice(0, 2).map((row) => row[0])).toEqual(["Ink Wash", "Film Grain"]);
  });
});

describe("verify and uninstall", () => {
  it("verifies with the button busy, refreshes the library, and reports warnings and failures", async () => {
    const page = await open({ handlers: loraHandlers({ verify_installed_lora: { hold: true } }) });
    await openLoras(page);
    await expect.poll(async () => (await tab(page)).rows.length).toBe(5);
    const verify = "[data-focus-key='lora-verify:ink-1']";
    await page.click(verify);
    expect((await tab(page)).rows[0]).toContain("Verifying… (off) «Verifying… Ink Wash»");
    expect((await calls(page, "verify_installed_lora"))[0]!.args).toEqual({ installationId: "ink-1" });
    const loads = await count(page, "get_managed_loras");
    await settle(page, "verify_installed_lora", { result: VERIFIED });
    await expect.poll(() => count(page, "get_managed_loras")).toBe(loads + 1);
    await expect.poll(() => shownToast(page)).toBe("Ink Wash 2.0.0 passed full verification");
    expect((await tab(page)).rows[0]).toContain("Verify «Verify Ink Wash»");

    await page.click(verify);
    await settle(page, "verify_installed_lora", { result: { ...VERIFIED, maintenanceWarning: "Verified, but restart the app before generating." } });
    await expect.poll(() => shownToast(page)).toBe("Verified, but restart the app before generating.");
    await page.click(verify);
    await settle(page, "verify_installed_lora", { error: "A payload file changed after install." });
    await expect.poll(() => shownToast(page)).toBe("LoRA verification failed: A payload file changed after install.");
    expect(await page.isEnabled(verify)).toBe(true);
  });

  it("uninstalls a LoRA chosen for two models: both choices go and its trigger leaves the prompt", async () => {
    const choice = { installationId: "ink-1", loraId: "ink-wash", useTrigger: true, triggers: ["inkstyle"] };
    const page = await open({
      handlers: loraHandlers({ uninstall_managed_lora: { hold: true } }),
      storage: {
        "qor-lora-selections": JSON.stringify({ "wai-v17": choice, "zimage-turbo": choice }),
        "qor-selected-models": JSON.stringify(["wai-v17", "zimage-turbo"]),
      },
    });
    const asked = answerDialogs(page, true);
    await expect.poll(() => count(page, "get_loras_for_models")).toBe(1);
    // The user wrote the trigger into the prompt by hand after the choices loaded.
    await page.fill("#promptInput", "inkstyle, a quiet harbor at dusk");
    await openLoras(page);
    await expect.poll(async () => (await tab(page)).rows.length).toBe(5);
    await page.click("[data-focus-key='lora-uninstall:ink-1']");
    expect(asked).toEqual([
      "Uninstall Ink Wash? Its managed files will be permanently deleted and cannot be restored from the Recycle Bin. Generated images remain in Archive.",
    ]);
    expect((await tab(page)).rows[0]).toContain("Uninstalling… (off) «Uninstalling… Ink Wash»");

    const loads = await count(page, "get_managed_loras");
    await setAnswer(page, "get_managed_loras", { result: { loras: [FILM, PAPER] } });
    await settle(page, "uninstall_managed_lora", { result: { ok: true, installationId: "ink-1", loraId: "ink-wash", name: "Ink Wash", receiptVerified: true } });
    await expect.poll(() => shownToast(page)).toBe("Ink Wash was permanently uninstalled");
    expect(await count(page, "get_managed_loras")).toBe(loads + 1);
    expect(JSON.parse((await stored(page, "qor-lora-selections"))!)).toEqual({});
    expect(await page.inputValue("#promptInput")).toBe("a quiet harbor at dusk");
    expect(await stored(page, "qor-prompt-draft")).toBe("a quiet harbor at dusk");
    expect((await tab(page)).rows.map((row) => row[0])).toEqual(["Film Grain", "Paper Texture"]);
  });

  it("asks again for a retry, sends nothing when told No, and toasts a refusal", async () => {
    const page = await open({ handlers: loraHandlers({ uninstall_managed_lora: { error: "Select a valid installed LoRA." } }) });
    const asked: string[] = [];
    const answers = [false, true];
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      void (answers.shift() ? dialog.accept() : dialog.dismiss());
    });
    await openLoras(page);
    await expect.poll(async () => (await tab(page)).rows.length).toBe(5);
    await page.click("[data-focus-key='lora-uninstall:sketch-1']");
    expect(await count(page, "uninstall_managed_lora")).toBe(0);
    await page.click("[data-focus-key='lora-uninstall:sketch-1']");
    expect(asked[1]).toBe(
      "Retry uninstall for Uninstall Recovery Required? Its managed files will be permanently deleted and cannot be restored from the Recycle Bin. Generated images remain in Archive.",
    );
    await expect.poll(() => shownToast(page)).toBe("LoRA not uninstalled: Select a valid installed LoRA.");
    expect((await tab(page)).rows[3]).toContain("Retry Uninstall «Retry Uninstall Uninstall Recovery Required»");
  });
});

describe("LoRA package installs", () => {
  it("reviews a dormant compatible package, an incompatible one, and keeps a javascript: licence as text", async () => {
    const dormant = loraReview({ compatibleModelIds: [], dormant: true }, { loraVersion: "", releaseChannel: "" });
    const page = await open({ handlers: loraHandlers({ pick_lora_bundle: { result: dormant } }) });
    await openLoras(page);
    await page.click("#chooseLoraPackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    expect(await card(page)).toEqual({
      shown: true,
      name: "Ink Wash",
      summary: "unknown · Rank 16 · Strength 0.8",
      models: "No compatible model installed yet — the LoRA will remain available until one is installed",
      facts: ["QOR-ED25519-77aa", "18.0 MB", "qor-lora-sdxl 1"],
      license: "text CreativeML Open RAIL-M",
      compatibility: "This LoRA can be installed now and will appear automatically when a compatible model is installed. (information)",
      install: "Install LoRA Package:true",
    });
    await tick(page, "loraPackagePublisherConfirm");
    expect((await card(page)).install).toBe("Install LoRA Package:true");
    await tick(page, "loraPackageLicenseConfirm");
    expect((await card(page)).install).toBe("Install LoRA Package:false");

    // A second pick shows the new review with its boxes cleared.
    const incompatible = loraReview({ compatible: false, incompatibleReason: null }, { license: { file: "LICENSE", name: "MIT", sourceUrl: "https://example.org/license" } });
    await setAnswer(page, "pick_lora_bundle", { result: incompatible });
    await page.click("#chooseLoraPackage");
    await expect.poll(async () => (await card(page)).summary).toBe("Version 2.0.0 · stable · Rank 16 · Strength 0.8");
    expect(await card(page)).toMatchObject({
      models: "WAI v17",
      license: "link MIT -> https://example.org/license",
      compatibility: "This LoRA does not expose a supported model interface. (incompatible)",
    });
    await tick(page, "loraPackagePublisherConfirm", "loraPackageLicenseConfirm");
    expect((await card(page)).install).toBe("Install LoRA Package:true");

    // A cancelled file dialog leaves the card; Cancel discards it.
    await setAnswer(page, "pick_lora_bundle", { result: null });
    await page.click("#chooseLoraPackage");
    await expect.poll(() => page.textContent("#chooseLoraPackage")).toBe("Choose Package");
    expect((await card(page)).shown).toBe(false);
  });

  it("installs a recovery row's package under its id, refreshes the inventories, and ends in the completion dialog", async () => {
    const page = await open({
      handlers: loraHandlers({ pick_lora_bundle: { result: loraReview() }, install_lora_bundle: { hold: true } }),
    });
    const asked = answerDialogs(page, true);
    await openLoras(page);
    await expect.poll(async () => (await tab(page)).rows.length).toBe(5);
    await page.click("[data-focus-key='lora-recover:paper-1']");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    await tick(page, "loraPackagePublisherConfirm", "loraPackageLicenseConfirm");
    await page.click("#installLoraPackage");
    expect(asked).toEqual(["Install Ink Wash 2.0.0 for WAI v17?"]);
    expect((await calls(page, "install_lora_bundle"))[0]!.args).toEqual({
      reviewToken: "c".repeat(64),
      licenseAcknowledged: true,
      deletePackageAfterInstall: false,
      recoveryInstallationId: "paper-1",
    });
    expect(await card(page)).toMatchObject({ install: "Installing and Verifying…:true" });
    expect(await page.isDisabled("#chooseLoraPackage")).toBe(true);

    // Closing waits for the install.
    await page.click("#modelManagerDone");
    expect(await shownToast(page)).toBe("Wait for the active package installation before closing Model Library");
    expect(await page.isVisible("#modelManager")).toBe(true);

    const inventories = await count(page, "get_loras_for_models");
    const loads = await count(page, "get_managed_loras");
    await settle(page, "install_lora_bundle", { result: installResult({ files: 4, packageDeleted: true, maintenanceWarning: "Restart the app before generating." }) });
    await expect.poll(() => page.isVisible("#loraInstallComplete")).toBe(true);
    expect(await count(page, "get_loras_for_models")).toBe(inventories + 1);
    expect((await calls(page, "get_loras_for_models")).at(-1)!.args).toEqual({ models: ["wai-v17"] });
    expect(await count(page, "get_managed_loras")).toBe(loads + 1);
    expect(await page.textContent("#loraInstallCompleteText")).toBe("Ink Wash is installed beneath its compatible image model.");
    expect(await page.textContent("#loraInstallCompleteDetail")).toBe(
      "4 signed payload files passed validation. The downloaded package was moved to the Recycle Bin. Restart the app before generating.",
    );
    await expect.poll(() => focusedKey(page)).toBe("loraInstallUse");
    expect((await card(page)).shown).toBe(false);

    // The model can be chosen: it is selected with its chooser open, on the Create screen.
    await page.click("#loraInstallUse");
    expect(await page.isHidden("#modelManager")).toBe(true);
    expect(JSON.parse((await stored(page, "qor-selected-models"))!)).toContain("wai-v17");
    await expect.poll(() => page.isVisible(".model-card[data-model='wai-v17'] .lora-dialog")).toBe(true);
  });

  it("shows a LoRA whose model cannot be chosen in the library, and Done closes the Model Manager", async () => {
    const page = await open({
      handlers: loraHandlers({
        pick_lora_bundle: { result: loraReview({ compatibleModelIds: ["hidden-one"] }) },
        install_lora_bundle: { result: installResult({ compatibleModelIds: ["hidden-one"] }) },
      }),
    });
    answerDialogs(page, true);
    await openLoras(page);
    await page.click("#chooseLoraPackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    await tick(page, "loraPackagePublisherConfirm", "loraPackageLicenseConfirm", "loraPackageDeleteAfter");
    await page.click("#installLoraPackage");
    await expect.poll(() => page.isVisible("#loraInstallComplete")).toBe(true);
    expect((await calls(page, "install_lora_bundle"))[0]!.args).toMatchObject({ deletePackageAfterInstall: true, recoveryInstallationId: null });
    await page.click("#loraInstallUse");
    expect(await page.isHidden("#loraInstallComplete")).toBe(true);
    expect(await page.inputValue("#modelManagerSearch")).toBe("Ink Wash");
    expect(await focusedKey(page)).toBe("modelManagerSearch");

    await setAnswer(page, "install_lora_bundle", { error: "The LoRA package changed after review. Choose it again and review it again." });
    await page.fill("#modelManagerSearch", "");
    await page.click("#chooseLoraPackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    await tick(page, "loraPackagePublisherConfirm", "loraPackageLicenseConfirm");
    await page.click("#installLoraPackage");
    await expect.poll(() => shownToast(page)).toBe("LoRA not installed: The LoRA package changed after review. Choose it again and review it again.");
    expect(await card(page)).toMatchObject({ shown: true, install: "Install LoRA Package:false" });
    expect(await page.isEnabled("#chooseLoraPackage")).toBe(true);
    await page.click("#modelManagerDone");
    expect(await page.isHidden("#modelManager")).toBe(true);
  });

  it("toasts a rejected package and drops a pick that answers after the Model Manager closed", async () => {
    const page = await open({ handlers: loraHandlers({ pick_lora_bundle: { error: "manifest signature verification failed" } }) });
    await openLoras(page);
    await page.click("#chooseLoraPackage");
    await expect.poll(() => shownToast(page)).toBe("LoRA package rejected: manifest signature verification failed");
    expect((await card(page)).shown).toBe(false);

    await setAnswer(page, "pick_lora_bundle", { hold: true });
    await page.click("#chooseLoraPackage");
    expect(await page.textContent("#chooseLoraPackage")).toBe("Verifying…");
    await page.click("#modelManagerDone");
    expect(await page.textContent("#chooseLoraPackage")).toBe("Choose Package");
    await settle(page, "pick_lora_bundle", { result: loraReview() });
    await page.click("#openModelManager");
    await page.click("#modelManagerTabLora");
    expect((await card(page)).shown).toBe(false);
  });
});
