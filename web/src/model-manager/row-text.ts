// What a model row of the Model Manager says, and the count toast of a model refresh. Pure: the
// row itself is drawn by rows.ts.
import type { ModelDefinition, ModelList } from "../models/definition";
import { promptModels } from "../models/lists";
import { modelDisplayName } from "../models/names";

export type TabKind = "image" | "tool" | "lora";

export const TAB_KINDS: readonly TabKind[] = ["image", "tool", "lora"];

/** Any other value opens the Images tab. */
export function tabKind(value: unknown): TabKind {
  return TAB_KINDS.includes(value as TabKind) ? (value as TabKind) : "image";
}

const NOUNS: Record<TabKind, string> = { image: "image", tool: "tool", lora: "LoRA" };

export function searchPlaceholder(kind: TabKind): string {
  return `Filter installed ${NOUNS[kind]}s`;
}

export function listLabel(kind: TabKind): string {
  return `Installed ${NOUNS[kind]}s`;
}

export const DESKTOP_ONLY_MANAGEMENT = "Model management is available in the desktop app.";

export function emptyListText(kind: "image" | "tool", filtered: boolean): string {
  return filtered ? `No installed ${kind} models match this filter.` : `No installed ${kind} models are available.`;
}

/** A family's count; the hidden ones are named, as they are missing from Create's list. */
export function modelCountText(count: number, hidden = 0): string {
  const models = `${count} ${count === 1 ? "model" : "models"}`;
  return hidden > 0 ? `${models} · ${hidden} hidden` : models;
}

/** What a hidden model's row says beside its status: it is installed, only left out of Create. */
export const HIDDEN_BADGE = "Hidden from Create";

/** The label the model would have without a display name of the user's. */
export function defaultLabel(id: string, definition: ModelDefinition): string {
  return modelDisplayName(id, { ...definition, displayName: "" });
}

const KIND_LABELS: Record<string, string> = { video: "Video", utility: "Utility", control: "Control" };

export function metaLine(definition: ModelDefinition): string {
  const kind = KIND_LABELS[definition.kind] ?? "Image";
  const line = `${kind} · ${definition.categoryLabel || "Other"} · ${definition.engine || "Local"}`;
  return definition.available ? line : `${line} · Installed, Runtime Needed`;
}

export interface Badge {
  text: string;
  incompatible: boolean;
}

export function statusBadge(definition: ModelDefinition): Badge {
  if (!definition.available) return { text: "Runtime Needed", incompatible: true };
  return { text: definition.favorite ? "Favorite" : "Settings & Notes", incompatible: false };
}

/** Package-data-only runtimes whose links the publisher script does not repair. */
const NO_REPAIR = new Set(["qor-face-restore", "qor-image-utility"]);

export interface PackageLine {
  text: string;
  verify: boolean;
  repair: boolean;
}

/** The package line of a package-managed model; null for any other. Uninstall is always offered. */
export function packageLine(definition: ModelDefinition): PackageLine | null {
  if (!definition.packageManaged) return null;
  const version = definition.packageVersion;
  if (!definition.packageReceiptSigned) {
    return { text: `${`Legacy AI Model Package ${version}`.trim()} · Reinstall to enable Verify and Repair`, verify: false, repair: false };
  }
  const capability = definition.runtimeCapability?.id ?? "";
  return { text: `AI Model Package ${version}`.trim(), verify: true, repair: !NO_REPAIR.has(capability) };
}

/** The name the confirmations and notices use: the definition's name, else the id. */
export function maintenanceName(id: string, definition: ModelDefinition): string {
  return definition.name || id;
}

/** The count toast of a model refresh. */
export function refreshCountText(models: ModelList): string {
  const all = Object.values(models);
  const installed = all.filter((d) => d.available || d.packageManaged).length;
  const utilities = all.filter((d) => d.kind === "utility" && d.available && !d.hidden).length;
  const ready = promptModels(models).length + utilities;
  if (installed === ready) return `${ready} ready ${ready === 1 ? "model" : "models"} loaded`;
  return `${installed} installed; ${ready} ready to use`;
}
