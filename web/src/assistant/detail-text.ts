// The text Add Detail builds, and which stretch of it each ticked detail inserted, so that
// unticking removes exactly that stretch even after the user edited other parts of the text.
// Pure: the picker draws it.
import { DETAIL_VOCABULARY, type DetailEntry } from "./detail-vocabulary";

export interface DetailRange {
  start: number;
  end: number;
}

export const MAX_DETAIL_TEXT = 4_000;

export class DetailText {
  private value: string;
  private readonly ranges = new Map<string, DetailRange>();

  constructor(text = "") {
    this.value = text;
  }

  get text(): string {
    return this.value;
  }

  /** The ids of the details whose stretch is still known. */
  ids(): string[] {
    return [...this.ranges.keys()];
  }

  has(id: string): boolean {
    return this.ranges.has(id);
  }

  range(id: string): DetailRange | undefined {
    const range = this.ranges.get(id);
    return range ? { ...range } : undefined;
  }

  /** Starts over from a text with no detail inserted. */
  reset(text: string): void {
    this.value = text;
    this.ranges.clear();
  }

  /**
   * Appends the detail's phrase on a line of its own. Nothing happens (false) when the detail is
   * present already or the text holds its phrase in any case.
   */
  add(id: string, phrase: string): boolean {
    if (this.ranges.has(id) || this.value.toLowerCase().includes(phrase.toLowerCase())) return false;
    const start = this.value.length;
    const breakFirst = this.value !== "" && !this.value.endsWith("\n");
    this.value += (breakFirst ? "\n" : "") + phrase;
    this.ranges.set(id, { start, end: this.value.length });
    return true;
  }

  /** Cuts the detail's stretch out; the stretches after it move back. */
  remove(id: string): void {
    const range = this.ranges.get(id);
    if (!range) return;
    this.ranges.delete(id);
    const length = range.end - range.start;
    this.value = this.value.slice(0, range.start) + this.value.slice(range.end);
    for (const other of this.ranges.values()) {
      if (other.start >= range.end) {
        other.start -= length;
        other.end -= length;
      }
    }
  }

  /**
   * The user typed in the preview: stretches after the change move with it, a stretch the change
   * touches is forgotten (its words stay as edited), stretches before it stay.
   */
  edit(next: string): void {
    const old = this.value;
    if (next === old) return;
    let prefix = 0;
    const shorter = Math.min(old.length, next.length);
    while (prefix < shorter && old[prefix] === next[prefix]) prefix += 1;
    let suffix = 0;
    while (suffix < shorter - prefix && old[old.length - 1 - suffix] === next[next.length - 1 - suffix]) suffix += 1;
    const changedEnd = old.length - suffix;
    const delta = next.length - old.length;
    for (const [id, range] of [...this.ranges]) {
      if (range.start > prefix && range.start >= changedEnd) {
        range.start += delta;
        range.end += delta;
      } else if (prefix < range.end && changedEnd >= range.start) {
        this.ranges.delete(id);
      }
    }
    this.value = next;
  }
}

/** The ticked entries in vocabulary order. */
export function tickedEntries(text: DetailText): DetailEntry[] {
  return DETAIL_VOCABULARY.filter((entry) => text.has(entry.id));
}

export function selectionLine(text: DetailText): string {
  const labels = tickedEntries(text).map((entry) => entry.label);
  return labels.length > 0 ? `Selected: ${labels.join(", ")}` : "No preset details selected.";
}

/** The advice under the selection: length first, then conflicting choices, else a reminder. */
export function adviceLine(text: DetailText): string {
  if (text.text.length > MAX_DETAIL_TEXT) return "Keep the prompt within 4,000 characters.";
  const groups = new Map<string, string[]>();
  for (const entry of tickedEntries(text)) {
    if (entry.conflictGroup) groups.set(entry.conflictGroup, [...(groups.get(entry.conflictGroup) ?? []), entry.label]);
  }
  const conflicts = [...groups.values()].filter((labels) => labels.length > 1).map((labels) => labels.join(" + "));
  if (conflicts.length > 0) return `Review combinations that may conflict: ${conflicts.join("; ")}.`;
  return "Check that these choices agree with your original scene.";
}

/** The entries a search shows: label, group, description and phrase hold the trimmed query. */
export function matchesSearch(entry: DetailEntry, query: string): boolean {
  const needle = query.trim().toLowerCase();
  if (!needle) return true;
  return [entry.label, entry.group, entry.description, entry.phrase].join(" ").toLowerCase().includes(needle);
}
