// The LoRA converter above the Model Manager in headless Chromium, against a scripted bridge and
// a fake clock: opening and closing, the inspected source and what it proposes, the conversion
// with its progress events, the install of the converted package, and every way the flow ends.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { LoraConversionSource } from "../../src/generated/commands";
import { conversionResult, conversionTarget, loraSource } from "../records";
import { calls, emit, listeners, setAnswer, settle, type Handlers } from "./mock-bridge";
import { installResult, loraHandlers, openLoras } from "./lora-fixtures";
import { focusedKey, shownToast } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const SHA = "9F3C0D1E" + "ab".repeat(28);

function source(extra: Partial<LoraConversionSource> = {}): LoraConversionSource {
  return loraSource({
    token: "f".repeat(64),
    name: "Ember ﬁre².SAFETENSORS",
    bytes: 38 * 1024 ** 2,
    sha256: SHA,
    ranks: [16],
    dtypes: ["F16", "F32"],
    headerBytes: 9_000,
    tensorCount: 630,
    alphaCount: 210,
    sourceTensorCount: 630,
    targetCount: 210,
    completePairs: 208,
    incompletePairs: 2,
    metadataName: "",
    metadataVersion: "",
    metadataBaseModel: "Z-Image Turbo",
    metadataAuthor: "",
    metadataSourceUrl: "https://example.org/ember",
    metadataLicenseName: "Apache-2.0",
    metadataLicenseUrl: "",
    candidateTriggers: ["emberfire", "glow"],
    triggerSource: "explicit-metadata",
    candidateCompatible: true,
    candidateFamily: "zimage-turbo-512",
    candidateFactorCount: 210,
    ...extra,
  });
}

const target = (modelId: string, name: string, candidateFamily: string) =>
  conversionTarget({ modelId, name, contractId: `${candidateFamily}-contract`, rankClass: 16, candidateFamily, minimumScale: 0, maximumScale: 1.5 });

const TARGETS = {
  targets: [
    target("zimage-turbo", "Z-Image Turbo", "zimage-turbo-512"),
    target("flux-klein", "FLUX.2 Klein", "flux2-klein-9b"),
    target("zimage-turbo-v2", "Z-Image Turbo v2", "zimage-turbo-512"),
  ],
};

const REPORT = conversionResult({ installReviewToken: "e".repeat(64), outputName: "ember-fire2-1.0.0.qorlora", stagingCleanupComplete: true });

const handlers = (more: Handlers = {}) =>
  loraHandlers({
    get_lora_conversion_targets: { result: TARGETS },
    pick_lora_conversion_source: { result: source() },
    convert_lora_source: { result: REPORT },
    install_lora_bundle: { result: installResult({ compatibleModelIds: ["zimage-turbo"] }) },
    ...more,
  });

/** What the converter shows. */
function converter(page: Page) {
  return page.evaluate(() => {
    const text = (id: string) => document.getElementById(id)!.textContent;
    const value = (id: string) => (document.getElementById(id) as HTMLInputElement).value;
    const shown = (id: string) => !document.getElementById(id)!.hidden;
    const button = (id: string) => {
      const element = document.getElementById(id) as HTMLButtonElement;
      return `${element.textContent}${element.disabled ? " (off)" : ""}${element.hidden ? " (hidden)" : ""}`;
    };
    const result = document.getElementById("loraConversionResult")!;
    const panel = document.getElementById("loraConversionProgress")!;
    const bar = document.getElementById("loraConversionBar") as HTMLProgressElement;
    const use = document.getElementById("loraConversionUseTrigger") as HTMLInputElement;
    return {
      open: shown("loraConverterDialog"),
      line: text("loraSourceLine"),
      facts: shown("loraSourceFacts") ? ["loraSourceFile", "loraSourceInventory", "loraSourceRank", "loraSourceSha"].map(text) : null,
      detected: shown("loraSourceSummary") ? text("loraDetectedName") : null,
      models: text("loraConversionModels"),
      details: ["loraSourceBaseModel", "loraSourceTriggerSource", "loraSourceLicense", "loraSourceUrl"].map(text),
      fields: {
        name: value("loraConversionName"),
        trigger: value("loraConversionTrigger"),
        use: `${use.checked}${use.disabled ? " (off)" : ""}`,
        packageId: value("loraConversionPackageId"),
        version: value("loraConversionVersion"),
      },
      result: result.hidden ? null : `${result.textContent}${result.classList.contains("error") ? " (error)" : ""}${result.classList.contains("complete") ? " (complete)" : ""}`,
      progress: panel.hidden
        ? null
        : {
            stage: text("loraConversionStage"),
            percent: text("loraConversionPercent"),
            bar: bar.value,
            valueText: bar.getAttribute("aria-valuetext"),
            detail: text("loraConversionDetail"),
            marks: ["complete", "error"].filter((mark) => panel.classList.contains(mark)),
          },
      buttons: ["chooseLoraSource", "closeLoraConverter", "cancelLoraConversion", "convertLoraSource"].map(button),
    };
  });
}

async function openConverter(page: Page): Promise<void> {
  await openLoras(page);
  await page.click("#openLoraConverter");
  await expect.poll(async () => (await calls(page, "get_lora_conversion_targets")).length).toBe(1);
}

async function chooseSource(page: Page): Promise<void> {
  await page.click("#chooseLoraSource");
  await expect.poll(async () => {
    const shown = await converter(page);
    return shown.facts !== null && shown.buttons[0] === "Choose Safetensors";
  }).toBe(true);
}

describe("opening and the inspected source", () => {
  it("opens on Choose Safetensors, shows the source and its proposals, and gives focus back to Convert LoRA", async () => {
    const page = await open({ handlers: handlers() });
    await openConverter(page);
    expect(await focusedKey(page)).toBe("chooseLoraSource");
    expect(await converter(page)).toMatchObject({
      open: true,
      line: "The original file remains untouched.",
      facts: null,
      detected: null,
      fields: { name: "", trigger: "", use: "false (off)", packageId: "", version: "1.0.0" },
      result: null,
      progress: null,
      buttons: ["Choose Safetensors", "×", "Cancel", "Convert & Install (off)"],
    });

    await chooseSource(page);
    expect(await converter(page)).toMatchObject({
      line: "The bounded header matches the Z-Image Turbo 512 rank-16 converter candidate. Exact targets, shapes, alpha, and finite values are checked during conversion.",
      facts: ["Ember ﬁre².SAFETENSORS · 38.0 MB", "208/210 complete pairs · 630 tensors · 2 incomplete", "Rank 16 · F16, F32", SHA],
      detected: "Ember ﬁre²",
      models: "Compatible with Z-Image Turbo and Z-Image Turbo v2",
      details: ["Z-Image Turbo", "Explicit Safetensors Metadata", "Apache-2.0", "https://example.org/ember"],
      fields: { name: "Ember ﬁre²", trigger: "emberfire\nglow", use: "true", packageId: "ember-fire2", version: "1.0.0" },
      result: "Ready to convert. Review the detected name and trigger if needed.",
      buttons: ["Choose Safetensors", "×", "Cancel", "Convert & Install"],
    });
    // The metadata address stays text.
    expect(await page.locator("#loraConverterDialog a").count()).toBe(0);

    // An empty Package ID follows the Name as it is typed; a blank field blocks Convert.
    await page.fill("#loraConversionPackageId", "");
    expect((await converter(page)).buttons[3]).toBe("Convert & Install (off)");
    await page.fill("#loraConversionName", "Ember Glow");
    expect((await converter(page)).fields.packageId).toBe("ember-glow");
    await page.fill("#loraConversionTrigger", " , \n ");
    expect((await converter(page)).fields.use).toBe("false (off)");

    await page.keyboard.press("Escape");
    expect(await page.isHidden("#loraConverterDialog")).toBe(true);
    expect(await focusedKey(page)).toBe("openLoraConverter");
    expect(await page.isVisible("#modelManager")).toBe(true);
  });

  it("proposes a package id from the sha-256 for a punctuation-only name, and refuses an incompatible source", async () => {
    const page = await open({
      handlers: handlers({
        pick_lora_conversion_source: {
          result: source({ name: "!!! .safetensors", metadataName: "", metadataVersion: "0.3", candidateTriggers: [], triggerSource: "none", metadataBaseModel: "", metadataSourceUrl: "", metadataLicenseName: "", incompletePairs: 0 }),
        },
      }),
    });
    await openConverter(page);
    await chooseSource(page);
    expect(await converter(page)).toMatchObject({
      facts: ["!!! .safetensors · 38.0 MB", "208/210 complete pairs · 630 tensors", "Rank 16 · F16, F32", SHA],
      detected: "!!!",
      details: ["Not Declared", "None Declared", "Not Declared — Local Use Only", "Not Declared — Local Use Only"],
      fields: { name: "!!!", trigger: "", use: "false (off)", packageId: "local-lora-9f3c0d1e", version: "0.3" },
    });

    await setAnswer(page, "pick_lora_conversion_source", { result: source({ candidateCompatible: false, candidateFamily: "", ranks: [], dtypes: [] }) });
    await chooseSource(page);
    await expect.poll(async () => (await converter(page)).line).toBe("This header does not match a supported exact LoRA factor inventory.");
    expect(await converter(page)).toMatchObject({
      result: "Source is incompatible with the current converter and will not be converted. (error)",
      buttons: ["Choose Safetensors", "×", "Cancel", "Convert & Install (off)"],
    });
    expect((await converter(page)).facts![2]).toBe("Rank — · —");

    await setAnswer(page, "pick_lora_conversion_source", { error: "The selected file is not a safetensors LoRA." });
    await page.click("#chooseLoraSource");
    await expect.poll(async () => (await converter(page)).result).toBe("Source inspection failed: The selected file is not a safetensors LoRA. (error)");
    expect((await converter(page)).buttons).toEqual(["Choose Safetensors", "×", "Cancel", "Convert & Install (off)"]);
  });

  it("says why nothing can be converted, and closes before the Model Manager does", async () => {
    const page = await open({ handlers: handlers({ get_lora_conversion_targets: { result: { targets: [] } } }) });
    await openConverter(page);
    await expect.poll(async () => (await converter(page)).result).toBe("No installed model currently publishes a supported signed LoRA conversion contract. (error)");
    await chooseSource(page);
    expect((await converter(page)).models).toBe("No Compatible Installed Image Model");
    expect((await converter(page)).buttons[3]).toBe("Convert & Install (off)");
    await page.click("#cancelLoraConversion");

    await setAnswer(page, "get_lora_conversion_targets", { error: "The engine did not answer in time." });
    await page.click("#openLoraConverter");
    await expect.poll(async () => (await converter(page)).result).toBe("Compatible models could not be loaded: The engine did not answer in time. (error)");
    // Closing the Model Manager closes the converter first.
    await page.evaluate(() => document.getElementById("closeModelManager")!.click());
    expect(await page.isHidden("#loraConverterDialog")).toBe(true);
    expect(await page.isVisible("#modelManager")).toBe(true);
  });

  it("needs the desktop app", async () => {
    const plain = await open({ noBridge: true });
    await plain.evaluate(() => {
      document.getElementById("modelManager")!.hidden = false;
      document.getElementById("modelManagerTabLora")!.click();
      document.getElementById("openLoraConverter")!.click();
    });
    expect(await shownToast(plain)).toBe("LoRA conversion is available in the installed desktop app");
    expect(await plain.isHidden("#loraConverterDialog")).toBe(true);
  });
});

describe("converting and installing", () => {
  it("follows a held conversion, refuses to close, installs the package and focuses Done", async () => {
    const page = await open({ handlers: handlers({ convert_lora_source: { hold: true }, install_lora_bundle: { hold: true } }) });
    await openConverter(page);
    await chooseSource(page);
    await page.click("#convertLoraSource");
    await expect.poll(async () => (await calls(page, "convert_lora_source")).length).toBe(1);
    expect((await calls(page, "convert_lora_source"))[0]!.args).toEqual({
      request: {
        sourceToken: "f".repeat(64),
        modelIds: ["zimage-turbo", "zimage-turbo-v2"],
        loraId: "ember-fire2",
        loraVersion: "1.0.0",
        displayName: "Ember ﬁre²",
        triggers: ["emberfire", "glow"],
        useTriggerByDefault: true,
      },
    });
    expect(await converter(page)).toMatchObject({
      result: "Converting — checking exact targets and finite values, writing FP16 factors, signing, independently verifying, then installing the package…",
      progress: { stage: "Choose Package Destination", percent: "0%", marks: [] },
      buttons: ["Choose Safetensors (off)", "× (off)", "Cancel (off)", "Convert & Install (off)"],
    });
    expect((await listeners(page)).listening).toContain("lora-conversion-progress");

    await emit(page, "lora-conversion-progress", { schemaVersion: 1, stage: "convert-factors", label: "Converting factor groups", percent: 40, completed: 105, total: 210 });
    expect((await converter(page)).progress).toEqual({
      stage: "Converting factor groups",
      percent: "40%",
      bar: 40,
      valueText: "Converting factor groups, 40%",
      detail: "105 of 210 factor groups converted",
      marks: [],
    });

    await page.keyboard.press("Escape");
    expect(await shownToast(page)).toBe("Wait for LoRA conversion and installation to finish");
    expect(await page.isVisible("#loraConverterDialog")).toBe(true);
    await page.evaluate(() => document.getElementById("modelManagerDone")!.click());
    expect(await shownToast(page)).toBe("Wait for the active LoRA conversion and installation before closing Model Library");

    await settle(page, "convert_lora_source", { result: { ...REPORT, stagingCleanupComplete: false } });
    await expect.poll(async () => (await calls(page, "install_lora_bundle")).length).toBe(1);
    expect((await calls(page, "install_lora_bundle"))[0]!.args).toEqual({
      reviewToken: "e".repeat(64),
      licenseAcknowledged: true,
      deletePackageAfterInstall: false,
      recoveryInstallationId: null,
    });
    expect(await converter(page)).toMatchObject({
      result: "Converted and verified: Ember ﬁre². Installing the exact saved package now…",
      progress: { stage: "Installing Verified LoRA", percent: "98%" },
    });
    const loads = (await calls(page, "get_managed_loras")).length;
    await settle(page, "install_lora_bundle", { result: installResult({ compatibleModelIds: ["zimage-turbo"] }) });
    await expect.poll(() => focusedKey(page)).toBe("cancelLoraConversion");
    expect(await converter(page)).toMatchObject({
      result:
        "Converted, signed, verified, and installed: Ember ﬁre². The LoRA is ready beneath each compatible model, and the portable package remains available to keep or share. Distribution and use remain subject to the source LoRA's license. The original safetensors was preserved. Temporary converted factors could not be removed; the package itself is complete and the original source is unchanged. (complete)",
      // A finished run says it finished, not that processing is in progress.
      progress: { stage: "Installed and Ready", percent: "100%", detail: "Conversion and installation finished.", marks: ["complete"] },
      buttons: ["Choose Safetensors", "×", "Done", "Convert & Install (off) (hidden)"],
    });
    expect((await calls(page, "get_managed_loras")).length).toBe(loads + 1);
    expect((await calls(page, "get_loras_for_models")).at(-1)!.args).toEqual({ models: ["zimage-turbo"] });
    expect((await listeners(page)).unlistened).toEqual(["lora-conversion-progress"]);

    await page.click("#cancelLoraConversion");
    expect(await page.isHidden("#loraConverterDialog")).toBe(true);
  });

  it("ends every other way with the listener removed: no destination, a failed conversion, no install grant, a failed install", async () => {
    const page = await open({ handlers: handlers({ convert_lora_source: { result: null } }) });
    await openConverter(page);
    await chooseSource(page);
    const convert = async () => {
      await page.click("#convertLoraSource");
      await expect.poll(async () => (await converter(page)).buttons[2]).toBe("Cancel");
      await expect.poll(async () => (await converter(page)).buttons[1]).toBe("×");
    };

    await convert();
    expect(await converter(page)).toMatchObject({ result: "Conversion cancelled before a destination was chosen.", progress: null });

    // The same source converts again after a failure.
    await setAnswer(page, "convert_lora_source", { error: "LoRA conversion failed. The source may not satisfy the exact target, shape, rank, dtype, or finite-value contract." });
    await convert();
    expect(await converter(page)).toMatchObject({
      result: "Conversion failed: LoRA conversion failed. The source may not satisfy the exact target, shape, rank, dtype, or finite-value contract. (error)",
      progress: { stage: "Conversion Stopped", detail: "Review the error below and try again.", marks: ["error"] },
      buttons: ["Choose Safetensors", "×", "Cancel", "Convert & Install"],
    });

    const { installReviewToken: _none, ...unreviewed } = REPORT;
    await setAnswer(page, "convert_lora_source", { result: { ...unreviewed, canInstallNow: false, installReviewError: "The package review could not be stored." } });
    await convert();
    expect(await converter(page)).toMatchObject({
      result:
        "The signed LoRA package was created and verified, but automatic installation failed: The package review could not be stored. Use Choose Package to install the saved .qorlora later. (error)",
      progress: { stage: "Installation Stopped", detail: "The portable package is safe, but it was not added to the LoRA library.", marks: ["error"] },
      // A package was made: its source is used up.
      buttons: ["Choose Safetensors", "×", "Cancel", "Convert & Install (off)"],
    });
    expect(await calls(page, "install_lora_bundle")).toEqual([]);

    await chooseSource(page);
    await setAnswer(page, "convert_lora_source", { result: REPORT });
    await setAnswer(page, "install_lora_bundle", { error: "The LoRA was not installed because validation failed: rank mismatch" });
    await convert();
    expect((await converter(page)).result).toBe(
      "The signed LoRA package was created and verified, but automatic installation failed: The LoRA was not installed because validation failed: rank mismatch Use Choose Package to install the saved .qorlora later. (error)",
    );
    expect((await listeners(page)).unlistened).toEqual(Array(4).fill("lora-conversion-progress"));

    // Use Trigger without a trigger stops before anything is sent.
    await chooseSource(page);
    await page.evaluate(() => {
      (document.getElementById("loraConversionTrigger") as HTMLTextAreaElement).value = "";
      (document.getElementById("loraConversionUseTrigger") as HTMLInputElement).checked = true;
    });
    await page.click("#convertLoraSource");
    expect((await converter(page)).result).toBe("Use Trigger requires at least one exact registered trigger. (error)");
    expect((await calls(page, "convert_lora_source")).length).toBe(4);
  });
});
