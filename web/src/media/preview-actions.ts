// Covering or revealing a saved image's preview (the engine moves the file between its state
// folders and answers the new name) and deleting an image for good, from wherever the page shows
// it: the Create viewer, queue tiles, Archive cards and the media viewer. One change per image
// at a time; every holder of the image's name follows.
import { errorText, type Bridge } from "../frame/bridge";
import { RECENT_PREFIX, fileNameOf, isHiddenPreview } from "./media-names";
import type { ImageCache } from "./image-cache";
import { isRecord, text } from "../models/definition";

export const NOT_CONFIRMED = "AI Qor Studio did not confirm the requested folder move";

export interface PreviewActionDeps {
  bridge: Bridge;
  cache: ImageCache;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  /** Renames the image in the status documents the page keeps (gallery, recent gallery). */
  renameInStatus(from: string, to: string): void;
  /** The Create viewer: follows a rename, and is cleared when its image is deleted. */
  viewerRenamed(from: string, to: string): void;
  viewerShows(name: string): boolean;
  clearViewer(): void;
  /** A busy mark changed: controls that act on images redraw their state. */
  busyChanged(): void;
  refreshRuns(): Promise<unknown>;
  /** The Archive's model folders (and the open folder's history). */
  refreshFolders(): void;
  refreshStatus(): Promise<unknown>;
  renderQueue(): void;
  /** The screens of saved images built later, which hold the image's name too. */
  holders: SavedImageHolders;
}

/** Where else a saved image's name is held: the Archive, Review's list, Compare, the media viewer. */
export interface SavedImageHolders {
  /** A change of an image begins: the Archive's folder and history answers in flight are void. */
  archiveChanging(): void;
  /** Review's list of recent images (the page's copy of the runs document). */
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
}

export class PreviewActions {
  private readonly busy = new Set<string>();

  constructor(private readonly deps: PreviewActionDeps) {}

  /** True while a change of this image runs; it ignores further changes until then. */
  isBusy(name: string): boolean {
    return this.busy.has(name);
  }

  /** Marks an image busy (or free again); filing from Review holds it the same way. */
  mark(name: string, busy: boolean): void {
    if (busy) this.busy.add(name);
    else this.busy.delete(name);
    this.deps.busyChanged();
  }

  private refreshLists(): void {
    this.deps.refreshFolders();
    void this.deps.refreshRuns().catch(() => undefined);
  }

  async changePreviewState(name: string, cover: boolean): Promise<void> {
    const { bridge, cache, toast, holders } = this.deps;
    if (!bridge.available || !name || this.busy.has(name)) return;
    this.mark(name, true);
    holders.archiveChanging();
    try {
      const answer = await bridge.invoke("set_image_preview_state", {
        request: { name, previewState: cover ? "covered" : "revealed" },
      });
      const renamed = isRecord(answer) ? text(answer.name) : "";
      if (!renamed || isHiddenPreview(renamed) !== cover) throw new Error(NOT_CONFIRMED);

      this.deps.renameInStatus(name, renamed);
      holders.renameInRecentList(name, renamed);
      holders.renameInCompare(name, renamed);
      cache.metadata.rename(name, renamed);
      cache.facts.rename(name, renamed);
      cache.drop(RECENT_PREFIX + name);
      const viewerShown = holders.mediaViewerShows(name);
      holders.renameInMediaViewer(name, renamed);

      this.refreshLists();
      this.deps.renderQueue();
      this.deps.viewerRenamed(name, renamed);
      if (viewerShown) holders.redrawMediaViewer();
      toast(cover ? "Preview covered" : "Preview revealed");
    } catch (error) {
      await this.deps.refreshStatus().catch(() => undefined);
      this.refreshLists();
      this.deps.renderQueue();
      toast(`Preview state not changed: ${errorText(error)}`, true);
    } finally {
      this.mark(name, false);
    }
  }

  async deleteImage(name: string): Promise<void> {
    const { bridge, cache, toast, holders } = this.deps;
    if (!bridge.available || !name || this.busy.has(name)) return;
    if (!this.deps.confirm(`Permanently delete ${fileNameOf(name)}? This cannot be undone.`)) return;
    this.mark(name, true);
    holders.archiveChanging();
    try {
      await bridge.invoke("delete_image", { request: { name } });
      holders.dropFromRecentList(name);
      holders.dropFromCompare(name);
      cache.drop(RECENT_PREFIX + name);
      cache.metadata.delete(name);
      cache.facts.delete(name);
      if (this.deps.viewerShows(name)) this.deps.clearViewer();
      if (holders.mediaViewerShows(name)) holders.closeMediaViewer();
      this.refreshLists();
      this.deps.renderQueue();
      toast("Image permanently deleted");
    } catch (error) {
      holders.dropFromRecentList(name);
      holders.dropFromCompare(name);
      this.refreshLists();
      this.deps.renderQueue();
      toast(`Image not deleted: ${errorText(error)}`, true);
    } finally {
      this.mark(name, false);
    }
  }
}
