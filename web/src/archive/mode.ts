// The Archive's four views and what each says: the stored choice (with the older key's reading),
// the headings, summaries and search hints.
import { readText, STORAGE_KEYS, writeText, type KeyValueStore, pageStore } from "../frame/storage-keys";

export const ARCHIVE_MODES = ["all", "model", "run", "pinned"] as const;
export type ArchiveMode = (typeof ARCHIVE_MODES)[number];

export function isArchiveMode(value: unknown): value is ArchiveMode {
  return (ARCHIVE_MODES as readonly unknown[]).includes(value);
}

/** The stored view; "recent" is the old name of "all"; without one the old key decides. */
export function readArchiveMode(store: KeyValueStore | null = pageStore()): ArchiveMode {
  const stored = readText(STORAGE_KEYS.archiveSection, store);
  if (isArchiveMode(stored)) return stored;
  if (stored === "recent") return "all";
  return readText(STORAGE_KEYS.archiveMode, store) === "model" ? "model" : "all";
}

export function writeArchiveMode(mode: ArchiveMode, store: KeyValueStore | null = pageStore()): void {
  writeText(STORAGE_KEYS.archiveSection, mode, store);
}

export interface ModeTexts {
  heading: string;
  summary: string;
  placeholder: string;
}

/** Heading, summary and search hint of a view; By Model reads differently inside a folder. */
export function modeTexts(mode: ArchiveMode, inFolder: boolean): ModeTexts {
  switch (mode) {
    case "model":
      return inFolder
        ? { heading: "Model Images", summary: "Images saved for this installed model.", placeholder: "Search images in this folder" }
        : { heading: "By Model", summary: "Browse saved images inside their model families.", placeholder: "Search model folders" };
    case "run":
      return {
        heading: "By Run",
        summary: "Runs remain grouped with their exact queued prompt, models, LoRAs, and seeds.",
        placeholder: "Search prompts and models",
      };
    case "pinned":
      return { heading: "Pinned", summary: "Only the runs you marked to keep close at hand.", placeholder: "Search prompts and models" };
    default:
      return { heading: "Recent Work", summary: "Your newest saved images, shown newest first.", placeholder: "Search saved image names" };
  }
}

/** "<n> <noun>" with "s" unless n is 1. */
export function counted(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? "" : "s"}`;
}
