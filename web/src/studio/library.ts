// The style library: saved styles by folder, each folder's images with its covered and unreviewed
// subfolders, and the detail of one style with its embedded prompt, its observation's reference
// controls, Hide/Show and Delete. The engine owns the styles; the page keeps only the folder and
// the style it shows.
import { button, el } from "../create/dom";
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { visualsAllowed } from "../frame/visual-privacy";
import type { HistoryImage, StyleFolder } from "../generated/commands";
import type { ImageCache } from "../media/image-cache";
import { fileNameOf, folderState, isHiddenPreview, pathParts, subfolderOf, type Subfolder } from "../media/media-names";
import { confirmReveal, cover, STYLE_PREFIX, type Thumbnails } from "../media/thumbnails";
import { isRecord, text } from "../models/definition";
import type { Observation } from "./analysis-result";

export interface LibraryDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  cache: ImageCache;
  thumbnails: Thumbnails;
  referenceControls(observation: Observation): HTMLElement;
  useInCreate(prompt: string): void;
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;
const stateLabel = (folder: string) => (folderState(pathParts(folder).at(-1) ?? "") === "unreviewed" ? "Unreviewed" : "Covered");

export class StyleLibrary {
  private folder = "";
  private folders: StyleFolder[] = [];
  private images: HistoryImage[] = [];
  private covered: Subfolder | null = null;
  private unreviewed: Subfolder | null = null;
  private error = "";
  private readonly gallery = new GenerationToken();
  private readonly detailToken = new GenerationToken();
  private detailName = "";
  private detailPrompt = "";

  constructor(private readonly deps: LibraryDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  wire(): void {
    this.$("studioLibraryRefresh")?.addEventListener("click", () => void this.load());
    this.$("studioDetailClose")?.addEventListener("click", () => this.closeDetail());
    this.$("studioDetailVisibility")?.addEventListener("click", () => void this.toggleVisibility());
    this.$("studioDetailDelete")?.addEventListener("click", () => void this.deleteShown());
    this.$("studioDetailUse")?.addEventListener("click", () => this.deps.useInCreate(this.detailPrompt));
  }

  /** Shows a folder ("" for the overview) and loads it. */
  open(folder: string): Promise<void> {
    this.folder = folder;
    this.images = [];
    this.covered = null;
    this.unreviewed = null;
    return this.load();
  }

  async load(): Promise<void> {
    const { bridge } = this.deps;
    const token = this.gallery.begin();
    this.closeDetail();
    const folder = this.folder;
    if (!bridge.available) return;
    const current = () => this.gallery.isCurrent(token) && this.folder === folder;
    try {
      if (folder) {
        const history = await bridge.invoke("get_style_history", { folder });
        if (!current()) return;
        this.images = history.images.filter((image) => image.name !== "");
        this.covered = subfolderOf(history.covered);
        this.unreviewed = subfolderOf(history.unreviewed);
      } else {
        const answer = await bridge.invoke("get_style_folders");
        if (!current()) return;
        this.folders = answer.folders.filter((entry) => entry.folder !== "");
      }
      this.error = "";
    } catch (error) {
      if (!current()) return;
      this.error = `Saved styles unavailable: ${errorText(error)}`;
    }
    this.render();
  }

  private render(): void {
    const grid = this.$("studioStyles");
    const bar = this.$("studioLibraryBar");
    if (!grid) return;
    if (bar) {
      bar.hidden = this.folder === "";
      bar.replaceChildren(
        ...(this.folder
          ? [button("‹ All Style Folders", { className: "ghost-button" }, () => void this.open("")), el("span", { className: "summary", text: plural(this.images.length, "saved reference") })]
          : []),
      );
    }
    if (this.error) grid.replaceChildren(el("p", { className: "summary", text: this.error }));
    else if (this.folder) grid.replaceChildren(...this.folderCards());
    else if (this.folders.length === 0) grid.replaceChildren(el("p", { className: "summary", text: "No saved styles yet. Analyze a reference to create one." }));
    else grid.replaceChildren(...this.folders.map((folder) => this.folderCard(folder)));
    this.deps.thumbnails.refresh();
  }

  private art(name: string): HTMLElement {
    const art = el("div", { className: "style-card-art" });
    if (!name || isHiddenPreview(name, "style")) cover(art);
    else this.deps.thumbnails.lazyThumbnail(art, name);
    return art;
  }

  private folderCard(folder: StyleFolder): HTMLElement {
    const path = folder.folder;
    const coverName = folder.cover.name;
    const card = el(
      "button",
      { className: "style-card folder-card", attrs: { type: "button" } },
      this.art(coverName),
      el("span", { className: "count-badge", text: String(Math.max(0, folder.count)) }),
      el("small", { className: "eyebrow", text: "STYLE" }),
      el("strong", { text: folder.categoryLabel || path }),
    );
    card.addEventListener("click", () => void this.open(path));
    return card;
  }

  private folderCards(): HTMLElement[] {
    const cards: HTMLElement[] = [];
    const inHidden = folderState(pathParts(this.folder).at(-1) ?? "") !== null;
    if (!inHidden) {
      for (const summary of [this.covered, this.unreviewed]) {
        if (!summary || summary.count === 0) continue;
        const art = el("div", { className: "style-card-art" });
        cover(art);
        const card = el(
          "button",
          { className: "style-card restricted-card", attrs: { type: "button" } },
          art,
          el("strong", { text: `${stateLabel(summary.folder)} · ${summary.count}` }),
        );
        card.addEventListener("click", () => void this.open(summary.folder));
        cards.push(card);
      }
    }
    for (const image of this.images) {
      const { name } = image;
      const file = image.filename || fileNameOf(name);
      const card = el("button", { className: "style-card", attrs: { type: "button", "aria-label": `Open ${file}` } }, this.art(name), el("span", { className: "style-card-name sensitive-title", text: file }));
      card.addEventListener("click", () => void this.showDetail(name, file));
      cards.push(card);
    }
    return cards;
  }

  // ---- detail -------------------------------------------------------------------------------

  closeDetail(): void {
    this.detailToken.invalidate();
    this.detailName = "";
    this.detailPrompt = "";
    const detail = this.$("studioDetail");
    if (detail) detail.hidden = true;
    const image = this.$<HTMLImageElement>("studioDetailImg");
    image?.removeAttribute("src");
    if (image) image.hidden = true;
    this.$("studioDetailControls")?.replaceChildren();
  }

  async showDetail(name: string, file: string): Promise<void> {
    if (!confirmReveal(name, "style", this.deps.confirm)) return;
    const { bridge, cache } = this.deps;
    this.closeDetail();
    const token = this.detailToken.begin();
    this.detailName = name;
    const current = () => this.detailToken.isCurrent(token);
    const set = (id: string, value: string) => {
      const element = this.$(id);
      if (element) element.textContent = value;
    };
    set("studioDetailName", file);
    set("studioDetailPrompt", "Loading embedded style prompt…");
    set("studioDetailVisibility", isHiddenPreview(name, "style") ? "Show" : "Hide");
    const use = this.$("studioDetailUse");
    if (use) use.hidden = false;
    const detail = this.$("studioDetail");
    if (detail) detail.hidden = false;
    if (!bridge.available) return;
    if (visualsAllowed(this.deps.doc.body)) {
      try {
        const url = await cache.fetch("get_style_image", STYLE_PREFIX + name, { name });
        const image = this.$<HTMLImageElement>("studioDetailImg");
        if (current() && image && url && visualsAllowed(this.deps.doc.body)) {
          image.src = url;
          image.hidden = false;
        }
      } catch {
        // The text still shows without the picture.
      }
    }
    if (!current()) return;
    try {
      const metadata = await bridge.invoke("get_style_image_metadata", { name });
      if (!current()) return;
      // The generation record comes from the saved file: its members are read as found.
      const generation = metadata.generation ?? {};
      this.detailPrompt = text(generation.prompt) || (metadata.parameters ?? "");
      set("studioDetailPrompt", this.detailPrompt || "No embedded prompt is available.");
      if (isRecord(generation.styleObservation)) {
        if (use) use.hidden = true;
        this.$("studioDetailControls")?.replaceChildren(this.deps.referenceControls(generation.styleObservation));
      }
    } catch (error) {
      if (current()) set("studioDetailPrompt", `Metadata unavailable: ${errorText(error)}`);
    }
  }

  private async toggleVisibility(): Promise<void> {
    const name = this.detailName;
    if (!name) return;
    const hidden = isHiddenPreview(name, "style");
    const { bridge, cache, toast } = this.deps;
    try {
      await bridge.invoke("set_style_preview_state", { request: { name, previewState: hidden ? "revealed" : "covered" } });
      cache.drop(STYLE_PREFIX + name);
      toast(hidden ? "Style preview revealed" : "Style preview covered");
    } catch (error) {
      toast(`Preview state not changed: ${errorText(error)}`, true);
    }
    await this.load();
  }

  private async deleteShown(): Promise<void> {
    const name = this.detailName;
    if (!name || !this.deps.confirm(`Permanently delete ${fileNameOf(name)}? This cannot be undone.`)) return;
    try {
      await this.deps.bridge.invoke("delete_style_image", { request: { name } });
      this.deps.cache.drop(STYLE_PREFIX + name);
      await this.load();
      this.deps.toast("Saved style deleted");
    } catch (error) {
      this.deps.toast(`Style not deleted: ${errorText(error)}`, true);
    }
  }

  /** Visual Privacy went on: the detail's picture goes. */
  visualsHidden(): void {
    const image = this.$<HTMLImageElement>("studioDetailImg");
    image?.removeAttribute("src");
    if (image) image.hidden = true;
  }
}
