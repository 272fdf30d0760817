// Models, library rows and package reviews that the LoRA library and converter page tests share.
import type { Page } from "playwright-core";
import type { LoraInstallResult, LoraLibraryRow, LoraManifest, LoraPackageReview, ModelRecord } from "../../src/generated/commands";
import { loraInstallResult, loraManifest, loraReview as review, loraRow, models } from "../records";
import type { Handlers } from "./mock-bridge";

const CONTRACT = { id: "sdxl-lora-1", graphFingerprint: "g".repeat(16), rankClasses: [16], maximumSelected: 1, scale: { minimum: 0, maximum: 1.5 } };

function imageModel(name: string, extra: Partial<ModelRecord> = {}): Partial<ModelRecord> {
  return { name, available: true, kind: "image", requiresPrompt: true, runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" }, loraContract: CONTRACT, ...extra };
}

export const MODELS = models({
  "wai-v17": imageModel("WAI v17"),
  "zimage-turbo": imageModel("Z-Image Turbo", { runtimeCapability: { id: "qor-zimage-snapdragon", version: "1" } }),
  "flux-klein": imageModel("FLUX.2 Klein", { runtimeCapability: { id: "qor-flux2-snapdragon", version: "1" } }),
  "hidden-one": imageModel("Hidden One", { hidden: true }),
});

/** A model the library names as one a LoRA is made for. */
const compatible = (id: string) => ({ id, graphFingerprint: "g".repeat(16), loraContractId: "sdxl-lora-1" });

/** An installed LoRA as the library lists it. */
export function installed(extra: Partial<LoraLibraryRow> = {}): LoraLibraryRow {
  return loraRow({
    formatVersion: 1,
    installationId: "ink-1",
    loraId: "ink-wash",
    version: "2.0.0",
    name: "Ink Wash",
    packageFileName: "ink-wash.qorlora",
    compatibleModels: [compatible("wai-v17"), compatible("zimage-turbo")],
    triggers: ["inkstyle"],
    useTriggerByDefault: true,
    scale: { default: 0.8, minimum: 0, maximum: 1.5 },
    rankClass: 16,
    files: 3,
    installedBytes: 5 * 1024 ** 2,
    verified: true,
    ...extra,
  });
}

export const INK = installed();
const { rankClass: _noRank, ...UNRANKED } = installed();
export const FILM = loraRow({
  ...UNRANKED,
  installationId: "film-1",
  loraId: "film-grain",
  name: "",
  packageFileName: "",
  compatibleModels: [],
  verified: false,
  error: "A payload file changed after install.",
});

/** A recovery row names its problem by code, title and action, as the native listing makes it. */
const recovery = (loraId: string, recoveryAction: string, over: Partial<LoraLibraryRow>) => loraRow({ loraId, recoveryIssue: true, recoveryAction, verified: false, ...over });
export const PAPER = recovery("recovery-required", "reinstall-package", { name: "Paper Texture", error: "The installation was interrupted.", installationId: "paper-1" });
export const SKETCH = recovery("uninstall-recovery-required", "retry-uninstall", { name: "", error: "", installationId: "sketch-1" });
export const UNSAFE = recovery("unsafe-installation", "manual-attention", { name: "", error: "The installation folder is not safe." });

/** A `pick_lora_bundle` answer. */
export function loraReview(extra: Partial<LoraPackageReview> = {}, manifest: Partial<LoraManifest> = {}): LoraPackageReview {
  return review({
    reviewToken: "c".repeat(64),
    packageFileName: "ink-wash.qorlora",
    manifestSha256: "d".repeat(64),
    compatibleModelIds: ["wai-v17"],
    manifest: loraManifest({
      displayName: "Ink Wash",
      loraId: "ink-wash",
      loraVersion: "2.0.0",
      releaseChannel: "stable",
      rankClass: 16,
      scale: { default: 0.8, minimum: 0, maximum: 1.5 },
      publisherKeyId: "QOR-ED25519-77aa",
      license: { file: "LICENSE", name: "CreativeML Open RAIL-M", sourceUrl: "javascript:alert(1)" },
      installedBytes: 18 * 1024 ** 2,
      runtime: { id: "qor-lora-sdxl", version: "1" },
      ...manifest,
    }),
    ...extra,
  });
}

/** An `install_lora_bundle` answer. */
export function installResult(extra: Partial<LoraInstallResult> = {}): LoraInstallResult {
  return loraInstallResult({
    installationId: "ink-2",
    loraId: "ink-wash",
    name: "Ink Wash",
    packageFileName: "ink-wash.qorlora",
    version: "2.0.0",
    compatibleModelIds: ["wai-v17"],
    publisherKeyId: "QOR-ED25519-77aa",
    files: 3,
    installedBytes: 18 * 1024 ** 2,
    ...extra,
  });
}

export const loraHandlers = (more: Handlers = {}, list: Readonly<Record<string, ModelRecord>> = MODELS): Handlers => ({
  get_models: { result: { models: list } },
  get_managed_loras: { result: { loras: [INK, FILM, PAPER, SKETCH, UNSAFE] } },
  get_loras_for_models: { result: { lorasByModel: { "wai-v17": [INK], "zimage-turbo": [INK], "flux-klein": [] } } },
  ...more,
});

/** Opens the Model Manager on its LoRAs tab once the model list is in. */
export async function openLoras(page: Page): Promise<void> {
  // The scripted bridge answers at once, so the list is in as soon as it was asked for.
  await page.waitForFunction(() => (window as unknown as { __mock: { calls: { command: string }[] } }).__mock.calls.some((c) => c.command === "get_models"));
  await page.click("#openModelManager");
  await page.click("#modelManagerTabLora");
}
