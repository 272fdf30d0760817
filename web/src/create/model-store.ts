// The model list's persisted choices: the batch selection, the order of models inside each
// family and the order of the families. Reads are defensive, as for every stored value.
import { isRecord } from "../models/definition";
import { pageStore, readJson, removeKey, STORAGE_KEYS, writeJson, type KeyValueStore } from "../frame/storage-keys";

const strings = (value: readonly unknown[]) => value.filter((item): item is string => typeof item === "string");

/** The stored selection; null when it was never stored (or is not a JSON array). */
export function readSelection(store: KeyValueStore | null = pageStore()): string[] | null {
  return readJson(STORAGE_KEYS.selectedModels, (value) => (Array.isArray(value) ? strings(value) : undefined), store) ?? null;
}

export function writeSelection(selection: Iterable<string>, store: KeyValueStore | null = pageStore()): void {
  writeJson(STORAGE_KEYS.selectedModels, [...selection], store);
}

export type FamilyOrder = Record<string, string[]>;

export function readFamilyOrder(store: KeyValueStore | null = pageStore()): FamilyOrder {
  const shape = (value: unknown): FamilyOrder | undefined => {
    if (!isRecord(value)) return undefined;
    const order: FamilyOrder = {};
    for (const [family, ids] of Object.entries(value)) if (Array.isArray(ids)) order[family] = strings(ids);
    return order;
  };
  return readJson(STORAGE_KEYS.modelFamilyOrder, shape, store) ?? {};
}

export function readFamilySequence(store: KeyValueStore | null = pageStore()): string[] {
  const shape = (value: unknown) => (Array.isArray(value) ? strings(value).filter(Boolean) : undefined);
  return readJson(STORAGE_KEYS.modelFamilySequence, shape, store) ?? [];
}

/** Both orders are stored together after any change. */
export function writeOrders(order: FamilyOrder, sequence: readonly string[], store: KeyValueStore | null = pageStore()): void {
  writeJson(STORAGE_KEYS.modelFamilyOrder, order, store);
  writeJson(STORAGE_KEYS.modelFamilySequence, sequence, store);
}

/** The collapsed families are no longer stored; an old value is removed when they are first built. */
export function forgetStoredCollapsedFamilies(store: KeyValueStore | null = pageStore()): void {
  removeKey(STORAGE_KEYS.collapsedModelFamilies, store);
}
