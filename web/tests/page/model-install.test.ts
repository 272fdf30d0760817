// The model package install flow of the Model Manager in headless Chromium, against a scripted
// bridge and a fake clock: the review card and its Install rule, the install with its status
// polls and cancel, the closing refusal, and the completion dialog's routes.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { ModelManifest, ModelPackageReview, ModelRecord } from "../../src/generated/commands";
import { modelInstallResult, modelManifest, modelReview, models } from "../records";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { pageSession } from "./session";

const { open } = pageSession();

const image = (name: string, extra: Partial<ModelRecord> = {}): Partial<ModelRecord> => ({
  name,
  available: true,
  kind: "image",
  requiresPrompt: true,
  runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" },
  packageManaged: true,
  packageReceiptSigned: true,
  packageVersion: "1.0.0",
  ...extra,
});

const BEFORE = models({ alpha: image("Alpha") });
const AFTER = { ...BEFORE, ...models({ sketch: image("Sketch") }) };

function review(extra: Partial<ModelPackageReview> = {}, manifest: Partial<ModelManifest> = {}): ModelPackageReview {
  return modelReview({
    reviewToken: "a".repeat(64),
    packageKind: "image",
    installAllowed: true,
    runtimeSupported: false,
    incompatibleReason: "This app does not include the exact runtime required by this package.",
    signatureValid: true,
    publisherTrusted: false,
    dormant: true,
    manifestSha256: "b".repeat(64),
    manifest: modelManifest({
      name: "Sketch",
      packageVersion: "1.0.0",
      platform: { os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn", deviceFamilies: [], qnnRuntime: "2.49" },
      releaseChannel: "stable",
      publisherKeyId: "QOR-ED25519-0123abcd",
      license: { file: "LICENSE", name: "Apache-2.0", sourceUrl: "javascript:alert(1)" },
      installedBytes: 5 * 1024 ** 3,
      runtime: { id: "qor-sdxl-snapdragon", version: "2.49" },
      ...manifest,
    }),
    ...extra,
  });
}

const RESULT = modelInstallResult({ packageId: "sketch", packageKind: "image", name: "Sketch", version: "1.0.0", files: 12 });

const handlers = (more: Handlers = {}): Handlers => ({
  get_models: { result: { models: BEFORE } },
  pick_model_bundle: { result: review() },
  ...more,
});

const toast = (page: Page) =>
  page.evaluate(() => {
    const element = document.getElementById("toast")!;
    return element.classList.contains("show") ? element.textContent : null;
  });
const focused = (page: Page) => page.evaluate(() => document.activeElement?.id || null);
const statusPolls = async (page: Page) => (await calls(page, "get_model_install_status")).length;
const acceptDialogs = (page: Page) => {
  const asked: string[] = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    void dialog.accept();
  });
  return asked;
};

/** The review card as shown. */
function card(page: Page) {
  return page.evaluate(() => {
    const text = (id: string) => document.getElementById(id)!.textContent;
    const link = document.querySelector<HTMLAnchorElement>("#modelPackageLicense a");
    const line = document.getElementById("modelPackageCompatibility")!;
    return {
      shown: !document.getElementById("modelPackageReview")!.hidden,
      name: text("modelPackageName"),
      summary: text("modelPackageSummary"),
      publisher: text("modelPackagePublisher"),
      license: link ? `link ${link.textContent} -> ${link.getAttribute("href")} (${link.rel}, ${link.target})` : `text ${text("modelPackageLicense")}`,
      size: text("modelPackageSize"),
      runtime: text("modelPackageRuntime"),
      compatibility: line.hidden ? null : `${line.textContent}${line.classList.contains("incompatible") ? " (incompatible)" : ""}`,
      boxes: ["modelPackagePublisherConfirm", "modelPackageLicenseConfirm", "modelPackageDeleteAfter"].map((id) => (document.getElementById(id) as HTMLInputElement).checked),
      install: `${text("installModelPackage")}:${(document.getElementById("installModelPackage") as HTMLButtonElement).disabled}`,
      choose: `${text("chooseModelPackage")}:${(document.getElementById("chooseModelPackage") as HTMLButtonElement).disabled}`,
    };
  });
}

function progress(page: Page) {
  return page.evaluate(() => {
    const panel = document.getElementById("modelPackageInstallProgress")!;
    if (panel.hidden) return null;
    const text = (id: string) => document.getElementById(id)!.textContent;
    return {
      phase: text("modelInstallPhase"),
      percent: text("modelInstallPercent"),
      bar: (document.getElementById("modelInstallBar") as HTMLProgressElement).value,
      detail: text("modelInstallDetail"),
      cancel: (document.getElementById("cancelModelInstall") as HTMLButtonElement).disabled,
    };
  });
}

async function chooseReview(page: Page) {
  await expect.poll(async () => (await calls(page, "get_models")).length).toBe(1);
  await page.click("#openModelManager");
  await page.click("#chooseModelPackage");
  await expect.poll(async () => (await card(page)).shown).toBe(true);
}

describe("the review card", () => {
  it("shows a review without its runtime with the reason and allows Install once both boxes are ticked; a javascript: licence is text", async () => {
    const page = await open({ handlers: handlers({ pick_model_bundle: { hold: true } }) });
    await expect.poll(async () => (await calls(page, "get_models")).length).toBe(1);
    await page.click("#openModelManager");
    await page.click("#chooseModelPackage");
    expect((await card(page)).choose).toBe("Verifying…:true");
    await settle(page, "pick_model_bundle", { result: review() });
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    expect(await card(page)).toEqual({
      shown: true,
      name: "Sketch 1.0.0",
      summary: "ARM64 · QUALCOMM-QNN · STABLE",
      publisher: "QOR-ED25519-0123abcd",
      license: "text Apache-2.0",
      size: "5.00 GB",
      runtime: "qor-sdxl-snapdragon 2.49",
      compatibility: "This app does not include the exact runtime required by this package. (incompatible)",
      boxes: [false, false, false],
      install: "Install Model Package:true",
      choose: "Choose Package:false",
    });
    await page.check("#modelPackagePublisherConfirm");
    expect((await card(page)).install).toBe("Install Model Package:true");
    await page.check("#modelPackageLicenseConfirm");
    expect((await card(page)).install).toBe("Install Model Package:false");
    await page.uncheck("#modelPackagePublisherConfirm");
    expect((await card(page)).install).toBe("Install Model Package:true");
  });

  it("links an https licence without a referrer, shows an unnamed package plainly, and never allows a video package", async () => {
    const https = review({ runtimeSupported: true }, { license: { file: "LICENSE", name: "Model Terms", sourceUrl: "https://example.com/terms" }, name: "", installedBytes: 1536 * 1024, releaseChannel: "" });
    const page = await open({ handlers: handlers({ pick_model_bundle: { result: https } }) });
    await chooseReview(page);
    expect(await card(page)).toMatchObject({
      name: "Unnamed Model 1.0.0",
      summary: "ARM64 · QUALCOMM-QNN",
      license: "link Model Terms -> https://example.com/terms (noreferrer noopener, _blank)",
      size: "1.5 MB",
      compatibility: null,
    });

    await setAnswer(page, "pick_model_bundle", { result: review({ packageKind: "video", runtimeSupported: true, installAllowed: true }, { license: { file: "LICENSE", name: "", sourceUrl: "https://user:secret@example.com/" } }) });
    await page.click("#chooseModelPackage");
    await expect.poll(async () => (await card(page)).compatibility).toBe("Video workflows are unavailable in this hardware release. (incompatible)");
    expect((await card(page)).license).toBe("text License Unavailable");
    await page.check("#modelPackagePublisherConfirm");
    await page.check("#modelPackageLicenseConfirm");
    expect((await card(page)).install).toBe("Install Model Package:true");
  });

  it("clears the boxes for a second package, keeps the card when the file dialog is cancelled, and rejects with its lead", async () => {
    const page = await open({ handlers: handlers() });
    await chooseReview(page);
    await page.check("#modelPackagePublisherConfirm");
    await page.check("#modelPackageLicenseConfirm");
    await page.check("#modelPackageDeleteAfter");
    await setAnswer(page, "pick_model_bundle", { result: review({}, { name: "Second" }) });
    await page.click("#chooseModelPackage");
    await expect.poll(async () => (await card(page)).name).toBe("Second 1.0.0");
    expect((await card(page)).boxes).toEqual([false, false, false]);

    await page.check("#modelPackagePublisherConfirm");
    await setAnswer(page, "pick_model_bundle", { result: null });
    await page.click("#chooseModelPackage");
    await expect.poll(async () => (await card(page)).choose).toBe("Choose Package:false");
    expect(await card(page)).toMatchObject({ shown: true, name: "Second 1.0.0", boxes: [true, false, false] });

    await setAnswer(page, "pick_model_bundle", { error: "manifest signature verification failed" });
    await page.click("#chooseModelPackage");
    await expect.poll(() => toast(page)).toBe("Package rejected: manifest signature verification failed");
    expect(await card(page)).toMatchObject({ shown: false, boxes: [false, false, false], install: "Install Model Package:true", choose: "Choose Package:false" });
  });
});

describe("installing", () => {
  it("installs under its own id, polls the status 500 ms apart also after a failed poll, and refuses to close meanwhile", async () => {
    const page = await open({
      handlers: handlers({
        install_model_bundle: { hold: true },
        get_model_install_status: { result: { active: true, installId: "any", phase: "Copying payload", detail: "model.bin", percent: 42.4, cancelling: false } },
      }),
    });
    await chooseReview(page);
    const asked = acceptDialogs(page);
    await page.check("#modelPackagePublisherConfirm");
    await page.check("#modelPackageLicenseConfirm");
    await page.check("#modelPackageDeleteAfter");
    await page.click("#installModelPackage");
    expect(asked).toEqual(["Install Sketch 1.0.0? The verified package will be added to AI Qor Studio."]);
    const [install] = await calls(page, "install_model_bundle");
    expect(install!.args).toEqual({ installId: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/), reviewToken: "a".repeat(64), licenseAcknowledged: true, deletePackageAfterInstall: true });
    await expect.poll(() => progress(page)).toEqual({ phase: "Copying payload", percent: "42%", bar: 42.4, detail: "model.bin", cancel: false });
    expect((await calls(page, "get_model_install_status"))[0]!.args).toEqual({ installId: install!.args.installId });
    expect(await card(page)).toMatchObject({ install: "Installing…:true", choose: "Choose Package:true" });
    expect(await page.isDisabled("#cancelModelPackage")).toBe(true);

    expect(await statusPolls(page)).toBe(1);
    await page.clock.runFor(499);
    expect(await statusPolls(page)).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => statusPolls(page)).toBe(2);
    await setAnswer(page, "get_model_install_status", { error: "The install status is unavailable." });
    await page.clock.runFor(500);
    await expect.poll(() => statusPolls(page)).toBe(3);
    await page.clock.runFor(500);
    await expect.poll(() => statusPolls(page)).toBe(4);
    expect((await progress(page))!.phase).toBe("Copying payload");

    // Ticking a box again during the install changes nothing.
    await page.uncheck("#modelPackageLicenseConfirm");
    await page.check("#modelPackageLicenseConfirm");
    expect((await card(page)).install).toBe("Installing…:true");

    await page.click("#modelManagerDone");
    expect(await toast(page)).toBe("Wait for the active package installation before closing Model Library");
    await page.keyboard.press("Escape");
    expect(await page.isVisible("#modelManager")).toBe(true);

    await setAnswer(page, "get_model_install_status", { result: { active: true, installId: "any", phase: "Copying payload", percent: 180, cancelling: true } });
    await page.click("#cancelModelInstall");
    await expect.poll(async () => (await calls(page, "cancel_model_install")).length).toBe(1);
    await expect.poll(() => progress(page)).toEqual({
      phase: "Cancelling Installation",
      percent: "100%",
      bar: 100,
      detail: "Finishing the current verified file operation, then removing incomplete staging data.",
      cancel: true,
    });

    await settle(page, "install_model_bundle", { error: "The model package installation was cancelled." });
    await expect.poll(() => toast(page)).toBe("Model not installed: The model package installation was cancelled.");
    expect(await progress(page)).toBeNull();
    expect(await card(page)).toMatchObject({ shown: true, install: "Install Model Package:false", choose: "Choose Package:false" });
    expect(await page.isDisabled("#cancelModelPackage")).toBe(false);
    const polls = await statusPolls(page);
    await page.clock.runFor(2_000);
    expect(await statusPolls(page)).toBe(polls);
  });

  it("ends an available model's install in its completion dialog, and Use Installed Model selects it in the Create list", async () => {
    const page = await open({ handlers: handlers({ install_model_bundle: { hold: true }, get_model_install_status: { hold: true } }) });
    await chooseReview(page);
    acceptDialogs(page);
    await page.check("#modelPackagePublisherConfirm");
    await page.check("#modelPackageLicenseConfirm");
    await page.click("#installModelPackage");
    await expect.poll(() => statusPolls(page)).toBe(1);
    await setAnswer(page, "get_models", { result: { models: AFTER } });
    await settle(page, "install_model_bundle", { result: RESULT });
    await expect.poll(() => page.isVisible("#modelInstallComplete")).toBe(true);
    // The status poll that answers only now is ignored, and no further one follows.
    await settle(page, "get_model_install_status", { result: { active: true, installId: "x", phase: "Late", percent: 10 } });
    await page.clock.runFor(2_000);
    expect(await statusPolls(page)).toBe(1);
    expect(await progress(page)).toBeNull();

    const dialog = await page.evaluate(() => ({
      title: document.getElementById("modelInstallCompleteTitle")!.textContent,
      summary: document.getElementById("modelInstallCompleteSummary")!.textContent,
      detail: document.getElementById("modelInstallCompleteDetail")!.textContent,
      primary: document.getElementById("modelInstallPrimary")!.textContent,
    }));
    expect(dialog).toEqual({
      title: "Model Installed and Verified",
      summary: "Sketch 1.0.0 is installed and ready to use.",
      detail: "12 files installed. The model files and NPU context links passed final validation. The downloaded package was kept as a backup.",
      primary: "Use Installed Model",
    });
    await expect.poll(() => focused(page)).toBe("modelInstallPrimary");
    expect(await toast(page)).toBeNull();
    expect(await card(page)).toMatchObject({ shown: false, choose: "Choose Package:false" });
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qor-selected-models")))!)).toContain("sketch");

    await page.click("#modelInstallPrimary");
    await page.clock.runFor(50);
    expect(await page.isHidden("#modelManager")).toBe(true);
    expect(await page.evaluate(() => document.querySelector("#modelList .model-card[data-model='sketch'] input.model-check") === document.activeElement)).toBe(true);
    expect(await page.evaluate(() => (document.querySelector("#modelList .model-card[data-model='sketch'] input.model-check") as HTMLInputElement).checked)).toBe(true);
  });

  it("leads an unavailable model to its row, and an assistant without its runtime to Manage Runtimes", async () => {
    const unavailable = { ...BEFORE, ...models({ sketch: image("Sketch Unavailable", { available: false, kind: "utility" }) }) };
    const page = await open({ handlers: handlers({ install_model_bundle: { result: { ...RESULT, packageDeleted: true, maintenanceWarning: "The engine lease was not released." } } }) });
    await chooseReview(page);
    acceptDialogs(page);
    await setAnswer(page, "get_models", { result: { models: unavailable } });
    await page.check("#modelPackagePublisherConfirm");
    await page.check("#modelPackageLicenseConfirm");
    await page.click("#installModelPackage");
    await expect.poll(() => page.isVisible("#modelInstallComplete")).toBe(true);
    expect(await page.evaluate(() => [
      document.getElementById("modelInstallCompleteTitle")!.textContent,
      document.getElementById("modelInstallCompleteSummary")!.textContent,
      document.getElementById("modelInstallCompleteDetail")!.textContent,
      document.getElementById("modelInstallPrimary")!.textContent,
    ])).toEqual([
      "Model Installed but Unavailable",
      "Sketch 1.0.0 is installed, but one or more trusted runtime files are unavailable.",
      "12 files installed. The model files and NPU context links passed final validation. The downloaded package was moved to the Recycle Bin. The model remains excluded from generation until its runtime passes verification. The engine lease was not released.",
      "View Package Details",
    ]);
    await page.click("#modelInstallPrimary");
    expect(await page.isHidden("#modelInstallComplete")).toBe(true);
    expect(await page.inputValue("#modelManagerSearch")).toBe("Sketch Unavailable");
    expect(await page.getAttribute("#modelManagerTabTool", "aria-selected")).toBe("true");
    expect(await page.evaluate(() => [...document.querySelectorAll(".manager-row")].map((row) => row.getAttribute("data-model")))).toEqual(["sketch"]);
    await expect.poll(() => focused(page)).toBe("modelManagerSearch");

    await setAnswer(page, "install_model_bundle", { result: { ...RESULT, packageKind: "assistant", packageId: "caption-one" } });
    await page.click("#chooseModelPackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    await page.check("#modelPackagePublisherConfirm");
    await page.check("#modelPackageLicenseConfirm");
    await page.click("#installModelPackage");
    await expect.poll(() => page.evaluate(() => document.getElementById("modelInstallPrimary")!.textContent)).toBe("Manage Runtimes");
    expect(await page.evaluate(() => document.getElementById("modelInstallCompleteSummary")!.textContent)).toBe(
      "Sketch 1.0.0 is installed, but assistant access could not be verified. Check its runtime in Manage Runtimes.",
    );
    await page.click("#modelInstallPrimary");
    expect([await page.isHidden("#modelManager"), await page.isVisible("#runtimeManager")]).toEqual([true, true]);
  });
});
