// LoRA trigger words: they never stay in the prompt the user writes; each model's prompt gets
// them back at its front when its LoRA choice asks for them.
export const MAX_TRIGGERS = 16;
export const MAX_TRIGGER_LENGTH = 256;

export const INVALID_INVENTORY = "The installed LoRA has an invalid trigger inventory.";
export const INVALID_TRIGGER = "The installed LoRA has an invalid trigger.";

/** Checks a trigger inventory and returns its trimmed, de-duplicated triggers; throws otherwise. */
export function checkTriggers(inventory: unknown): string[] {
  if (!Array.isArray(inventory) || inventory.length > MAX_TRIGGERS) throw new Error(INVALID_INVENTORY);
  const triggers: string[] = [];
  for (const entry of inventory) {
    const trigger = typeof entry === "string" ? entry.trim() : "";
    if (!trigger || trigger.length > MAX_TRIGGER_LENGTH || /[\r\n\0]/.test(trigger)) throw new Error(INVALID_TRIGGER);
    if (!triggers.includes(trigger)) triggers.push(trigger);
  }
  return triggers;
}

const WORD_CHARACTER = /[\p{L}\p{N}_]/u;
const NOT_AFTER_WORD = "(?<![\\p{L}\\p{N}_])";
const NOT_BEFORE_WORD = "(?![\\p{L}\\p{N}_])";

/**
 * Every whole-word occurrence of a trigger, case-sensitive: a trigger that starts (ends) with a
 * letter, digit or underscore must not follow (precede) one.
 */
export function triggerPattern(trigger: string): RegExp {
  const characters = Array.from(trigger);
  const escaped = trigger.replace(/[.*+?^${}()|[\]\\\/-]/g, "\\$&");
  const start = WORD_CHARACTER.test(characters[0] ?? "") ? NOT_AFTER_WORD : "";
  const end = WORD_CHARACTER.test(characters.at(-1) ?? "") ? NOT_BEFORE_WORD : "";
  return new RegExp(start + escaped + end, "gu");
}

/** Removes separators left at the ends, empty comma pairs and double blanks, until none remain. */
export function tidyPrompt(prompt: string): string {
  let current = prompt;
  for (;;) {
    const next = current
      .trim()
      .replace(/^\s*[,;:]\s*/, "")
      .replace(/\s*[,;:]\s*$/, "")
      .replace(/,\s*,/g, ",")
      .replace(/\s{2,}/g, " ");
    if (next === current) return next;
    current = next;
  }
}

/** The trimmed prompt without any of the triggers, tidied. Throws on an invalid inventory. */
export function removeTriggers(prompt: string, inventory: unknown): string {
  let result = prompt.trim();
  for (const trigger of checkTriggers(inventory)) result = result.replace(triggerPattern(trigger), "");
  return tidyPrompt(result);
}

/** The prompt without the triggers and, when `use` is set, with them at its front. */
export function prefixTriggers(prompt: string, inventory: unknown, use: boolean): string {
  const triggers = checkTriggers(inventory);
  const tidied = removeTriggers(prompt, triggers);
  if (!use || triggers.length === 0) return tidied;
  return tidied ? `${triggers.join(", ")}, ${tidied}` : triggers.join(", ");
}
