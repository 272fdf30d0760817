// What the converter proposes and shows for an inspected .safetensors source: the name, package
// id and version it proposes, the trigger list it sends, and the names of converter families and
// trigger sources. Pure.
import type { LoraConversionSource, LoraConversionTargets, LoraSourceInspection } from "../generated/commands";
import { formatBytes } from "../media/byte-size";
import { clip, text } from "../models/definition";

export type InspectedSource = LoraConversionSource;

export interface ConversionTarget {
  modelId: string;
  name: string;
  candidateFamily: string;
}

export const MAX_NAME = 160;
export const MAX_PACKAGE_ID = 64;
export const MAX_TRIGGERS = 16;
export const DEFAULT_VERSION = "1.0.0";

/** The `targets` of a `get_lora_conversion_targets` answer. */
export function targetsOf(answer: LoraConversionTargets): ConversionTarget[] {
  return answer.targets.map(({ modelId, name, candidateFamily }) => ({ modelId, name, candidateFamily }));
}

/** The targets a source converts for: those of its family, every one while no family is known. */
export function targetsFor(targets: readonly ConversionTarget[], source: InspectedSource | null): ConversionTarget[] {
  const family = source?.candidateFamily ?? "";
  return family ? targets.filter((target) => target.candidateFamily === family) : [...targets];
}

/**
 * A package id made of a text: compatibility decomposition, lower case, every run of anything but
 * a-z and 0-9 one hyphen, no hyphen at either end, at most 64 characters.
 */
export function slug(value: string): string {
  const joined = value
    .normalize("NFKD")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return joined.slice(0, MAX_PACKAGE_ID).replace(/-+$/, "");
}

/** What a proposal is made of. */
export type Naming = Pick<LoraSourceInspection, "name" | "metadataName" | "metadataVersion" | "sha256">;

/** The source's file name without a final ".safetensors" (any case), trimmed. */
export function sourceStem(source: Naming): string {
  return source.name.replace(/\.safetensors$/i, "").trim();
}

export interface Proposal {
  displayName: string;
  detectedName: string;
  packageId: string;
  version: string;
}

export function propose(source: Naming): Proposal {
  const stem = sourceStem(source);
  const metadataName = source.metadataName.trim();
  const sha = source.sha256;
  const fallbackId = /^[0-9a-f]{64}$/i.test(sha) ? `local-lora-${sha.slice(0, 8).toLowerCase()}` : "local-lora";
  return {
    displayName: clip(stem || metadataName || "Local LoRA", MAX_NAME).trim(),
    detectedName: metadataName || stem || "Unnamed LoRA",
    packageId: slug(stem || metadataName) || fallbackId,
    version: source.metadataVersion.trim() || DEFAULT_VERSION,
  };
}

/** The Trigger text as a list: split at commas and line breaks, trimmed, no blanks or repeats, at most 16. */
export function triggerList(value: string): string[] {
  const triggers: string[] = [];
  for (const piece of value.split(/[,\r\n]/)) {
    const trigger = piece.trim();
    if (trigger && !triggers.includes(trigger)) triggers.push(trigger);
  }
  return triggers.slice(0, MAX_TRIGGERS);
}

const FAMILY_NAMES: Readonly<Record<string, string>> = {
  "flux2-klein-9b": "FLUX.2 Klein 9B rank-16",
  "zimage-turbo-512": "Z-Image Turbo 512 rank-16",
  krea2: "Krea 2 rank-32",
};

export function familyName(family: unknown): string {
  return FAMILY_NAMES[text(family)] ?? "supported LoRA";
}

const TRIGGER_SOURCES: Readonly<Record<string, string>> = {
  "explicit-metadata": "Explicit Safetensors Metadata",
  "training-tag-frequency": "Safetensors Training-Tag Metadata",
};

export function triggerSourceName(source: unknown): string {
  return TRIGGER_SOURCES[text(source)] ?? "None Declared";
}

function listOf(items: readonly (string | number)[]): string {
  return items.length > 0 ? items.join(", ") : "—";
}

/** The inspection list, the source line and the technical details of an inspected source. */
export interface SourceView {
  file: string;
  inventory: string;
  rank: string;
  sha256: string;
  line: string;
  baseModel: string;
  triggerSource: string;
  license: string;
  sourceUrl: string;
}

const LOCAL_ONLY = "Not Declared — Local Use Only";

export function sourceView(source: LoraSourceInspection): SourceView {
  const incomplete = source.incompletePairs;
  const licenseName = source.metadataLicenseName;
  const licenseUrl = source.metadataLicenseUrl;
  return {
    file: `${source.name} · ${formatBytes(source.bytes)}`,
    inventory: `${source.completePairs}/${source.targetCount} complete pairs · ${source.tensorCount} tensors${incomplete !== 0 ? ` · ${incomplete} incomplete` : ""}`,
    rank: `Rank ${listOf(source.ranks)} · ${listOf(source.dtypes)}`,
    sha256: source.sha256,
    line:
      source.candidateCompatible
        ? `The bounded header matches the ${familyName(source.candidateFamily)} converter candidate. Exact targets, shapes, alpha, and finite values are checked during conversion.`
        : "This header does not match a supported exact LoRA factor inventory.",
    baseModel: source.metadataBaseModel || "Not Declared",
    triggerSource: triggerSourceName(source.triggerSource),
    license: licenseName ? `${licenseName}${licenseUrl ? ` · ${licenseUrl}` : ""}` : LOCAL_ONLY,
    sourceUrl: source.metadataSourceUrl || LOCAL_ONLY,
  };
}

/** "Compatible with …" the names of the targets the source converts for. */
export function modelsLine(targets: readonly ConversionTarget[]): string {
  return targets.length > 0 ? `Compatible with ${targets.map((target) => target.name || target.modelId).join(" and ")}` : "No Compatible Installed Image Model";
}
