// Names, placeholder art and prompt-length rules of a model.
import { definitionOf, type ModelDefinition, type ModelList } from "./definition";

function firstFilled(...values: string[]): string {
  for (const value of values) {
    const trimmed = value.trim();
    if (trimmed) return trimmed;
  }
  return "";
}

/** The first non-empty of displayName, shortName, name, the fallback and the id; else "Model". */
export function modelDisplayName(id: string, definition: ModelDefinition, fallback = ""): string {
  return firstFilled(definition.displayName, definition.shortName, definition.name, fallback, id) || "Model";
}

/** The display name of a model of the current list; an unknown id uses an empty definition. */
export function displayNameById(models: ModelList, id: string, fallback = ""): string {
  return modelDisplayName(id, definitionOf(models, id), fallback);
}

export function originalModelName(id: string, definition: ModelDefinition, fallback = ""): string {
  return firstFilled(definition.originalName, definition.name, fallback, id) || "Model";
}

/** Two capital initials for placeholder art, "AI" when the text has no word. */
export function initials(value: string): string {
  const words = value
    .replace(/[().\-_]+/g, " ")
    .split(/\s+/)
    .filter((word) => /[\p{L}\p{N}]/u.test(word));
  if (words.length === 0) return "AI";
  return words
    .slice(0, 2)
    .map((word) => Array.from(word)[0]!.toUpperCase())
    .join("");
}

export type ArtTint = "violet" | "amber" | "cyan";

export function artTint(category: string): ArtTint {
  if (category === "anime") return "violet";
  if (category === "photorealistic") return "amber";
  return "cyan";
}

export const DEFAULT_TOKEN_LIMIT = 77;

const TOKEN_LIMITS: readonly [prefix: string, limit: number][] = [
  ["hidream", 128],
  ["krea2", 512],
  ["flux", 512],
  ["sd35", 256],
  ["z-image", 512],
];

export function tokenLimit(modelId: string): number {
  const id = modelId.toLowerCase();
  return TOKEN_LIMITS.find(([prefix]) => id.startsWith(prefix))?.[1] ?? DEFAULT_TOKEN_LIMIT;
}

/** The smallest limit of the selected models; 77 with none selected. */
export function batchTokenLimit(modelIds: Iterable<string>): number {
  let limit = Infinity;
  for (const id of modelIds) limit = Math.min(limit, tokenLimit(id));
  return limit === Infinity ? DEFAULT_TOKEN_LIMIT : limit;
}

export function tokenUnit(limit: number): "CLIP" | "text" {
  return limit === DEFAULT_TOKEN_LIMIT ? "CLIP" : "text";
}

/** Words × 1.28, rounded up; whole-number arithmetic, so 25 words are exactly 32 tokens. */
export function tokenEstimate(value: string): number {
  const words = value.split(/\s+/).filter(Boolean).length;
  return Math.ceil((words * 128) / 100);
}
