// The media viewer's small models: the entries it steps through, the step itself, and what it
// says while an image loads or while Visual Privacy hides it.
import { isRecord, text } from "../models/definition";
import { fileNameOf } from "./media-names";

export interface ViewerEntry {
  name: string;
  fileName: string;
  mediaType: string;
  stamp?: unknown;
}

export interface ViewerPosition {
  entries: ViewerEntry[];
  index: number;
}

/**
 * The list's named items, each with a file name (its own, else the last part of its name); the
 * opened image is appended when the list lacks it. The index is the opened image's position.
 */
export function viewerEntries(list: readonly unknown[], name: string, fileName = ""): ViewerPosition {
  const entries: ViewerEntry[] = [];
  for (const item of list) {
    if (!isRecord(item) || !text(item.name)) continue;
    const itemName = text(item.name);
    entries.push({ name: itemName, fileName: text(item.filename) || fileNameOf(itemName), mediaType: text(item.mediaType) || "image", stamp: item.stamp });
  }
  let index = entries.findIndex((entry) => entry.name === name);
  if (index < 0) {
    entries.push({ name, fileName: fileName || fileNameOf(name), mediaType: "image" });
    index = entries.length - 1;
  }
  return { entries, index };
}

/** Steps by `step` with wrap-around; fewer than two entries stay where they are. */
export function cycleViewer(position: ViewerPosition, step: number): ViewerPosition {
  const count = position.entries.length;
  if (count < 2) return position;
  return { entries: position.entries, index: (((position.index + step) % count) + count) % count };
}

export interface ViewerDescription {
  kind: string;
  loadingMessage: string;
  unavailableLabel: string;
  /** "<i> of <n>" with more than one entry, else "". */
  position: string;
  navigation: boolean;
  loadImage: boolean;
  privacyMessage: string;
}

export const VISUAL_PRIVACY_MESSAGE = "Visual privacy is on.";
export const LOADING_IMAGE = "Loading image…";

export function describeViewer(count: number, index: number, cleared: boolean, visualsAllowed: boolean): ViewerDescription {
  const navigation = count > 1;
  return {
    kind: "Image Viewer",
    loadingMessage: LOADING_IMAGE,
    unavailableLabel: "Image",
    position: navigation ? `${index + 1} of ${count}` : "",
    navigation,
    loadImage: !cleared && visualsAllowed,
    privacyMessage: cleared ? "" : visualsAllowed ? LOADING_IMAGE : VISUAL_PRIVACY_MESSAGE,
  };
}
