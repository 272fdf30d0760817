// The engine's documents (the status, the runs, the model list) reach the page as the engine wrote
// them: a test build holds each answer to its record, a release build passes it on as it is. An
// engine a version apart may leave a member out, so each document is read once where it arrives,
// with every member it lacks taken from a blank of its record; past that point the screens read it
// as its record declares.

export function isRecord(value: unknown): value is Readonly<Record<string, unknown>> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * The value with each member it lacks (absent, or null where the blank is not) taken from
 * `blank`; a value that is not an object reads as the blank itself.
 */
export function withBlanks<T extends object>(blank: T, value: unknown): T {
  if (!isRecord(value)) return { ...blank };
  const out: Record<string, unknown> = { ...(blank as Record<string, unknown>) };
  for (const [key, member] of Object.entries(value)) {
    if (member === undefined || (member === null && out[key] !== null && out[key] !== undefined)) continue;
    out[key] = member;
  }
  return out as T;
}

/** Each entry of a list with its missing members taken from `blank`; anything but a list reads as none. */
export function listWithBlanks<T extends object>(blank: T, value: unknown): T[] {
  return Array.isArray(value) ? value.map((entry) => withBlanks(blank, entry)) : [];
}
