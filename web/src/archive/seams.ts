// What the Archive screen and the screens that hold saved images plug in here: the folder list,
// the media viewer, Review's list of recent images, the Compare selection and the Utilities
// source. The preview-state change and the deletion keep them in step through these entries;
// each does nothing until its screen replaces it.
import { GenerationToken } from "../frame/generation";

export interface ArchiveSeams {
  /** Review's list of recent images. */
  renameInRecentList(from: string, to: string): void;
  dropFromRecentList(name: string): void;
  /** The images chosen for Compare. */
  renameInCompare(from: string, to: string): void;
  dropFromCompare(name: string): void;
  /** The media viewer: true when it shows the image. */
  mediaViewerShows(name: string): boolean;
  /** The media viewer's entry of the image took its new name; it keeps the picture it shows. */
  renameInMediaViewer(from: string, to: string): void;
  redrawMediaViewer(): void;
  closeMediaViewer(): void;
  /** Opens the media viewer on one image within a list of saved images. */
  openViewer(name: string, label: string, list: readonly unknown[], inCoveredFolder?: boolean): void;
  /** The Create viewer's image details panel: for a saved image, or the live preview (""). */
  showCreateMetadata(name: string, label: string): void;
  /** Utilities: true while its Archive picker waits for a source. */
  utilitiesPicking(): boolean;
  /** Utilities: a saved image becomes its source. */
  useAsUtilitiesSource(name: string): void;
}

const nothing = () => undefined;

export const archiveSeams: ArchiveSeams = {
  renameInRecentList: nothing,
  dropFromRecentList: nothing,
  renameInCompare: nothing,
  dropFromCompare: nothing,
  mediaViewerShows: () => false,
  renameInMediaViewer: nothing,
  redrawMediaViewer: nothing,
  closeMediaViewer: nothing,
  openViewer: nothing,
  showCreateMetadata: nothing,
  utilitiesPicking: () => false,
  useAsUtilitiesSource: nothing,
};

/** The Archive's requests (folders, history) carry this token; a change of an image voids them. */
export const archiveToken = new GenerationToken();
