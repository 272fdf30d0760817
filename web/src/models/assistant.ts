// Which caption model serves the Prompt Assistant and Style Studio, and what their selectors
// offer. Pure: the selectors themselves are drawn by assistant-select.ts.
import type { AssistantEngines } from "../generated/commands";

/** The `assistant` member of `get_style_engines`; undefined until it has been read. */
export type AssistantList = AssistantEngines | undefined;

export interface AssistantModel {
  id: string;
  kind: string;
  label: string;
  available: boolean;
  reason: string;
}

/** The caption-kind models of the `assistant` member of `get_style_engines`, in list order. */
export function captionModels(assistant: AssistantList): AssistantModel[] {
  return (assistant?.models ?? [])
    .filter((model) => model.kind === "caption" && model.id !== "")
    .map(({ id, label, available, reason }) => ({ id, kind: "caption", label, available, reason }));
}

/** The stored choice when it is still listed; without one, the first available caption model. */
export function resolveAssistant(assistant: AssistantList, storedId: string): AssistantModel | null {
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

export function assistantSelector(assistant: AssistantList, storedId: string): SelectorState {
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
