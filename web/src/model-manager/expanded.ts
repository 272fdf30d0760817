// Which family groups and model rows of the Model Manager the user left open, kept across starts.
// Only changes made without a filter are stored: a filter opens everything for the moment.
import { pageStore, readJson, STORAGE_KEYS, writeJson, type KeyValueStore } from "../frame/storage-keys";

export type ExpandedKey = typeof STORAGE_KEYS.modelManagerExpandedFamilies | typeof STORAGE_KEYS.modelManagerExpandedModels;

/** The stored set; an unreadable or non-array value is empty, and empty strings are dropped. */
export function readExpanded(key: ExpandedKey, store: KeyValueStore | null = pageStore()): Set<string> {
  const shape = (value: unknown) =>
    Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item !== "") : undefined;
  return new Set(readJson(key, shape, store) ?? []);
}

export function writeExpanded(key: ExpandedKey, values: ReadonlySet<string>, store: KeyValueStore | null = pageStore()): void {
  writeJson(key, [...values], store);
}
