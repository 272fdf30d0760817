// The two assistant model selectors (Prompt Assistant and Style Studio) share one stored choice.
import { emitPageSignal, PAGE_SIGNALS } from "../frame/signals";
import { readAssistantModel, writeAssistantModel } from "../frame/storage-keys";
import { assistantSelector, type AssistantList, type AssistantModel } from "./assistant";

const SELECTORS = "select[data-assistant-model]";

/** Redraws every assistant selector from the assistant list and returns the resolved model. */
export function refreshAssistantSelectors(assistant: AssistantList, doc: Document = document): AssistantModel | null {
  const state = assistantSelector(assistant, readAssistantModel());
  for (const select of doc.querySelectorAll<HTMLSelectElement>(SELECTORS)) {
    select.replaceChildren(
      ...state.options.map((option) => {
        const element = doc.createElement("option");
        element.value = option.value;
        element.textContent = option.text;
        element.disabled = option.disabled;
        return element;
      }),
    );
    select.value = state.value;
    select.disabled = state.disabled;
    select.onchange = () => storeAssistantChoice(select.value, assistant, doc);
  }
  return state.resolved;
}

/**
 * Stores the shared choice, redraws the selectors, then tells the screens. A store that cannot
 * be written changes nothing and tells no one.
 */
export function storeAssistantChoice(modelId: string, assistant: AssistantList, doc: Document = document): boolean {
  if (!writeAssistantModel(modelId)) return false;
  refreshAssistantSelectors(assistant, doc);
  emitPageSignal(PAGE_SIGNALS.assistantModelChanged);
  return true;
}
