// The Prompt Assistant put together once: the drawer with Add Detail and the refine panel, told
// when the shared assistant model changes and when private data is cleared.
import type { Frame } from "../frame";
import { onPageSignal, PAGE_SIGNALS } from "../frame/signals";
import type { ModelList } from "../models/definition";
import type { CreateInputs } from "./create-inputs";
import { PromptAssistant } from "./drawer";

export type { StyleReference } from "./drawer";

export function createAssistant(frame: Frame, inputs: CreateInputs, models: () => ModelList) {
  const drawer = new PromptAssistant({
    doc: document,
    bridge: frame.bridge,
    toast: (text, error = false) => frame.toast.show(text, error),
    inputs,
    models,
  });
  return {
    drawer,
    wire(): void {
      drawer.wire();
      onPageSignal(PAGE_SIGNALS.assistantModelChanged, () => void drawer.checkAssistant());
      onPageSignal(PAGE_SIGNALS.privateHistoryCleared, () => drawer.clearPrivate());
    },
  };
}

export type Assistant = ReturnType<typeof createAssistant>;
