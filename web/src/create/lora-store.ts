// The LoRA choices and aliases the page keeps in local storage. Stored values are checked on
// every read: an entry that does not hold up is dropped, and an unreadable value reads as none.
import { clip, ID_PATTERN, isRecord } from "../models/definition";
import { MAX_TRIGGER_LENGTH, MAX_TRIGGERS } from "../models/triggers";
import { pageStore, readJson, STORAGE_KEYS, writeJson, type KeyValueStore } from "../frame/storage-keys";

export interface LoraChoice {
  installationId: string;
  loraId: string;
  useTrigger: boolean;
  triggers: string[];
}

const isId = (value: unknown): value is string => typeof value === "string" && ID_PATTERN.test(value);

function storedTriggers(value: unknown): string[] | null {
  if (!Array.isArray(value) || value.length > MAX_TRIGGERS) return null;
  if (!value.every((trigger) => typeof trigger === "string" && trigger.length <= MAX_TRIGGER_LENGTH)) return null;
  return [...value];
}

function choicesShape(value: unknown): Map<string, LoraChoice> | undefined {
  if (!isRecord(value)) return undefined;
  const choices = new Map<string, LoraChoice>();
  for (const [modelId, entry] of Object.entries(value)) {
    if (!isId(modelId) || !isRecord(entry) || !isId(entry.loraId) || typeof entry.useTrigger !== "boolean") continue;
    const triggers = storedTriggers(entry.triggers);
    if (!triggers) continue;
    const installationId = entry.installationId ?? entry.loraId;
    if (!isId(installationId)) continue;
    choices.set(modelId, { installationId, loraId: entry.loraId, useTrigger: entry.useTrigger, triggers });
  }
  return choices;
}

export function readLoraChoices(store: KeyValueStore | null = pageStore()): Map<string, LoraChoice> {
  return readJson(STORAGE_KEYS.loraSelections, choicesShape, store) ?? new Map();
}

export function writeLoraChoices(choices: ReadonlyMap<string, LoraChoice>, store: KeyValueStore | null = pageStore()): void {
  writeJson(STORAGE_KEYS.loraSelections, Object.fromEntries(choices), store);
}

export const MAX_ALIAS_LENGTH = 80;

function aliasesShape(value: unknown): Map<string, string> | undefined {
  if (!isRecord(value)) return undefined;
  const aliases = new Map<string, string>();
  for (const [installationId, alias] of Object.entries(value)) {
    if (!isId(installationId) || typeof alias !== "string") continue;
    const trimmed = alias.trim();
    if (trimmed.length >= 1 && trimmed.length <= MAX_ALIAS_LENGTH) aliases.set(installationId, trimmed);
  }
  return aliases;
}

export function readLoraAliases(store: KeyValueStore | null = pageStore()): Map<string, string> {
  return readJson(STORAGE_KEYS.loraAliases, aliasesShape, store) ?? new Map();
}

/**
 * The friendly local names the user gives installed LoRAs, by installation id: read once at
 * start-up, changed one at a time and stored after every change.
 */
export class LoraAliases {
  private aliases = new Map<string, string>();

  constructor(private readonly store: () => KeyValueStore | null = pageStore) {}

  restore(): void {
    this.aliases = readLoraAliases(this.store());
  }

  /** The alias of an installation, "" for none. */
  get(installationId: string): string {
    return this.aliases.get(installationId) ?? "";
  }

  /**
   * The trimmed text, cut to the longest alias, becomes the alias; an empty text removes it.
   * False, and nothing changes, for an id that is not an installation id.
   */
  set(installationId: string, value: string): boolean {
    if (!isId(installationId)) return false;
    const alias = clip(value.trim(), MAX_ALIAS_LENGTH);
    if (alias === "") this.aliases.delete(installationId);
    else this.aliases.set(installationId, alias);
    writeJson(STORAGE_KEYS.loraAliases, Object.fromEntries(this.aliases), this.store());
    return true;
  }
}
