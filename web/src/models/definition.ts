// The engine's model list as the page reads it. The bridge's types declare what the engine
// sends, but nothing checks at run time that it keeps to them, so every field is read through
// these helpers, which treat a value of the wrong type as absent.
export type ModelDefinition = Readonly<Record<string, unknown>>;
export type ModelList = Readonly<Record<string, ModelDefinition>>;

export interface ModelEntry {
  id: string;
  definition: ModelDefinition;
}

export function isRecord(value: unknown): value is Readonly<Record<string, unknown>> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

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

/** The `models` member of a `get_models` answer; missing, not an object or an array: none. */
export function modelsOf(answer: unknown): ModelList {
  const models = isRecord(answer) ? answer.models : undefined;
  if (!isRecord(models)) return {};
  const list: Record<string, ModelDefinition> = {};
  for (const [id, definition] of Object.entries(models)) {
    if (isRecord(definition)) list[id] = definition;
  }
  return list;
}

/** The definition of a model id; an unknown id reads as an empty definition. */
export function definitionOf(models: ModelList, id: string): ModelDefinition {
  return Object.hasOwn(models, id) ? models[id]! : {};
}

export const NON_IMAGE_KINDS: ReadonlySet<string> = new Set(["video", "utility", "control"]);

/** Video, utility and control models are never chosen for an image batch. */
export function isBatchKind(definition: ModelDefinition): boolean {
  return !NON_IMAGE_KINDS.has(text(definition.kind));
}

/** A model id as the page stores and sends it: a lower-case letter or digit, then 0..63 more. */
export const ID_PATTERN = /^[a-z0-9][a-z0-9-]{0,63}$/;

/** The fields schema: field name to field definition (non-object entries dropped). */
export function fieldsOf(definition: ModelDefinition): Readonly<Record<string, Readonly<Record<string, unknown>>>> {
  const fields = definition.fields;
  if (!isRecord(fields)) return {};
  const out: Record<string, Readonly<Record<string, unknown>>> = {};
  for (const [name, field] of Object.entries(fields)) if (isRecord(field)) out[name] = field;
  return out;
}
