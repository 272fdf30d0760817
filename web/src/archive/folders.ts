// Readers of the Archive's folder list (`get_archive_folders`) and of one folder's history
// (`get_archive_history`). A model folder may hold a covered and an unreviewed subfolder, named
// by the path's last segment; the screen only passes the engine's paths back.
import { definitionOf, isRecord, text, type ModelList } from "../models/definition";
import { familyOf } from "../models/families";
import { displayNameById } from "../models/names";
import { folderState, pathParts } from "../media/media-names";
import { findImage, isVideo, type Item, type Runs } from "../media/runs";

const recordsOf = (value: unknown): Item[] => (Array.isArray(value) ? value.filter(isRecord) : []);

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

/** The folders that hold images (video folders never show here). */
export function foldersOf(doc: unknown): Item[] {
  return isRecord(doc) ? recordsOf(doc.folders).filter((folder) => folder.mediaType !== "video") : [];
}

export interface Subfolder {
  folder: string;
  count: number;
}

export interface FolderHistory {
  images: Item[];
  covered: Subfolder | null;
  unreviewed: Subfolder | null;
}

function subfolder(value: unknown): Subfolder | null {
  return isRecord(value) && text(value.folder) ? { folder: text(value.folder), count: count(value.count) } : null;
}

/** A folder's images (videos dropped; LoRAs taken from the runs document when the image has none). */
export function historyOf(doc: unknown, runs: Runs): FolderHistory {
  const d = isRecord(doc) ? doc : {};
  const images = recordsOf(d.images)
    .filter((image) => text(image.name) !== "" && !isVideo(image))
    .map((image) => {
      if (image.loras !== undefined) return image;
      const known = findImage(runs, text(image.name));
      return known ? { ...image, loras: known.loras } : image;
    });
  return { images, covered: subfolder(d.covered), unreviewed: subfolder(d.unreviewed) };
}

export type SubfolderState = "covered" | "unreviewed";

/** The state of a covered or unreviewed subfolder path; null for a model folder. */
export function subfolderState(path: string): SubfolderState | null {
  const parts = pathParts(path);
  return parts.length < 2 ? null : folderState(parts.at(-1)!);
}

/** The model folder a path belongs to: a subfolder's parent, else the path itself. */
export function modelFolderOf(path: string): string {
  return subfolderState(path) ? pathParts(path).slice(0, -1).join("/") : path;
}

/** The images the folder keeps out of sight. */
export function concealedCount(folder: Item): number {
  if (typeof folder.concealedCount === "number") return count(folder.concealedCount);
  return count(folder.coveredCount) + count(folder.unreviewedCount);
}

export function folderCount(folder: Item, field: "count" | "coveredCount" | "unreviewedCount"): number {
  return count(folder[field]);
}

/** The installed model's display name. */
export function folderLabel(folder: Item, models: ModelList): string {
  return displayNameById(models, text(folder.model), text(folder.modelName));
}

/** The folder's model name, else the installed model's name, else its id, else the path. */
export function folderTitle(folder: Item, models: ModelList): string {
  const id = text(folder.model);
  return text(folder.modelName) || definitionOf(models, id).name || id || text(folder.folder);
}

/**
 * The folders with their model's family and names, as the family grouping reads them: a runtime
 * family by its key, a category family by its bare category.
 */
export function withFamilies(folders: readonly Item[], models: ModelList): Item[] {
  return folders.map((folder) => {
    const id = text(folder.model);
    const family = familyOf(id, definitionOf(models, id));
    const byCategory = family.key.startsWith("category:");
    return {
      ...folder,
      modelDisplayName: folderLabel(folder, models),
      familyKey: byCategory ? "" : family.key,
      familyLabel: byCategory ? "" : family.label,
      category: byCategory ? family.key.slice("category:".length) : definitionOf(models, id).category,
      categoryLabel: byCategory ? family.label : definitionOf(models, id).categoryLabel,
    };
  });
}
