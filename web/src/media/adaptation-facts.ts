// The facts of the prompt adaptation a saved image records: what the Prompt Assistant was asked,
// which profile and assistant answered, and what the encoders reported about the prompt's fit.
// Only the version this build writes is read; texts are cut so that a hostile file cannot flood
// the panel.
import { isRecord, text } from "../models/definition";
import { cut, factList, recordOf, type Fact, type Fields } from "./metadata-text";

export const SUPPORTED_ADAPTATION_VERSION = 1;
export const UNSUPPORTED_VERSION = "Unsupported saved metadata version";
const TEXT_LIMIT = 4_000;
const MAX_ENCODERS = 4;
const MAX_REQUIREMENTS = 16;
const MAX_INCLUDES = 5;

const VALIDATION_HEADS: Readonly<Record<string, string>> = {
  fits: "Fit recorded",
  truncated: "Truncation recorded",
  unavailable: "Unavailable",
};

const isWhole = (value: unknown): value is number => typeof value === "number" && Number.isInteger(value);

/** One encoder validation as a line: the status, then up to four encoders' token counts. */
export function validationText(validation: unknown): string {
  const v = recordOf(validation);
  const status = text(v.status);
  if (!Object.hasOwn(VALIDATION_HEADS, status)) return "Unavailable";
  const head = VALIDATION_HEADS[status]!;
  const encoders = (Array.isArray(v.encoders) ? v.encoders : [])
    .filter(isRecord)
    .filter((e) => text(e.encoder) !== "" && isWhole(e.tokens) && e.tokens >= 0 && isWhole(e.limit) && e.limit > 0)
    .slice(0, MAX_ENCODERS)
    .map((e) => `${cut(e.encoder, 40)}: ${e.tokens} / ${e.limit}${e.truncated === true ? " (truncated)" : ""}`);
  if (encoders.length === 0 && status !== "unavailable") return "Unavailable (incomplete saved evidence)";
  return [head, ...encoders].join(" · ");
}

function requiredPhrases(requirements: unknown): string {
  if (!Array.isArray(requirements)) return "";
  return requirements
    .slice(0, MAX_REQUIREMENTS)
    .map((entry) => cut(entry, 300))
    .filter(Boolean)
    .join("; ");
}

function promptProfile(adaptation: Fields): string {
  const id = cut(adaptation.profileId, 200);
  if (!id) return "";
  return isWhole(adaptation.profileVersion) ? `${id} · v${adaptation.profileVersion}` : id;
}

function referenceMode(mode: string): string {
  if (mode === "style") return "Use its style";
  if (mode === "recreate") return "Recreate the image";
  return "";
}

function transferredDetails(reference: Fields): string {
  if (text(reference.mode) !== "style" || !Array.isArray(reference.include)) return "";
  const kept = reference.include
    .slice(0, MAX_INCLUDES)
    .map((entry) => cut(entry, 40))
    .filter(Boolean);
  return kept.length ? kept.join(", ") : "Style only";
}

/**
 * The adaptation's facts for a generation record; none without an adaptation. The prompts the
 * record holds (its negative prompt, else its settings') decide whether the adaptation still
 * describes them.
 */
export function adaptationFacts(record: Fields): Fact[] {
  if (!isRecord(record.promptAdaptation)) return [];
  const a = record.promptAdaptation;
  if (a.schemaVersion !== SUPPORTED_ADAPTATION_VERSION) return [{ label: "Prompt Adaptation", text: UNSUPPORTED_VERSION }];
  const settings = recordOf(record.settings);
  const negative = text(record.negativePrompt) || text(settings.negativePrompt);
  const matches = text(a.positivePrompt) === text(record.prompt) && text(a.negativePrompt) === negative;
  const reference = recordOf(a.styleReference);
  return factList([
    ["Shared Scene Brief", cut(a.sharedSceneBrief, TEXT_LIMIT)],
    ["Direction", cut(a.direction, 1_000)],
    ["Required Phrases", requiredPhrases(a.requirements)],
    ["Prompt Profile", promptProfile(a)],
    ["Profile Match", cut(a.profileMatch, 40)],
    ["Assistant", cut(a.assistantModelId, 200)],
    ["Creative Additions", typeof a.allowCreative === "boolean" ? (a.allowCreative ? "Yes" : "No") : ""],
    [
      "Saved Prompt Consistency",
      matches ? "Matches saved generation" : "Differs from saved generation; counts below describe the adaptation snapshot",
    ],
    ["Recorded Positive Encoders", validationText(a.positiveValidation)],
    ["Recorded Negative Encoders", validationText(a.negativeValidation)],
    ["Reference Mode", referenceMode(text(reference.mode))],
    ["Reference Details Transferred", transferredDetails(reference)],
  ]);
}
