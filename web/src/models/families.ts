// Model families: the runtime family a model runs on, else a category, in a fixed order.
import type { ModelDefinition } from "./definition";

export interface Family {
  key: string;
  label: string;
}

export const FAMILY_TABLE: readonly Family[] = [
  { key: "qor-krea2-snapdragon", label: "Krea 2" },
  { key: "qor-sdxl-snapdragon", label: "SDXL" },
  { key: "qor-flux2-snapdragon", label: "FLUX.2" },
  { key: "qor-zimage-snapdragon", label: "Z-Image" },
  { key: "qor-hidream-snapdragon", label: "HiDream" },
  { key: "qor-sd35-snapdragon", label: "SD3.5" },
  { key: "qor-sana-snapdragon", label: "Sana" },
];

export const CATEGORY_ORDER = ["anime", "photorealistic", "versatile", "utilities"] as const;

const CATEGORY_PREFIX = "category:";
export const OTHER_MODELS = "Other Models";

const TABLE_LABELS = new Map(FAMILY_TABLE.map((family) => [family.key, family.label]));

/** The label of a family id outside the table, made from the id's words. */
export function derivedFamilyLabel(id: string): string {
  const words = id
    .replace(/^qor-/, "")
    .replace(/-snapdragon$/, "")
    .split("-")
    .filter(Boolean)
    .map((part) => (part.length <= 4 ? part.toUpperCase() : part[0]!.toUpperCase() + part.slice(1)));
  return words.join(" ") || OTHER_MODELS;
}

export function familyOf(modelId: string, definition: ModelDefinition): Family {
  const runtime = [definition.runtimeCapability?.id ?? "", definition.runtimeId, definition.runtimeFamily]
    .map((value) => value.trim().toLowerCase())
    .find(Boolean);
  if (runtime) return { key: runtime, label: TABLE_LABELS.get(runtime) ?? derivedFamilyLabel(runtime) };
  if (/^krea2(-|$)/.test(modelId)) return FAMILY_TABLE[0]!;
  const category = definition.category.trim().toLowerCase() || "other";
  return { key: CATEGORY_PREFIX + category, label: definition.categoryLabel.trim() || OTHER_MODELS };
}

/** The built-in order: the seven runtime families, then the four categories. */
export const BUILT_IN_FAMILY_ORDER: readonly string[] = [
  ...FAMILY_TABLE.map((family) => family.key),
  ...CATEGORY_ORDER.map((category) => CATEGORY_PREFIX + category),
];

/**
 * The present families in order: the built-in ones first in their order, then the others by
 * label (then key).
 */
export function defaultFamilyOrder(families: Iterable<Family>): string[] {
  const present = new Map<string, Family>();
  for (const family of families) if (!present.has(family.key)) present.set(family.key, family);
  const builtIn = BUILT_IN_FAMILY_ORDER.filter((key) => present.has(key));
  const known = new Set(builtIn);
  const others = [...present.values()]
    .filter((family) => !known.has(family.key))
    .sort((a, b) => a.label.localeCompare(b.label) || compareText(a.key, b.key))
    .map((family) => family.key);
  return [...builtIn, ...others];
}

export function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}
