// Readers of the Archive's folder list (`get_archive_folders`) and of one folder's history
// (`get_archive_history`). A model folder may hold a covered and an unreviewed subfolder, named
// by the path's last segment; the screen only passes the engine's paths back. Both answers are read
// as their records declare; counts below zero read as none.
import type { ArchiveFolder, ArchiveFolders, HistoryImage, MediaHistory } from "../generated/commands";
import { definitionOf, type ModelList } from "../models/definition";
import { familyOf } from "../models/families";
import { displayNameById } from "../models/names";
import { folderState, pathParts, subfolderOf, type Subfolder } from "../media/media-names";
import { isVideo } from "../media/runs";

const atLeastZero = (value: number): number => (value > 0 ? value : 0);

/** The folders that hold images (video folders never show here). */
export function foldersOf(doc: ArchiveFolders): ArchiveFolder[] {
  return doc.folders.filter((folder) => folder.mediaType !== "video");
}

export type { Subfolder };

export interface FolderHistory {
  images: HistoryImage[];
  covered: Subfolder | null;
  unreviewed: Subfolder | null;
}

/** A folder's named images, videos dropped, and its state folders. */
export function historyOf(doc: MediaHistory): FolderHistory {
  const images = doc.images.filter((image) => image.name !== "" && !isVideo(image));
  return { images, covered: subfolderOf(doc.covered), unreviewed: subfolderOf(doc.unreviewed) };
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
export const concealedCount = (folder: ArchiveFolder): number => atLeastZero(folder.concealedCount);

export function folderCount(folder: ArchiveFolder, field: "count" | "coveredCount" | "unreviewedCount"): number {
  return atLeastZero(folder[field]);
}

/** The installed model's display name. */
export function folderLabel(folder: ArchiveFolder, models: ModelList): string {
  return displayNameById(models, folder.model, folder.modelName);
}

/** The folder's model name, else the installed model's name, else its id, else the path. */
export function folderTitle(folder: ArchiveFolder, models: ModelList): string {
  const id = folder.model;
  return folder.modelName || definitionOf(models, id).name || id || folder.folder;
}

/**
 * The folders with their model's family and names, as the family grouping reads them: a runtime
 * family by its key, a category family by its bare category.
 */
export function withFamilies(folders: readonly ArchiveFolder[], models: ModelList): (ArchiveFolder & { modelDisplayName: string })[] {
  return folders.map((folder) => {
    const id = folder.model;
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
