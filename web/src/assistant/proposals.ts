// The Prompt Assistant's answers as the drawer reads them: the scene requirements it sends, the
// batch of one proposal per selected model it accepts, and the words a proposal is shown with.
// Pure; the answers cross the bridge unchecked, so every field is read defensively.
import { isRecord, text } from "../models/definition";

export type Proposal = Readonly<Record<string, unknown>> & { modelId: string; prompt: string };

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

/** The `assistance.proposals` member of an `assist_prompt` answer, as it came. */
export function proposalsOf(answer: unknown): unknown {
  return isRecord(answer) && isRecord(answer.assistance) ? answer.assistance.proposals : undefined;
}

/**
 * One proposal per selected model, in selection order: the batch must hold exactly one per model
 * with distinct ids, and each must carry a prompt.
 */
export function checkBatch(proposals: unknown, modelIds: readonly string[]): Proposal[] {
  if (!Array.isArray(proposals) || proposals.length !== modelIds.length) throw new Error(ASSISTANT_MESSAGES.incompleteBatch);
  const ids = proposals.map((proposal) => (isRecord(proposal) ? text(proposal.modelId) : ""));
  if (new Set(ids).size !== ids.length) throw new Error(ASSISTANT_MESSAGES.incompleteBatch);
  return modelIds.map((id) => {
    const found = proposals.find((proposal) => isRecord(proposal) && proposal.modelId === id);
    if (!isRecord(found) || text(found.prompt).trim() === "") throw new Error(ASSISTANT_MESSAGES.noUsablePrompt);
    return found as Proposal;
  });
}

/** The first proposal of a single-model answer, when it is for that model, with a prompt and a validation. */
export function checkedProposal(answer: unknown, modelId: string): Proposal | null {
  const proposals = proposalsOf(answer);
  const first: unknown = Array.isArray(proposals) ? proposals[0] : undefined;
  if (!isRecord(first) || first.modelId !== modelId || text(first.prompt).trim() === "" || !isRecord(first.validation)) return null;
  return first as Proposal;
}

export function validationStatus(proposal: Readonly<Record<string, unknown>>): string {
  return isRecord(proposal.validation) ? text(proposal.validation.status) : "";
}

const listOf = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** A list entry's words: a string, or the `text` (else `message`) of an object. */
function entryText(value: unknown): string {
  if (typeof value === "string") return value;
  return isRecord(value) ? text(value.text) || text(value.message) : "";
}

/** Applicable: not a question back, a prompt, a verified fit and no conflict. */
export function isAcceptable(proposal: Readonly<Record<string, unknown>>): boolean {
  return (
    proposal.decision !== "clarify" &&
    text(proposal.prompt).trim() !== "" &&
    validationStatus(proposal) === "fits" &&
    listOf(proposal.conflicts).length === 0
  );
}

export function proposalTokenLabel(proposal: Readonly<Record<string, unknown>>): string {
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

const shown = (value: unknown) => (typeof value === "number" || typeof value === "string" ? String(value) : "");

export function encodersOf(validation: unknown): EncoderCount[] {
  if (!isRecord(validation)) return [];
  return listOf(validation.encoders)
    .filter(isRecord)
    .map((encoder) => ({ encoder: text(encoder.encoder), tokens: shown(encoder.tokens), limit: shown(encoder.limit), truncated: encoder.truncated === true }));
}

/** "name: tokens / limit — truncated" for each encoder, joined by " · ". */
export function proposalEncoderLine(validation: unknown): string {
  return encodersOf(validation)
    .map((e) => `${e.encoder}: ${e.tokens} / ${e.limit}${e.truncated ? " — truncated" : ""}`)
    .join(" · ");
}

export const REVIEW_PROPOSAL = "Review this model’s proposed prompt before applying.";

/** The notes under a proposal: its decision, reason, question, issues and conflicts. */
export function proposalNotes(proposal: Readonly<Record<string, unknown>>): string {
  const decision = proposal.decision === "keep" ? "No changes needed." : proposal.decision === "clarify" ? "Please clarify before revising." : "";
  const parts = [decision, text(proposal.reason), text(proposal.question), ...listOf(proposal.issues).map(entryText), ...listOf(proposal.conflicts).map(entryText)];
  const filled = parts.filter((part) => part.trim() !== "");
  return filled.length > 0 ? filled.join(" · ") : REVIEW_PROPOSAL;
}

const MAX_LISTED = 24;
export const MAX_SUGGESTIONS = 10;

export function addedStyleDetails(proposal: Readonly<Record<string, unknown>>): string[] {
  return listOf(proposal.addedStyleDetails)
    .filter((entry): entry is string => typeof entry === "string" && entry.trim() !== "")
    .slice(0, MAX_LISTED);
}

export function omittedDetails(proposal: Readonly<Record<string, unknown>>): string[] {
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

export function intentSuggestions(proposal: Readonly<Record<string, unknown>>): IntentSuggestion[] {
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
  const edited: Record<string, unknown> = { ...proposal, prompt };
  for (const key of ["decision", "reason", "question", "omittedDetails", "addedStyleDetails", "proposedCore", "validation"]) delete edited[key];
  return edited as Proposal;
}

/** The capability notes of a token-fit result, at most three. */
export function capabilityNotes(proposal: Readonly<Record<string, unknown>>, limit = 3): string[] {
  return listOf(proposal.capabilityNotes)
    .map(entryText)
    .filter((note) => note.trim() !== "")
    .slice(0, limit);
}

/** The Add Detail fit line of one encoder list: "name: tokens/limit (truncated)", or none verified. */
export function fitEncoderLine(validation: unknown): string {
  const encoders = encodersOf(validation);
  if (encoders.length === 0) return "No verified encoder counts.";
  return encoders.map((e) => `${e.encoder}: ${e.tokens}/${e.limit}${e.truncated ? " (truncated)" : ""}`).join(" · ");
}

export function fitWord(validation: unknown): string {
  const status = isRecord(validation) ? text(validation.status) : "";
  if (status === "fits") return "Fits";
  if (status === "truncated") return "Some text will be cut off";
  return "Token fit unavailable";
}
