// What Style Studio knows of its analyzers, from the assistant list of `get_style_engines`: which
// of the captioner and the tagger can run, their labels, and what the screen says when neither
// can. Pure.
import { resolveAssistant, type AssistantList } from "../models/assistant";

export type AnalyzerKind = "caption" | "tagger";

export interface AssistantInfo {
  canRun: boolean;
  /** The caption model's label, else the tagger's; "" when neither is listed. */
  label: string;
  reason: string;
  taggerAvailable: boolean;
  captionAvailable: boolean;
  labels: Readonly<Record<AnalyzerKind, string>>;
}

/** The information without any runnable assistant, for a failed engine list. */
export function noAssistant(reason: string): AssistantInfo {
  return { canRun: false, label: "", reason, taggerAvailable: false, captionAvailable: false, labels: { caption: "", tagger: "" } };
}

export function assistantInfo(assistant: AssistantList, storedId: string): AssistantInfo {
  const tagger = assistant?.models.find((model) => model.kind === "tagger");
  const caption = resolveAssistant(assistant, storedId);
  const captionAvailable = caption?.available === true;
  const taggerModelAvailable = tagger?.available === true;
  const taggerAvailable = assistant?.taggerAvailable === true || taggerModelAvailable;
  const label = caption?.label || (tagger?.label ?? "");
  const ownReason = caption ? caption.reason : (tagger?.reason ?? "");
  return {
    canRun: captionAvailable || taggerModelAvailable,
    label,
    reason: ownReason || (assistant?.runtimeReason ?? ""),
    taggerAvailable,
    captionAvailable,
    labels: { caption: caption?.label ?? "", tagger: tagger?.label ?? "" },
  };
}

export function kindAvailable(info: AssistantInfo, kind: AnalyzerKind): boolean {
  return kind === "tagger" ? info.taggerAvailable : info.captionAvailable;
}

export function analyzerOptionLabel(kind: AnalyzerKind, available: boolean): string {
  if (kind === "tagger") return available ? "Tag It — booru tags" : "Tag It — no tagger installed";
  return available ? "Caption It — prose or tags" : "Caption It — no captioner installed";
}

/** The analyzer to keep: the chosen one while it can run, else the captioner, else the tagger. */
export function analyzerChoice(info: AssistantInfo, chosen: AnalyzerKind): AnalyzerKind {
  if (kindAvailable(info, chosen)) return chosen;
  if (info.captionAvailable) return "caption";
  if (info.taggerAvailable) return "tagger";
  return chosen;
}

/** A result card's heading: the assistant's label for that kind, else a plain name. */
export function analyzerLabel(info: AssistantInfo, kind: AnalyzerKind): string {
  return info.labels[kind] || (kind === "tagger" ? "Tagger" : "Assistant");
}

/** The engine box: nothing while an assistant can run, else why not. */
export function engineBox(info: AssistantInfo): { title: string; detail: string } | null {
  if (info.canRun) return null;
  return {
    title: info.label ? "The assistant cannot run" : "The assistant is not installed",
    detail: info.reason || (info.label ? "Its runtime is unavailable." : "Install an assistant package through Manage Models → Install AI Model Package."),
  };
}
