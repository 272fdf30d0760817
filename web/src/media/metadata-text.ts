// The small readers every metadata view shares: a value as text, facts that drop empty texts,
// dates from a record or an item stamp, the LoRA text and the model identity of a generation
// record. The record comes from the image file, so every field is read defensively.
import { definitionOf, isRecord, text, type ModelList } from "../models/definition";
import { loraLabel } from "../models/lora-label";
import { displayNameById, originalModelName } from "../models/names";

export type Fields = Readonly<Record<string, unknown>>;

export interface Fact {
  label: string;
  text: string;
}

/** Nothing or "" is ""; a boolean "Yes" or "No"; an object (or array) its JSON text. */
export function valueText(value: unknown): string {
  if (value === undefined || value === null || value === "") return "";
  if (typeof value === "boolean") return value ? "Yes" : "No";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/** The pairs whose text is not empty, in their order. */
export function factList(pairs: readonly (readonly [string, string])[]): Fact[] {
  return pairs.filter(([, value]) => value !== "").map(([label, value]) => ({ label, text: value }));
}

/** The first value that has a text, as text. */
export function firstText(...values: unknown[]): string {
  for (const value of values) {
    const shown = valueText(value);
    if (shown) return shown;
  }
  return "";
}

export function recordOf(value: unknown): Fields {
  return isRecord(value) ? value : {};
}

/** The text cut to `limit` characters (code points); a value that is not text counts as "". */
export function cut(value: unknown, limit: number): string {
  const whole = text(value);
  if (whole.length <= limit) return whole;
  return Array.from(whole).slice(0, limit).join("");
}

export function localDateTime(milliseconds: number): string {
  return new Date(milliseconds).toLocaleString();
}

/**
 * A `generatedAt` text in the user's locale (shown as it stands when it does not parse); without
 * one, a positive item stamp in nanoseconds since the epoch; otherwise "".
 */
export function metadataDate(generatedAt: unknown, itemStamp?: unknown): string {
  const given = text(generatedAt);
  if (given) {
    const parsed = Date.parse(given);
    return Number.isNaN(parsed) ? given : localDateTime(parsed);
  }
  return stampDate(itemStamp);
}

/** The local date and time of a stamp in nanoseconds since 1970; "" unless positive. */
export function stampDate(stamp: unknown): string {
  return typeof stamp === "number" && Number.isFinite(stamp) && stamp > 0 ? localDateTime(stamp / 1_000_000) : "";
}

/** Seconds with one decimal, "" when not a number. */
export function secondsText(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? `${value.toFixed(1)} seconds` : "";
}

export type AliasOf = (installationId: string) => string;

/**
 * The record's LoRAs (else the settings' `loras`, else their `lora`) by name: a text entry is a
 * LoRA id and package file name at once, an object entry shows its alias or its label. Empty and
 * repeated names go.
 */
export function loraText(record: Fields, alias: AliasOf): string {
  const settings = recordOf(record.settings);
  const given = record.loras ?? settings.loras ?? settings.lora;
  if (given === undefined || given === null) return "";
  const list = Array.isArray(given) ? given : [given];
  const names: string[] = [];
  for (const entry of list) {
    let name = "";
    if (typeof entry === "string") name = entry ? loraLabel({ loraId: entry, packageFileName: entry }) : "";
    else if (isRecord(entry)) name = alias(text(entry.installationId)).trim() || loraLabel(entry);
    if (name && !names.includes(name)) names.push(name);
  }
  return names.join(", ");
}

export interface ModelIdentity {
  model: string;
  original: string;
  facts: Fact[];
}

/** "Model" and, when it differs, "Original Model" of a generation record. */
export function modelIdentity(record: Fields, models: ModelList): ModelIdentity {
  const id = text(record.modelId);
  const model = displayNameById(models, id, text(record.modelDisplayName) || text(record.modelName) || id);
  const original = text(record.modelName) || originalModelName(id, definitionOf(models, id));
  return { model, original, facts: factList([["Model", model], ["Original Model", original !== model ? original : ""]]) };
}
