// The prompt and LoRA list one model receives: the LoRA choice is checked against the model's
// signed contract, the user's prompt is freed of trigger words, and each choice that asks for
// its triggers puts them back at the front.
import { ID_PATTERN, type ModelDefinition } from "./definition";
import { prefixTriggers, removeTriggers } from "./triggers";

export interface LoraSelection {
  installationId: string;
  loraId: string;
  scale: number;
  useTrigger: boolean;
  triggers?: readonly string[];
  minimumScale?: number;
  maximumScale?: number;
}

export interface RequestLora {
  installationId: string;
  loraId: string;
  scale: number;
  useTrigger: boolean;
}

export interface ComposedPrompt {
  prompt: string;
  authoredPrompt: string;
  loras: RequestLora[];
}

export const LORA_MESSAGES = Object.freeze({
  noContract: "The selected model does not have a signed LoRA contract.",
  oneSlot: "This release requires exactly one LoRA selection slot per model.",
  onlyOne: "Select only one LoRA for this model.",
  scaleLimits: "The selected model has invalid LoRA scale limits.",
  onlyOnce: "Select each installed LoRA only once.",
  strength: "Select a physically supported LoRA strength.",
  useTrigger: "Choose whether to use the LoRA trigger.",
});

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function identifier(value: unknown): string | null {
  const trimmed = typeof value === "string" ? value.trim() : "";
  return ID_PATTERN.test(trimmed) ? trimmed : null;
}

function fail(message: string): never {
  throw new Error(message);
}

export function composeLoraPrompt(
  definition: ModelDefinition,
  selections: readonly LoraSelection[],
  prompt: string,
): ComposedPrompt {
  const trimmed = prompt.trim();
  if (selections.length === 0) return { prompt: trimmed, authoredPrompt: trimmed, loras: [] };

  const contract = definition.loraContract;
  if (!contract) fail(LORA_MESSAGES.noContract);
  if (contract.maximumSelected !== 1) fail(LORA_MESSAGES.oneSlot);
  if (selections.length > 1) fail(LORA_MESSAGES.onlyOne);
  const { minimum: low, maximum: high } = contract.scale;
  if (low > high) fail(LORA_MESSAGES.scaleLimits);

  const seen = new Set<string>();
  const loras: RequestLora[] = [];
  for (const selection of selections) {
    const installationId = identifier(selection.installationId);
    const loraId = identifier(selection.loraId);
    if (!installationId || !loraId || seen.has(installationId)) fail(LORA_MESSAGES.onlyOnce);
    seen.add(installationId);
    const minimum = selection.minimumScale ?? low;
    const maximum = selection.maximumScale ?? high;
    const inside = (value: unknown, from: number, to: number) => finite(value) && value >= from && value <= to;
    if (!inside(minimum, low, high) || !inside(maximum, low, high) || minimum > maximum) fail(LORA_MESSAGES.strength);
    if (!inside(selection.scale, minimum, maximum)) fail(LORA_MESSAGES.strength);
    if (typeof selection.useTrigger !== "boolean") fail(LORA_MESSAGES.useTrigger);
    loras.push({ installationId, loraId, scale: selection.scale, useTrigger: selection.useTrigger });
  }

  let authoredPrompt = trimmed;
  for (const selection of selections) authoredPrompt = removeTriggers(authoredPrompt, selection.triggers ?? []);
  let modelPrompt = authoredPrompt;
  for (const selection of selections) modelPrompt = prefixTriggers(modelPrompt, selection.triggers ?? [], selection.useTrigger);
  return { prompt: modelPrompt, authoredPrompt, loras };
}
