// Thumbnails of saved images: a container tagged with the image's name loads it while it is on
// screen (through the lazy loader's "recent" group, or its "style" group for saved styles), gives
// the picture back when it scrolls away, and is covered instead when the name says the preview
// is hidden.
import type { Bridge } from "../frame/bridge";
import type { LazyLoader } from "../frame/lazy-loader";
import { visualsAllowed } from "../frame/visual-privacy";
import type { ImageCache } from "./image-cache";
import { isHiddenPreview, previewLabel, RECENT_PREFIX, type MediaKind } from "./media-names";

export const COVERED_NAME = "Covered media. Preview hidden.";
export const LAZY_GROUP = "recent";

/** One kind of thumbnail: its lazy-loader group, its tag, its cache prefix and its command. */
export interface ThumbnailKind {
  group: string;
  /** The data attribute that names the image, as a dataset key. */
  tag: "recentImage" | "styleImage";
  prefix: string;
  command: "get_recent_image" | "get_style_image";
  media: MediaKind;
}

export const RECENT_THUMBNAILS: ThumbnailKind = { group: LAZY_GROUP, tag: "recentImage", prefix: RECENT_PREFIX, command: "get_recent_image", media: "media" };
export const STYLE_PREFIX = "style:";
export const STYLE_THUMBNAILS: ThumbnailKind = { group: "style", tag: "styleImage", prefix: STYLE_PREFIX, command: "get_style_image", media: "style" };

export interface ThumbnailDeps {
  doc: Document;
  bridge: Bridge;
  cache: ImageCache;
  lazy: LazyLoader<Element>;
  /** Saved images unless told otherwise. */
  kind?: ThumbnailKind;
}

function imageOf(container: Element): HTMLImageElement | null {
  return container.querySelector("img");
}

/** Empties and hides an image element. */
export function emptyImage(image: HTMLImageElement | null): void {
  if (!image) return;
  image.removeAttribute("src");
  image.hidden = true;
}

/** Shows a preview covered: no picture, no name to load, a name that says why. */
export function cover(element: HTMLElement): void {
  element.classList.add("covered");
  element.removeAttribute("data-recent-image");
  element.removeAttribute("data-style-image");
  element.removeAttribute("data-hydrated-for");
  element.setAttribute("aria-label", COVERED_NAME);
  emptyImage(imageOf(element));
}

/** The question a hidden preview must pass before it is shown; true for a visible one. */
export function confirmReveal(name: string, kind: MediaKind, confirm: (message: string) => boolean): boolean {
  if (!isHiddenPreview(name, kind)) return true;
  return confirm(`This media preview is ${previewLabel(name, kind).toLowerCase()}. Show it now?`);
}

export class Thumbnails {
  private readonly kind: ThumbnailKind;
  private readonly tagged: string;

  constructor(private readonly deps: ThumbnailDeps) {
    this.kind = deps.kind ?? RECENT_THUMBNAILS;
    this.tagged = `[data-${this.kind.tag === "styleImage" ? "style-image" : "recent-image"}]`;
  }

  /**
   * Fills a container with an empty-alt image for the named saved image and tags it. A picture
   * already in the cache shows at once while media may be shown; otherwise it waits for the
   * lazy loader.
   */
  lazyThumbnail(container: HTMLElement, name: string): void {
    const image = this.deps.doc.createElement("img");
    image.alt = "";
    image.hidden = true;
    const cached = this.deps.cache.images.peek(this.kind.prefix + name);
    if (cached !== undefined && visualsAllowed(this.deps.doc.body)) {
      image.src = cached;
      image.hidden = false;
      container.dataset.hydratedFor = name;
    }
    container.append(image);
    container.dataset[this.kind.tag] = name;
  }

  /** Gives a container's picture back; it loads again when it is next on screen. */
  release(container: Element): void {
    emptyImage(imageOf(container));
    container.removeAttribute("data-hydrated-for");
  }

  /** After a list is drawn, and when media may be shown again: cover or load every tagged thumbnail. */
  refresh(): void {
    const { doc, bridge, lazy } = this.deps;
    const { group, tag, media } = this.kind;
    for (const container of doc.querySelectorAll<HTMLElement>(this.tagged)) {
      const name = container.dataset[tag] ?? "";
      if (isHiddenPreview(name, media) && container.dataset.coveredContext !== "archive-folder") cover(container);
    }
    if (!bridge.available || !visualsAllowed(doc.body)) {
      lazy.clear(group);
      return;
    }
    lazy.sync(
      group,
      doc.querySelectorAll<HTMLElement>(this.tagged),
      (container) => this.load(container as HTMLElement),
      (container) => this.release(container),
    );
  }

  private async load(container: HTMLElement): Promise<void> {
    const { tag, prefix, command } = this.kind;
    const name = container.dataset[tag] ?? "";
    if (!name || container.dataset.hydratedFor === name) return;
    const url = await this.deps.cache.fetch(command, prefix + name, { name });
    if (!url || !visualsAllowed(this.deps.doc.body)) return;
    if (!this.deps.lazy.isVisible(container) || container.dataset[tag] !== name) return;
    const image = imageOf(container);
    if (!image) return;
    image.src = url;
    image.hidden = false;
    container.dataset.hydratedFor = name;
  }
}

/**
 * Visual Privacy went on: every real image of the page (the brand icon is not media) is emptied,
 * hidden and forgets which name it showed.
 */
export function emptyAllImages(doc: Document): void {
  for (const image of doc.querySelectorAll<HTMLImageElement>("img:not(.brand-icon)")) {
    emptyImage(image);
    image.closest("[data-hydrated-for]")?.removeAttribute("data-hydrated-for");
  }
}
