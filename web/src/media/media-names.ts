// What a saved image's name says about its preview: the engine files every image under a state
// folder ("covered", "unreviewed" or any other name for revealed), and older builds used "nsfw"
// and "unrated" for the first two. Names are relative paths; backslashes count as slashes.
import type { FolderCount } from "../generated/commands";

export type PreviewState = "covered" | "unreviewed" | "revealed";

/** Style Studio files its images one folder shallower than generated media. */
export type MediaKind = "media" | "style";

const FILE_NAME = /\.[A-Za-z0-9]{1,12}$/;

const CURRENT_NAMES: Readonly<Record<string, PreviewState>> = {
  covered: "covered",
  nsfw: "covered",
  unreviewed: "unreviewed",
  unrated: "unreviewed",
};

/** A path's parts, backslashes read as slashes. */
export function pathParts(name: string): string[] {
  return name.replace(/\\/g, "/").split("/");
}

/** The state a folder of that name holds; null for a folder of revealed media. */
export function folderState(folder: string): "covered" | "unreviewed" | null {
  const state = CURRENT_NAMES[folder.toLowerCase()];
  return state === "covered" || state === "unreviewed" ? state : null;
}

/** A folder's covered or unreviewed subfolder, as a history names it. */
export interface Subfolder {
  folder: string;
  count: number;
}

/** A history's state folder; none when the engine names no path for it. A count below zero is none. */
export function subfolderOf({ folder, count }: FolderCount): Subfolder | null {
  return folder ? { folder, count: count > 0 ? count : 0 } : null;
}

/** The position of the state folder among the path's parts, or -1 when the name has none. */
export function stateFolderIndex(name: string, kind: MediaKind = "media"): number {
  const all = pathParts(name);
  const folders = all.length - (FILE_NAME.test(all.at(-1) ?? "") ? 1 : 0);
  if (kind === "style") return folders >= 2 ? folders - 1 : -1;
  if (folders >= 3 || (folders === 2 && all[0]!.toLowerCase() === "unsorted")) return folders - 1;
  return -1;
}

export function previewState(name: string, kind: MediaKind = "media"): PreviewState {
  const at = stateFolderIndex(name, kind);
  if (at < 0) return "revealed";
  return CURRENT_NAMES[pathParts(name)[at]!.toLowerCase()] ?? "revealed";
}

/** Covered and unreviewed previews stay hidden until the user reveals them. */
export function isHiddenPreview(name: string, kind: MediaKind = "media"): boolean {
  return previewState(name, kind) !== "revealed";
}

export function previewLabel(name: string, kind: MediaKind = "media"): "Covered" | "Unreviewed" | "Revealed" {
  const state = previewState(name, kind);
  return state === "covered" ? "Covered" : state === "unreviewed" ? "Unreviewed" : "Revealed";
}

/** The name with an older state folder name replaced by the current one (slashes as given). */
export function normalizeMediaName(name: string, kind: MediaKind = "media"): string {
  const at = stateFolderIndex(name, kind);
  if (at < 0) return name;
  const all = pathParts(name);
  const folder = all[at]!.toLowerCase();
  if (folder !== "nsfw" && folder !== "unrated") return name;
  all[at] = CURRENT_NAMES[folder]!;
  return all.join("/");
}

export const RECENT_PREFIX = "recent:";

/** A cache key with the media name behind "recent:" normalised; other keys as they are. */
export function normalizeCacheKey(key: string): string {
  return key.startsWith(RECENT_PREFIX) ? RECENT_PREFIX + normalizeMediaName(key.slice(RECENT_PREFIX.length)) : key;
}

/** The last path segment: the file name a confirmation or label shows. */
export function fileNameOf(name: string): string {
  return pathParts(name).at(-1) ?? name;
}
