// Models, library rows and package reviews that the LoRA library and converter page tests share.
import type { Page } from "playwright-core";
import type { Answer } from "./mock-bridge";

type Definition = Record<string, unknown>;

const CONTRACT = { maximumSelected: 1, scale: { minimum: 0, maximum: 1.5 } };

function imageModel(name: string, extra: Definition = {}): Definition {
  return { name, available: true, kind: "image", requiresPrompt: true, runtimeCapability: { id: "qor-sdxl-snapdragon" }, loraContract: CONTRACT, ...extra };
}

export const MODELS: Record<string, Definition> = {
  "wai-v17": imageModel("WAI v17"),
  "zimage-turbo": imageModel("Z-Image Turbo", { runtimeCapability: { id: "qor-zimage-snapdragon" } }),
  "flux-klein": imageModel("FLUX.2 Klein", { runtimeCapability: { id: "qor-flux2-snapdragon" } }),
  "hidden-one": imageModel("Hidden One", { hidden: true }),
};

/** An installed LoRA as the library lists it. */
export function installed(extra: Definition = {}): Definition {
  return {
    formatVersion: 1,
    installationId: "ink-1",
    loraId: "ink-wash",
    version: "2.0.0",
    name: "Ink Wash",
    packageFileName: "ink-wash.qorlora",
    compatibleModels: [{ id: "wai-v17" }, { id: "zimage-turbo" }],
    triggers: ["inkstyle"],
    useTriggerByDefault: true,
    scale: { default: 0.8, minimum: 0, maximum: 1.5 },
    rankClass: 16,
    files: 3,
    installedBytes: 5 * 1024 ** 2,
    verified: true,
    ...extra,
  };
}

export const INK = installed();
export const FILM = installed({ installationId: "film-1", loraId: "film-grain", name: "", packageFileName: "", compatibleModels: [], rankClass: null, verified: false, error: "A payload file changed after install." });
export const PAPER = { recoveryIssue: "recovery-required", recoveryAction: "reinstall-package", name: "Paper Texture", error: "The installation was interrupted.", installationId: "paper-1", verified: false };
export const SKETCH = { recoveryIssue: "uninstall-recovery-required", recoveryAction: "retry-uninstall", name: "", error: "", installationId: "sketch-1", verified: false };
export const UNSAFE = { recoveryIssue: "unsafe-installation", recoveryAction: "manual-attention", name: "", error: "The installation folder is not safe.", verified: false };

/** A `pick_lora_bundle` answer. */
export function loraReview(extra: Definition = {}, manifest: Definition = {}): Definition {
  return {
    reviewToken: "c".repeat(64),
    packageFileName: "ink-wash.qorlora",
    manifestSha256: "d".repeat(64),
    signatureValid: true,
    publisherTrusted: false,
    compatibleModelIds: ["wai-v17"],
    runtimeSupported: true,
    qualificationStatus: "qualified",
    dormant: false,
    compatible: true,
    incompatibleReason: null,
    manifest: {
      displayName: "Ink Wash",
      loraId: "ink-wash",
      loraVersion: "2.0.0",
      releaseChannel: "stable",
      rankClass: 16,
      scale: { default: 0.8, minimum: 0, maximum: 1.5 },
      publisherKeyId: "QOR-ED25519-77aa",
      license: { name: "CreativeML Open RAIL-M", sourceUrl: "javascript:alert(1)" },
      installedBytes: 18 * 1024 ** 2,
      runtime: { id: "qor-lora-sdxl", version: "1" },
      ...manifest,
    },
    ...extra,
  };
}

/** An `install_lora_bundle` answer. */
export function installResult(extra: Definition = {}): Definition {
  return {
    installationId: "ink-2",
    loraId: "ink-wash",
    name: "Ink Wash",
    packageFileName: "ink-wash.qorlora",
    version: "2.0.0",
    compatibleModelIds: ["wai-v17"],
    dormant: false,
    publisherKeyId: "QOR-ED25519-77aa",
    validated: true,
    files: 3,
    installedBytes: 18 * 1024 ** 2,
    repaired: false,
    recovered: false,
    packageDeleted: false,
    packageDeleteWarning: null,
    ...extra,
  };
}

export const loraHandlers = (more: Partial<Record<string, Answer>> = {}, models: Record<string, Definition> = MODELS) => ({
  get_models: { result: { models } },
  get_generation_status: { result: { status: "idle", gallery: [] } },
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
