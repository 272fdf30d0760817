// The Prompt Assistant's answers as the drawer reads them: the scene requirements it sends, the
// batch of one proposal per selected model it accepts, and the words a proposal is shown with.
// Pure. An answer is read as its record declares; the entries of the lists a record leaves open
// (issues, conflicts, details, suggestions) are judged one by one.
import type { PromptAssistance, PromptFit, PromptProposal } from "../generated/commands";
import { isRecord, text } from "../models/definition";

/** A proposal for one of the asked models; once its text is edited it has no verified fit. */
export type Proposal = Omit<PromptProposal, "modelId" | "validation"> & { modelId: string; validation?: PromptFit };

export const MAX_REQUIREMENTS = 16;
export const MAX_REQUIREMENT_LENGTH = 300;

export const ASSISTANT_MESSAGES = Object.freeze({
  tooManyRequirements: "Use at most 16 required phrases, each no longer than 300 characters.",
  incompleteBatch: "The assistant returned an incomplete model batch.",
  noUsablePrompt: "The assistant returned no usable model prompt.",
  editedUnchecked: "The edited prompt could not be checked.",
  noTokenResult: "The desktop returned no verified model token result.",
});

/** The field's lines, trimmed, without empty lines and repeats; too many or too long fails. */
export function parseRequirements(field: string): string[] {
  const lines = field
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (lines.length > MAX_REQUIREMENTS || lines.some((line) => line.length > MAX_REQUIREMENT_LENGTH)) {
    throw new Error(ASSISTANT_MESSAGES.tooManyRequirements);
  }
  return [...new Set(lines)];
}

/** The proposals of an `assist_prompt` answer, as they came. */
export function proposalsOf(answer: PromptAssistance): readonly PromptProposal[] {
  return answer.assistance.proposals;
}

/**
 * One proposal per selected model, in selection order: the batch must hold exactly one per model
 * with distinct ids, and each must carry a prompt.
 */
export function checkBatch(proposals: readonly PromptProposal[], modelIds: readonly string[]): Proposal[] {
  if (proposals.length !== modelIds.length) throw new Error(ASSISTANT_MESSAGES.incompleteBatch);
  const ids = proposals.map((proposal) => proposal.modelId ?? "");
  if (new Set(ids).size !== ids.length) throw new Error(ASSISTANT_MESSAGES.incompleteBatch);
  return modelIds.map((id) => {
    const found = proposals.find((proposal) => proposal.modelId === id);
    if (!found || found.prompt.trim() === "") throw new Error(ASSISTANT_MESSAGES.noUsablePrompt);
    return { ...found, modelId: id };
  });
}

/** The first proposal of a single-model answer, when it is for that model and has a prompt. */
export function checkedProposal(answer: PromptAssistance, modelId: string): Proposal | null {
  const first = answer.assistance.proposals[0];
  if (!first || first.modelId !== modelId || first.prompt.trim() === "") return null;
  return { ...first, modelId };
}

export function validationStatus(proposal: Proposal): string {
  return proposal.validation?.status ?? "";
}

const listOf = (value: readonly unknown[] | undefined): readonly unknown[] => value ?? [];

/** A list entry's words: a string, or the `text` (else `message`) of an object. */
function entryText(value: unknown): string {
  if (typeof value === "string") return value;
  return isRecord(value) ? text(value.text) || text(value.message) : "";
}

/** Applicable: not a question back, a prompt, a verified fit and no conflict. */
export function isAcceptable(proposal: Proposal): boolean {
  return (
    proposal.decision !== "clarify" &&
    proposal.prompt.trim() !== "" &&
    validationStatus(proposal) === "fits" &&
    listOf(proposal.conflicts).length === 0
  );
}

export function proposalTokenLabel(proposal: Proposal): string {
  const status = validationStatus(proposal);
  if (status === "fits") return "Fits selected model";
  if (status === "truncated") return "Some text will be cut off";
  return "Token fit not verified";
}

export interface EncoderCount {
  encoder: string;
  tokens: string;
  limit: string;
  truncated: boolean;
}

/** The encoder counts of a fit; none for a proposal without one. */
export function encodersOf(validation: PromptFit | undefined): EncoderCount[] {
  return (validation?.encoders ?? []).map((encoder) => ({ encoder: encoder.encoder, tokens: String(encoder.tokens), limit: String(encoder.limit), truncated: encoder.truncated }));
}

/** "name: tokens / limit — truncated" for each encoder, joined by " · ". */
export function proposalEncoderLine(validation: PromptFit | undefined): string {
  return encodersOf(validation)
    .map((e) => `${e.encoder}: ${e.tokens} / ${e.limit}${e.truncated ? " — truncated" : ""}`)
    .join(" · ");
}

export const REVIEW_PROPOSAL = "Review this model’s proposed prompt before applying.";

/** The notes under a proposal: its decision, reason, question, issues and conflicts. */
export function proposalNotes(proposal: Proposal): string {
  const decision = proposal.decision === "keep" ? "No changes needed." : proposal.decision === "clarify" ? "Please clarify before revising." : "";
  const parts = [decision, proposal.reason ?? "", proposal.question ?? "", ...listOf(proposal.issues).map(entryText), ...listOf(proposal.conflicts).map(entryText)];
  const filled = parts.filter((part) => part.trim() !== "");
  return filled.length > 0 ? filled.join(" · ") : REVIEW_PROPOSAL;
}

const MAX_LISTED = 24;
export const MAX_SUGGESTIONS = 10;

export function addedStyleDetails(proposal: Proposal): string[] {
  return listOf(proposal.addedStyleDetails)
    .filter((entry): entry is string => typeof entry === "string" && entry.trim() !== "")
    .slice(0, MAX_LISTED);
}

export function omittedDetails(proposal: Proposal): string[] {
  return listOf(proposal.omittedDetails)
    .map((entry) => (isRecord(entry) ? text(entry.text) : ""))
    .filter((entry) => entry.trim() !== "")
    .slice(0, MAX_LISTED);
}

export interface IntentSuggestion {
  kind: string;
  text: string;
  evidence: string;
}

export function intentSuggestions(proposal: Proposal): IntentSuggestion[] {
  return listOf(proposal.intentSuggestions)
    .filter(isRecord)
    .slice(0, MAX_SUGGESTIONS)
    .map((entry) => ({ kind: text(entry.kind), text: text(entry.text), evidence: text(entry.evidence) }));
}

export function suggestionLabel(kind: string): string {
  if (kind === "literalText") return "Literal text";
  return kind || "Requirement";
}

/** A proposal whose text the user edited: what the assistant said about the old text goes. */
export function editedProposal(proposal: Proposal, prompt: string): Proposal {
  const { decision: _decision, reason: _reason, question: _question, omittedDetails: _omitted, addedStyleDetails: _added, validation: _validation, ...kept } = proposal;
  return { ...kept, prompt };
}

/** The capability notes of a token-fit result, at most three. */
export function capabilityNotes(proposal: Proposal, limit = 3): string[] {
  return proposal.capabilityNotes.filter((note) => note.trim() !== "").slice(0, limit);
}

/** The Add Detail fit line of one encoder list: "name: tokens/limit (truncated)", or none verified. */
export function fitEncoderLine(validation: PromptFit | undefined): string {
  const encoders = encodersOf(validation);
  if (encoders.length === 0) return "No verified encoder counts.";
  return encoders.map((e) => `${e.encoder}: ${e.tokens}/${e.limit}${e.truncated ? " (truncated)" : ""}`).join(" · ");
}

export function fitWord(validation: PromptFit | undefined): string {
  const status = validation?.status ?? "";
  if (status === "fits") return "Fits";
  if (status === "truncated") return "Some text will be cut off";
  return "Token fit unavailable";
}
