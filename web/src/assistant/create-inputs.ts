// What the Prompt Assistant reads from Create and writes back: the prompt, the selected models
// with their negative prompts, LoRA choices and settings, and the way a text becomes the Create
// prompt. Built once from the composer and the batch builder.
import type { Composer } from "../create";
import type { BatchComposer } from "../create/batch-composer";
import { adoptionContext } from "../create/batch-request";
import { definitionOf, text, type ModelList } from "../models/definition";
import { modelDisplayName, tokenLimit } from "../models/names";

export interface AssistantModelInput {
  id: string;
  name: string;
  tokenLimit: number;
}

/** A LoRA choice as the assistant's requests carry it. */
export interface AssistantLora {
  installationId: string;
  loraId: string;
  scale: number | undefined;
  useTrigger: boolean;
}

export interface PromptAdoption {
  originalPrompt: string;
  proposals: readonly (Readonly<Record<string, unknown>> & { modelId: string })[];
}

export interface CreateInputs {
  /** The Create prompt as typed. */
  prompt(): string;
  /** The selected models in the Create list's order. */
  selected(): AssistantModelInput[];
  negativePrompt(modelId: string): string;
  loras(modelId: string): AssistantLora[];
  /** What the assistant is told of the model's settings: its `cfg` when it has one. */
  generationSettings(modelId: string): Record<string, unknown>;
  /** The selected models with their definitions, LoRA choices and settings, as JSON text. */
  promptContext(): string;
  /** The text becomes the Create prompt; per-model proposals become the adoption record. */
  applyPrompt(prompt: string, adoption: PromptAdoption | null): void;
}

export function createInputs(composer: Composer, batch: BatchComposer, models: () => ModelList): CreateInputs {
  const settingsOf = (id: string) => composer.settings.settingsOf(id, definitionOf(models(), id));
  return {
    prompt: () => (document.getElementById("promptInput") as HTMLTextAreaElement | null)?.value ?? "",
    selected: () => batch.selected().map(({ id, definition }) => ({ id, name: modelDisplayName(id, definition), tokenLimit: tokenLimit(id) })),
    negativePrompt: (id) => text(settingsOf(id).negativePrompt),
    loras: (id) =>
      composer.lora.requestEntry(id).map((entry) => ({
        installationId: entry.installationId,
        loraId: entry.loraId,
        scale: entry.scale,
        useTrigger: entry.useTrigger,
      })),
    generationSettings: (id) => {
      const settings = settingsOf(id);
      return Object.hasOwn(settings, "cfg") ? { cfg: Number(settings.cfg) } : {};
    },
    promptContext: () => adoptionContext(batch.selected(), (id) => composer.lora.choice(id), settingsOf),
    applyPrompt: (prompt, adoption) => batch.applyPrompt(prompt, adoption),
  };
}
