// An analysis as Style Studio reads it (`analysis` of `analyze_style_image`): the text the result
// card shows and saves, whether it carries observations that can be adapted per model, and the
// breakdown pairs under it. Pure.
import { isRecord, text } from "../models/definition";

export type Observation = Readonly<Record<string, unknown>>;

const BREAKDOWN: readonly [field: string, label: string][] = [
  ["subject", "Subject"],
  ["style", "Style"],
  ["palette", "Palette"],
  ["lighting", "Lighting"],
  ["composition", "Composition"],
  ["mood", "Mood"],
];

/** The order in which a recreated scene takes the observation's texts. */
export const RECREATE_FIELDS = ["subject", "clothing", "pose", "composition", "style", "palette", "lighting", "texture", "mood", "visibleText"] as const;

/** The named detail texts of an observation. */
export function observationDetails(observation: unknown): Readonly<Record<string, unknown>> {
  if (!isRecord(observation)) return {};
  return isRecord(observation.details) ? observation.details : observation;
}

/** The observation's non-empty details, name and text, in their order. */
export function detailPairs(observation: unknown): [string, string][] {
  return Object.entries(observationDetails(observation))
    .map(([name, value]): [string, string] => [name, text(value).trim()])
    .filter(([, value]) => value !== "");
}

/** An analysis carries observations when its observation has at least one text. */
export function observationOf(analysis: unknown): Observation | null {
  if (!isRecord(analysis) || !isRecord(analysis.observation)) return null;
  return detailPairs(analysis.observation).length > 0 ? analysis.observation : null;
}

/** The card's text: the observation's texts one per line, else the prompt, else the description. */
export function resultText(analysis: unknown): string {
  const a = isRecord(analysis) ? analysis : {};
  const details = detailPairs(a.observation).map(([, value]) => value);
  if (details.length > 0) return details.join("\n");
  return text(a.prompt) || text(a.description);
}

/** "visibleText" reads as "Visible text". */
function detailLabel(name: string): string {
  const words = name.replace(/_/g, " ").replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function breakdownPairs(analysis: unknown): [string, string][] {
  const a = isRecord(analysis) ? analysis : {};
  const details = detailPairs(a.observation);
  if (details.length > 0) return details.map(([name, value]) => [detailLabel(name), value]);
  return BREAKDOWN.map(([field, label]): [string, string] => [label, text(a[field]).trim()]).filter(([, value]) => value !== "");
}

/** The scene "Recreate the image" builds from the observation when the user gave none. */
export function recreatedScene(observation: unknown): string {
  const details = observationDetails(observation);
  return RECREATE_FIELDS.map((field) => text(details[field]).trim())
    .filter((value) => value !== "")
    .join("\n");
}
