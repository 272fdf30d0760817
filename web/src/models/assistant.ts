// Which caption model serves the Prompt Assistant and Style Studio, and what their selectors
// offer. Pure: the selectors themselves are drawn by assistant-select.ts.
import { isRecord, text } from "./definition";

export interface AssistantModel {
  id: string;
  kind: string;
  label: string;
  available: boolean;
  reason: string;
}

/** The caption-kind models of the `assistant` member of `get_style_engines`, in list order. */
export function captionModels(assistant: unknown): AssistantModel[] {
  const models = isRecord(assistant) && Array.isArray(assistant.models) ? assistant.models : [];
  return models
    .filter(isRecord)
    .filter((model) => model.kind === "caption" && text(model.id) !== "")
    .map((model) => ({
      id: text(model.id),
      kind: "caption",
      label: text(model.label),
      available: model.available === true,
      reason: text(model.reason),
    }));
}

/** The stored choice when it is still listed; without one, the first available caption model. */
export function resolveAssistant(assistant: unknown, storedId: string): AssistantModel | null {
  const captions = captionModels(assistant);
  if (storedId) return captions.find((model) => model.id === storedId) ?? null;
  return captions.find((model) => model.available) ?? null;
}

/** A long JoyCaption name ("JoyCaption <word> One") is shown as plain "JoyCaption". */
export function shortAssistantLabel(label: string): string {
  return label.replace(/\bJoyCaption(?:\s+\S+)?\s+One\b/giu, "JoyCaption");
}

export interface SelectorOption {
  value: string;
  text: string;
  disabled: boolean;
}

export interface SelectorState {
  options: SelectorOption[];
  value: string;
  disabled: boolean;
  resolved: AssistantModel | null;
}

export const ASSISTANT_UNAVAILABLE = "Selected assistant unavailable";
export const INSTALL_ASSISTANT = "Install an assistant model";

export function assistantSelector(assistant: unknown, storedId: string): SelectorState {
  const captions = captionModels(assistant);
  const resolved = resolveAssistant(assistant, storedId);
  const options: SelectorOption[] = [];
  if (storedId && !resolved) options.push({ value: storedId, text: ASSISTANT_UNAVAILABLE, disabled: false });
  if (captions.length === 0 && !storedId) options.push({ value: "", text: INSTALL_ASSISTANT, disabled: false });
  for (const model of captions) {
    const label = shortAssistantLabel(model.label || model.id);
    options.push({ value: model.id, text: model.available ? label : `${label} — unavailable`, disabled: !model.available });
  }
  return {
    options,
    value: storedId || resolved?.id || "",
    disabled: !captions.some((model) => model.available),
    resolved,
  };
}
