// The large Create viewer: it follows the live generation (preview and finished output), shows a
// saved image the user picked, covers an image whose preview is hidden, and remembers that the
// user cleared it, across restarts, until the engine reports something new.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { readText, removeKey, STORAGE_KEYS, writeText } from "../frame/storage-keys";
import { visualsAllowed } from "../frame/visual-privacy";
import type { ImageCache } from "../media/image-cache";
import { fileNameOf, isHiddenPreview, normalizeCacheKey, normalizeMediaName, RECENT_PREFIX } from "../media/media-names";
import { confirmReveal, emptyImage } from "../media/thumbnails";
import { savedImages, type Runs } from "../media/runs";
import { imageModel, latestBatchImage, statusSignature, type StatusDocument } from "./status-doc";

export const CLEARED = "cleared";
export const FULL_SCREEN_REFUSED = "Full-screen view is not available in this window.";

export interface ViewerDeps {
  doc: Document;
  bridge: Bridge;
  cache: ImageCache;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  /** The status document applied last, for a clear that comes before the viewer saw one. */
  latestStatus(): StatusDocument;
  /** The runs document: the saved images Expand opens the media viewer within. */
  runs(): Runs;
  renderQueue(): void;
  /** Part of the Archive: busy marks, the preview-state change, deletion, media viewer, details. */
  isBusy(name: string): boolean;
  changePreviewState(name: string, cover: boolean): void;
  deleteImage(name: string): void;
  openMediaViewer(name: string, label: string, list: readonly unknown[]): void;
  showMetadata(name: string, label: string): void;
}

interface Held {
  name: string;
  signature: string;
}

export class CreateViewer {
  /** The saved image shown; "" for a live image or none. */
  private nameShown = "";
  private dataUrl = "";
  private alt = "";
  private activeKey = "";
  private modelShown = "";
  private held: Held | null = null;
  private marker = "";
  private markerSignature = "";
  private readonly token = new GenerationToken();
  private lastDoc: StatusDocument = null;

  constructor(private readonly deps: ViewerDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get image(): HTMLImageElement | null {
    return this.$<HTMLImageElement>("createImage");
  }

  private get canvas(): HTMLElement | null {
    return this.$("createCanvas");
  }

  /** Start-up: what the user cleared before the restart. */
  restore(): void {
    this.marker = readText(STORAGE_KEYS.createViewerCleared) ?? "";
    this.markerSignature = readText(STORAGE_KEYS.createViewerClearedRevision) ?? "";
  }

  wire(): void {
    this.$("clearViewer")?.addEventListener("click", () => {
      this.clear(true);
      this.deps.toast("Create viewer cleared");
    });
    this.$("viewerVisibility")?.addEventListener("click", () => {
      if (this.nameShown) this.deps.changePreviewState(this.nameShown, !isHiddenPreview(this.nameShown));
    });
    this.$("viewerDelete")?.addEventListener("click", () => {
      if (this.nameShown) this.deps.deleteImage(this.nameShown);
    });
    this.$("expandViewer")?.addEventListener("click", () => this.expand());
  }

  isCleared(): boolean {
    return this.marker !== "";
  }

  /** The saved image shown; "" for a live image or none. */
  shownName(): string {
    return this.nameShown;
  }

  shows(name: string): boolean {
    return name !== "" && this.nameShown === name;
  }

  /** The live or saved picture loaded now, for the queue's running tile. */
  live(): { key: string; model: string; dataUrl: string } {
    return { key: this.activeKey, model: this.modelShown, dataUrl: this.dataUrl };
  }

  /** Runs after every status update. */
  showLive(doc: StatusDocument): void {
    if (doc?.mediaType === "video") return;
    this.lastDoc = doc;
    const token = this.token.current();
    if (!this.deps.bridge.available || !visualsAllowed(this.deps.doc.body) || !doc) return;
    const signature = statusSignature(doc);
    if (this.held) {
      if (signature === this.held.signature) return;
      this.held = null;
    }
    if (this.marker && signature === this.markerSignature) return;

    const status = doc.status;
    const outputReady = doc.outputReady;
    const previewReady = doc.previewReady;
    if ((status === "cancelled" || status === "failed") && this.activeKey.startsWith("active:") && !outputReady && !previewReady) {
      this.clear(false);
      return;
    }

    const latest = latestBatchImage(doc);
    const latestName = latest ? latest.name : "";
    if (latest && isHiddenPreview(latestName)) {
      const key = RECENT_PREFIX + normalizeMediaName(latestName);
      if (key === this.marker) return;
      this.dataUrl = "";
      this.modelShown = "";
      this.activeKey = key;
      this.showCoveredPlaceholder(latestName);
      this.deps.renderQueue();
      return;
    }

    const kind = outputReady ? "output" : previewReady ? "preview" : null;
    if (!kind) return;
    const named = kind === "output" && latest !== null;
    const stamp = kind === "output" ? doc.outputStamp : doc.previewStamp;
    const key = named ? RECENT_PREFIX + normalizeMediaName(latestName) : `active:${kind}:${stamp}`;
    if (key === this.marker) return;
    // Shown already: the answer would be the same picture from the cache.
    if (key === this.activeKey && this.dataUrl && this.image?.hidden === false) return;
    this.deps.cache.fetch("get_active_image", key, { kind }).then(
      (url) => {
        if (!url || !visualsAllowed(this.deps.doc.body) || this.lastDoc !== doc || !this.token.isCurrent(token)) return;
        this.dataUrl = url;
        this.activeKey = key;
        this.modelShown = named ? imageModel(latest!) : (doc.model ?? "");
        this.show(url, kind === "output" ? "Completed generated image" : "Generation preview", named ? latestName : "");
        this.deps.renderQueue();
      },
      () => undefined,
    );
  }

  /** Shows a picture and forgets a clearing: only while media may be shown. */
  private show(url: string, alt: string, name: string): void {
    if (!visualsAllowed(this.deps.doc.body)) return;
    this.forgetClearing();
    this.nameShown = name;
    this.alt = alt;
    const image = this.image;
    if (image) {
      if (image.getAttribute("src") !== url) image.src = url;
      image.alt = alt;
      image.hidden = false;
    }
    this.canvas?.classList.remove("covered");
    this.setPlaceholder(false);
    this.refreshControls();
    this.deps.showMetadata(name, name ? fileNameOf(name) : "");
  }

  /** A saved image whose preview is hidden: its place is kept, the picture is not shown. */
  private showCoveredPlaceholder(name: string): void {
    this.forgetClearing();
    this.nameShown = name;
    emptyImage(this.image);
    this.setPlaceholder(false);
    this.canvas?.classList.add("covered");
    this.refreshControls();
    this.deps.showMetadata(name, fileNameOf(name));
  }

  /** A saved image the user chose (Review); it stays until the engine reports something new. */
  async showSaved(name: string, alt = "Saved generated image", ask = true): Promise<void> {
    const { doc, cache, toast } = this.deps;
    if (!visualsAllowed(doc.body)) return;
    if (ask && !confirmReveal(name, "media", this.deps.confirm)) return;
    const held: Held = { name, signature: statusSignature(this.lastDoc ?? this.deps.latestStatus()) };
    this.held = held;
    const key = RECENT_PREFIX + name;
    try {
      const url = await cache.fetch("get_recent_image", key, { name });
      if (!url || !visualsAllowed(doc.body) || this.held !== held) return;
      this.dataUrl = url;
      this.activeKey = key;
      this.modelShown = "";
      this.show(url, alt, name);
    } catch (error) {
      if (this.held === held) this.held = null;
      toast(`Image unavailable: ${errorText(error)}`, true);
    }
  }

  /** Empties the viewer; with `store` the clearing also survives a restart. */
  clear(store: boolean): void {
    this.token.invalidate();
    const signature = statusSignature(this.lastDoc ?? this.deps.latestStatus());
    this.lastDoc = null;
    this.marker = this.activeKey ? normalizeCacheKey(this.activeKey) : CLEARED;
    this.markerSignature = signature;
    if (store) {
      writeText(STORAGE_KEYS.createViewerCleared, this.marker);
      writeText(STORAGE_KEYS.createViewerClearedRevision, signature);
    }
    this.nameShown = "";
    this.held = null;
    this.dataUrl = "";
    emptyImage(this.image);
    this.canvas?.classList.remove("covered");
    this.setPlaceholder(false);
    const details = this.$("createMetadata");
    if (details) {
      details.hidden = true;
      details.replaceChildren();
    }
    this.refreshControls();
  }

  private forgetClearing(): void {
    this.marker = "";
    this.markerSignature = "";
    removeKey(STORAGE_KEYS.createViewerCleared);
    removeKey(STORAGE_KEYS.createViewerClearedRevision);
  }

  private setPlaceholder(shown: boolean): void {
    const art = this.canvas?.querySelector<HTMLElement>(".canvas-art");
    if (art) art.hidden = !shown;
    const caption = this.$("createCaption");
    if (caption) caption.hidden = !shown;
  }

  /** Visual Privacy went on: the picture goes, the placeholder comes back unless cleared. */
  visualsHidden(): void {
    emptyImage(this.image);
    this.setPlaceholder(!this.isCleared());
  }

  /** Visual Privacy went off: the picture comes back, or the live image is looked up again. */
  visualsShown(): void {
    if (this.isCleared()) return;
    if (this.dataUrl) this.show(this.dataUrl, this.alt, this.nameShown);
    else this.showLive(this.lastDoc ?? this.deps.latestStatus());
  }

  /** The image was renamed by a preview-state change: the picture stays, under the new name. */
  renamed(from: string, to: string): void {
    if (this.nameShown === from) this.nameShown = to;
    if (this.held?.name === from) this.held.name = to;
    if (this.activeKey === RECENT_PREFIX + from) this.activeKey = RECENT_PREFIX + to;
    this.refreshControls();
  }

  refreshControls(): void {
    const name = this.nameShown;
    const busy = name !== "" && this.deps.isBusy(name);
    const visibility = this.$<HTMLButtonElement>("viewerVisibility");
    if (visibility) {
      const hidden = name !== "" && isHiddenPreview(name);
      const title = hidden ? "Show this image preview" : "Hide this image preview";
      visibility.hidden = name === "";
      visibility.disabled = busy;
      visibility.textContent = hidden ? "Show" : "Hide";
      visibility.title = title;
      visibility.setAttribute("aria-label", title);
    }
    const remove = this.$<HTMLButtonElement>("viewerDelete");
    if (remove) {
      remove.hidden = name === "";
      remove.disabled = busy;
      remove.title = "Delete this image";
    }
    const expand = this.$<HTMLButtonElement>("expandViewer");
    if (expand) expand.disabled = this.isCleared() || (name === "" && this.dataUrl === "");
  }

  private expand(): void {
    const { toast } = this.deps;
    if (this.nameShown) {
      this.deps.openMediaViewer(this.nameShown, fileNameOf(this.nameShown), savedImages(this.deps.runs()));
      return;
    }
    const area = this.canvas;
    if (!this.dataUrl || !area) {
      toast("No image is available to expand");
      return;
    }
    // Asked at once, inside the click: the browser grants full screen only to a user's gesture.
    const refused = () => toast(`Could not expand image: ${FULL_SCREEN_REFUSED}`, true);
    try {
      area.requestFullscreen().catch(refused);
    } catch {
      refused();
    }
  }
}
