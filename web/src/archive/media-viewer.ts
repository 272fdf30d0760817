// The media viewer (#archiveViewer): one saved image at a time within the list it was opened
// from, with its details, the image's own buttons and the way to Utilities. A covered image
// opened or stepped onto outside a covered folder asks first; a late image answer is dropped
// when the viewer moved on, closed or Visual Privacy came on.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { visualsAllowed } from "../frame/visual-privacy";
import { dataUrlBytes, type ImageCache } from "../media/image-cache";
import { isHiddenPreview, RECENT_PREFIX } from "../media/media-names";
import { confirmReveal, emptyImage } from "../media/thumbnails";
import { cycleViewer, describeViewer, viewerEntries, type ViewerEntry, type ViewerPosition } from "../media/viewer-model";
import type { ViewerDetails } from "./details-panels";

export const LOADING_ARCHIVE_IMAGE = "Loading Archive image…";

export interface MediaViewerDeps {
  doc: Document;
  bridge: Bridge;
  cache: ImageCache;
  details: ViewerDetails;
  confirm(message: string): boolean;
  changePreviewState(name: string, cover: boolean): void;
  deleteImage(name: string): void;
  /** True while the Utilities Archive picker waits for a source. */
  utilitiesPicking(): boolean;
  /** Makes a saved image the Utilities source. */
  useAsUtilitiesSource(name: string): void;
  /** Shows the Utilities view with focus on its heading. */
  showUtilities(): void;
}

export class MediaViewer {
  private position: ViewerPosition | null = null;
  private label = "";
  private inCoveredFolder = false;
  private cleared = false;
  /** The picture on screen and the name it belongs to; kept across a rename. */
  private shownName = "";
  private shownUrl = "";
  private readonly loads = new GenerationToken();
  /** What had focus when the viewer opened, and its focus key should a redraw replace it. */
  private opener: { element: HTMLElement | null; key: string } = { element: null, key: "" };

  constructor(private readonly deps: MediaViewerDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get root(): HTMLElement | null {
    return this.$("archiveViewer");
  }

  private get image(): HTMLImageElement | null {
    return this.$<HTMLImageElement>("archiveViewerImage");
  }

  isOpen(): boolean {
    return this.root?.hidden === false && this.position !== null;
  }

  private entry(): ViewerEntry | null {
    const position = this.position;
    return position ? (position.entries[position.index] ?? null) : null;
  }

  shows(name: string): boolean {
    return this.isOpen() && this.entry()?.name === name;
  }

  wire(): void {
    this.$("archiveViewerClose")?.addEventListener("click", () => this.close());
    this.root?.addEventListener("click", (event) => {
      if (event.target === this.root) this.close();
    });
    this.$("archiveViewerPrevious")?.addEventListener("click", () => this.step(-1));
    this.$("archiveViewerNext")?.addEventListener("click", () => this.step(1));
    this.$("archiveViewerClear")?.addEventListener("click", () => {
      this.cleared = true;
      this.draw();
    });
    this.$("archiveViewerEnhance")?.addEventListener("click", () => this.enhance());
    this.$("archiveViewerVisibility")?.addEventListener("click", () => {
      const entry = this.entry();
      if (entry) this.deps.changePreviewState(entry.name, !isHiddenPreview(entry.name));
    });
    this.$("archiveViewerDelete")?.addEventListener("click", () => {
      const entry = this.entry();
      if (entry) this.deps.deleteImage(entry.name);
    });
  }

  /** Opens on one image of a list; a covered image outside a covered folder asks first. */
  open(name: string, label: string, list: readonly unknown[], inCoveredFolder = false): void {
    if (!name) return;
    if (isHiddenPreview(name) && !inCoveredFolder && !confirmReveal(name, "media", this.deps.confirm)) return;
    if (this.deps.utilitiesPicking()) {
      this.deps.useAsUtilitiesSource(name);
      return;
    }
    if (!this.isOpen()) {
      const focused = this.deps.doc.activeElement instanceof HTMLElement ? this.deps.doc.activeElement : null;
      this.opener = { element: focused, key: focused?.closest<HTMLElement>("[data-focus-key]")?.dataset.focusKey ?? "" };
    }
    this.position = viewerEntries(list, name, label);
    this.label = label;
    this.inCoveredFolder = inCoveredFolder;
    this.cleared = false;
    this.forgetPicture();
    const root = this.root;
    if (root) root.hidden = false;
    this.draw();
  }

  close(): void {
    const wasOpen = this.isOpen();
    this.loads.invalidate();
    this.position = null;
    this.forgetPicture();
    this.deps.details.clear();
    const root = this.root;
    if (root) root.hidden = true;
    if (wasOpen) this.giveFocusBack();
  }

  // The modal focus manager gives focus back to the opener; a list redrawn meanwhile has a new
  // element for it, found by its focus key.
  private giveFocusBack(): void {
    const { element, key } = this.opener;
    this.opener = { element: null, key: "" };
    if (element?.isConnected || !key) return;
    this.deps.doc.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(key)}"]`)?.focus();
  }

  /** A preview-state change gave the image a new name: the entry and the picture follow. */
  renamed(from: string, to: string): void {
    if (!this.position) return;
    for (const entry of this.position.entries) if (entry.name === from) entry.name = to;
    if (this.shownName === from) this.shownName = to;
  }

  redraw(): void {
    if (this.isOpen()) this.draw();
  }

  /** Visual Privacy came on: the picture and the message go at once. */
  visualsHidden(): void {
    this.loads.invalidate();
    this.forgetPicture();
    const message = this.$("archiveViewerMessage");
    if (message) {
      message.textContent = "";
      message.hidden = true;
    }
  }

  private forgetPicture(): void {
    this.shownName = "";
    this.shownUrl = "";
    emptyImage(this.image);
  }

  private step(delta: number): void {
    const position = this.position;
    if (!position) return;
    const next = cycleViewer(position, delta);
    if (next === position) return;
    const target = next.entries[next.index]!;
    if (isHiddenPreview(target.name) && !this.inCoveredFolder && !confirmReveal(target.name, "media", this.deps.confirm)) return;
    this.position = next;
    this.draw();
  }

  private enhance(): void {
    const entry = this.entry();
    if (!this.deps.bridge.available || !entry || this.cleared) return;
    const name = entry.name;
    this.close();
    this.deps.showUtilities();
    const status = this.$("utilityStatus");
    if (status) status.textContent = LOADING_ARCHIVE_IMAGE;
    this.deps.useAsUtilitiesSource(name);
  }

  private setText(id: string, value: string): HTMLElement | null {
    const element = this.$(id);
    if (element) element.textContent = value;
    return element;
  }

  private draw(): void {
    const position = this.position;
    const entry = this.entry();
    if (!position || !entry) return;
    const { doc, bridge } = this.deps;
    const visuals = visualsAllowed(doc.body);
    const view = describeViewer(position.entries.length, position.index, this.cleared, visuals);
    if (this.cleared) this.deps.details.clear();
    else this.deps.details.load({ name: entry.name, stamp: entry.stamp });

    this.setText("archiveViewerKind", view.kind);
    this.setText("archiveViewerTitle", entry.fileName || this.label || "Saved Image");
    const where = this.setText("archiveViewerPosition", view.position);
    if (where) where.hidden = !view.navigation;
    for (const id of ["archiveViewerPrevious", "archiveViewerNext"]) {
      const button = this.$(id);
      if (button) button.hidden = !view.navigation;
    }
    const enhance = this.$<HTMLButtonElement>("archiveViewerEnhance");
    if (enhance) enhance.disabled = !bridge.available || this.cleared;
    const visibility = this.$<HTMLButtonElement>("archiveViewerVisibility");
    if (visibility) {
      const hidden = isHiddenPreview(entry.name);
      const title = hidden ? "Show this image preview" : "Hide this image preview";
      visibility.textContent = hidden ? "Show" : "Hide";
      visibility.title = title;
      visibility.setAttribute("aria-label", title);
    }
    const remove = this.$<HTMLButtonElement>("archiveViewerDelete");
    if (remove) {
      const title = `Permanently delete ${entry.fileName || "this image"}`;
      remove.title = title;
      remove.setAttribute("aria-label", title);
    }

    const message = this.$("archiveViewerMessage");
    const say = (text: string) => {
      if (!message) return;
      message.textContent = text;
      message.hidden = text === "";
    };
    if (!view.loadImage) {
      this.forgetPicture();
      say(view.privacyMessage);
      return;
    }
    if (this.shownUrl && this.shownName === entry.name) {
      say("");
      return;
    }
    emptyImage(this.image);
    say(view.loadingMessage);
    this.load(entry.name, say);
  }

  private load(name: string, say: (text: string) => void): void {
    const token = this.loads.begin();
    const current = () => this.loads.isCurrent(token) && this.shows(name) && visualsAllowed(this.deps.doc.body);
    this.deps.cache.fetch("get_recent_image", RECENT_PREFIX + name, { name }).then(
      (url) => {
        const image = this.image;
        if (!url || !current() || !image) return;
        this.shownName = name;
        this.shownUrl = url;
        image.src = url;
        image.alt = this.entry()?.fileName || "Saved image";
        image.hidden = false;
        say("");
        image.decode().then(
          () => {
            if (this.shownName !== name || image.getAttribute("src") !== url) return;
            this.deps.cache.facts.set(name, { width: image.naturalWidth, height: image.naturalHeight, bytes: dataUrlBytes(url) });
            this.deps.details.redraw();
          },
          () => undefined,
        );
      },
      (error: unknown) => {
        if (current()) say(`Image unavailable: ${errorText(error)}`);
      },
    );
  }
}
