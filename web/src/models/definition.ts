// The engine's model list as the page reads it: read once where it arrives (`modelsOf`), every
// member the engine left out taking the neutral value of its record, and as the record declares
// from there on.
import type { LoraContract, ModelField, ModelRecord } from "../generated/commands";
import { isRecord, listWithBlanks, withBlanks } from "./blanks";

export type ModelDefinition = ModelRecord;
export type ModelList = Readonly<Record<string, ModelDefinition>>;

export interface ModelEntry {
  id: string;
  definition: ModelDefinition;
}

export { isRecord };

/** The value when it is a string, else "". */
export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/**
 * The first `max` UTF-16 units of a text, as a field's maxlength counts them, never ending in
 * half of a surrogate pair.
 */
export function clip(value: string, max: number): string {
  if (value.length <= max) return value;
  const cut = value.slice(0, max);
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

/** What an unknown model, or a member the engine left out, reads as. */
export const BLANK_MODEL: ModelDefinition = Object.freeze({
  displayName: "",
  shortName: "",
  name: "",
  originalName: "",
  kind: "",
  available: false,
  installed: false,
  packageManaged: false,
  packageReceiptSigned: false,
  packageVersion: "",
  hidden: false,
  favorite: false,
  notes: "",
  // A model that does not say takes a prompt, as it always has.
  requiresPrompt: true,
  category: "",
  categoryLabel: "",
  engine: "",
  description: "",
  npuEnabled: false,
  runtimeCapability: null,
  runtimeDependencies: [],
  runtimeId: "",
  runtimeFamily: "",
  fields: {},
  supportsInputImage: false,
  requiresMask: false,
});

const BLANK_REQUIREMENT = { id: "", version: "" };
const BLANK_FIELD: ModelField = { type: "" };
const BLANK_CONTRACT: LoraContract = { id: "", graphFingerprint: "", maximumSelected: 0, rankClasses: [], scale: { minimum: 0, maximum: 0 } };

function definitionFrom(value: unknown): ModelDefinition {
  const { loraContract: contract, ...definition } = withBlanks(BLANK_MODEL, value);
  const fields = isRecord(definition.fields) ? definition.fields : {};
  return {
    ...definition,
    runtimeCapability: definition.runtimeCapability === null ? null : withBlanks(BLANK_REQUIREMENT, definition.runtimeCapability),
    runtimeDependencies: listWithBlanks(BLANK_REQUIREMENT, definition.runtimeDependencies),
    fields: Object.fromEntries(Object.entries(fields).map(([name, field]) => [name, withBlanks(BLANK_FIELD, field)])),
    ...(isRecord(contract) ? { loraContract: { ...withBlanks(BLANK_CONTRACT, contract), scale: withBlanks(BLANK_CONTRACT.scale, contract.scale) } } : {}),
  };
}

/**
 * The `models` of a `get_models` (or `set_model_preferences`) answer as the screens read them;
 * an answer without them lists none.
 */
export function modelsOf(answer: unknown): ModelList {
  const models = isRecord(answer) ? answer.models : undefined;
  if (!isRecord(models)) return {};
  const list: Record<string, ModelDefinition> = {};
  for (const [id, definition] of Object.entries(models)) if (isRecord(definition)) list[id] = definitionFrom(definition);
  return list;
}

/** The definition of a model id; an unknown id reads as a blank definition. */
export function definitionOf(models: ModelList, id: string): ModelDefinition {
  return Object.hasOwn(models, id) ? models[id]! : BLANK_MODEL;
}

export const NON_IMAGE_KINDS: ReadonlySet<string> = new Set(["video", "utility", "control"]);

/** Video, utility and control models are never chosen for an image batch. */
export function isBatchKind(definition: ModelDefinition): boolean {
  return !NON_IMAGE_KINDS.has(definition.kind);
}

/** A model id as the page stores and sends it: a lower-case letter or digit, then 0..63 more. */
export const ID_PATTERN = /^[a-z0-9][a-z0-9-]{0,63}$/;
