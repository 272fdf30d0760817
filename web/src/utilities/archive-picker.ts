// The Utilities Archive picker: every saved image, model folders, runs or pinned runs, searched,
// with one image picked as the source. It reads the Archive's own documents and folder list; the
// workspace takes the picked image.
import { foldersOf, folderCount, folderLabel, historyOf, concealedCount } from "../archive/folders";
import type { ArchiveFolder } from "../generated/commands";
import { byStampDescending, fileNameOfImage, isVideo, normalizedQuery, runImages, runsInView, runTitle, type Item, type Runs } from "../media/runs";
import { button, el } from "../create/dom";
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { isHiddenPreview, pathParts } from "../media/media-names";
import { cover, type Thumbnails } from "../media/thumbnails";
import { text, type ModelList } from "../models/definition";
import { displayNameById, initials } from "../models/names";

export type PickerMode = "all" | "model" | "run" | "pinned";

export interface PickerDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string): void;
  thumbnails: Thumbnails;
  models(): ModelList;
  runs(): Runs;
  refreshRuns(): Promise<unknown>;
  /** The Archive's model folders: loaded or not, and the folder document. */
  archiveFolders(): { loaded: boolean; folders: readonly ArchiveFolder[] };
  loadArchiveFolders(): Promise<unknown>;
  /** The picked image becomes the source. */
  use(name: string): void;
  /** "Browse This PC" from inside the picker. */
  browse(): void;
}

const MODES: readonly PickerMode[] = ["all", "model", "run", "pinned"];

/** Every saved image of the runs document once, with the model that made it, newest first. */
function allImages(runs: Runs): Item[] {
  const seen = new Set<string>();
  const found: Item[] = [];
  for (const run of runsInView(runs, false, "")) {
    for (const model of run.models) {
      for (const image of runImages({ models: [model] })) {
        if (seen.has(image.name)) continue;
        seen.add(image.name);
        found.push({ ...image, modelId: model.modelId });
      }
    }
  }
  return byStampDescending(found);
}

export class ArchivePicker {
  private mode: PickerMode = "all";
  private folder = "";
  private images: Item[] = [];
  private picked = "";
  private folderMessage = "";
  private readonly folderToken = new GenerationToken();

  constructor(private readonly deps: PickerDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get root(): HTMLElement | null {
    return this.$("utilityArchivePicker");
  }

  private get search(): HTMLInputElement | null {
    return this.$<HTMLInputElement>("utilityPickerSearch");
  }

  isOpen(): boolean {
    return this.root?.hidden === false;
  }

  wire(): void {
    this.$("utilityChooseArchive")?.addEventListener("click", () => void this.open());
    for (const id of ["utilityPickerClose", "utilityPickerCancel"]) this.$(id)?.addEventListener("click", () => this.close());
    this.root?.addEventListener("click", (event) => {
      if (event.target === this.root) this.close();
    });
    for (const tab of this.deps.doc.querySelectorAll<HTMLElement>("[data-utility-archive-mode]")) {
      tab.addEventListener("click", () => this.setMode((tab.dataset.utilityArchiveMode as PickerMode) ?? "all"));
    }
    this.search?.addEventListener("input", () => this.render());
    this.$("utilityPickerBack")?.addEventListener("click", () => {
      this.resetPick();
      this.render();
    });
    this.$("utilityPickerBrowse")?.addEventListener("click", () => {
      this.close();
      this.deps.browse();
    });
    this.$("utilityPickerUse")?.addEventListener("click", () => {
      if (this.picked) this.deps.use(this.picked);
    });
  }

  async open(): Promise<void> {
    if (!this.deps.bridge.available) {
      this.deps.toast("Archive selection is available in the installed desktop app");
      return;
    }
    this.mode = "all";
    this.resetPick();
    const search = this.search;
    if (search) search.value = "";
    const root = this.root;
    if (root) root.hidden = false;
    this.render();
    await Promise.allSettled([this.deps.refreshRuns(), this.deps.archiveFolders().loaded ? Promise.resolve() : this.deps.loadArchiveFolders()]);
    if (!this.isOpen()) return;
    this.render();
    this.search?.focus();
  }

  close(): void {
    this.resetPick();
    const root = this.root;
    if (root) root.hidden = true;
    this.$("utilityChooseArchive")?.focus();
  }

  private resetPick(): void {
    this.folderToken.invalidate();
    this.folder = "";
    this.images = [];
    this.picked = "";
    this.folderMessage = "";
  }

  private setMode(mode: PickerMode): void {
    this.mode = MODES.includes(mode) ? mode : "all";
    this.resetPick();
    this.render();
  }

  private heading(title: string, summary: string): void {
    const heading = this.$("utilityPickerHeading");
    if (heading) heading.textContent = title;
    const line = this.$("utilityPickerSummary");
    if (line) line.textContent = summary;
  }

  render(): void {
    if (!this.isOpen()) return;
    const grid = this.$("utilityPickerGrid");
    for (const tab of this.deps.doc.querySelectorAll<HTMLElement>("[data-utility-archive-mode]")) {
      tab.setAttribute("aria-pressed", String(tab.dataset.utilityArchiveMode === this.mode));
    }
    const back = this.$("utilityPickerBack");
    if (back) back.hidden = !(this.mode === "model" && this.folder !== "");
    this.showPick();
    const needle = normalizedQuery(this.search?.value ?? "");
    let cards: HTMLElement[];
    if (this.mode === "model" && !this.folder) cards = this.folderCards(needle);
    else if (this.mode === "run" || this.mode === "pinned") cards = this.runCards(needle);
    else cards = this.imageList(needle);
    grid?.replaceChildren(...cards);
    this.deps.thumbnails.refresh();
  }

  /** The selection line, the Use button and the picked card's mark. */
  private showPick(): void {
    const selection = this.$("utilityPickerSelection");
    if (selection) selection.textContent = this.picked ? (pathParts(this.picked).at(-1) ?? this.picked) : "No Image Selected";
    const use = this.$<HTMLButtonElement>("utilityPickerUse");
    if (use) use.disabled = this.picked === "";
    for (const card of this.root?.querySelectorAll<HTMLElement>(".picker-image") ?? []) {
      const picked = card.dataset.name === this.picked && this.picked !== "";
      card.classList.toggle("picked", picked);
      card.setAttribute("aria-pressed", String(picked));
    }
  }

  private message(value: string): HTMLElement {
    return el("p", { className: "summary picker-message", text: value });
  }

  private folderCards(needle: string): HTMLElement[] {
    this.heading("By Model", "Open a model folder, then choose one image.");
    const { folders: all } = this.deps.archiveFolders();
    const models = this.deps.models();
    const folders = foldersOf({ folders: all }).filter((folder) => `${folder.modelName} ${folder.folder}`.toLowerCase().includes(needle));
    if (folders.length === 0) return [this.message(needle ? "No model folders match that search." : "No model folders are available.")];
    return folders.map((folder) => {
      const name = folderLabel(folder, models);
      const coverName = folder.cover.name;
      const art = el("div", { className: "picker-thumb" });
      if (coverName && !isHiddenPreview(coverName)) this.deps.thumbnails.lazyThumbnail(art, coverName);
      else if (concealedCount(folder) > 0) cover(art);
      else art.append(el("span", { className: "picker-initials", text: initials(name) }));
      const card = el("button", { className: "picker-card", attrs: { type: "button" } }, art, el("strong", { text: name }), el("small", { text: `${folderCount(folder, "count")} images` }));
      card.addEventListener("click", () => void this.openFolder(folder.folder));
      return card;
    });
  }

  private async openFolder(folder: string): Promise<void> {
    const token = this.folderToken.begin();
    this.folder = folder;
    this.images = [];
    this.picked = "";
    this.folderMessage = "Loading model images…";
    this.render();
    try {
      const answer = await this.deps.bridge.invoke("get_archive_history", { folder });
      if (!this.folderToken.isCurrent(token) || !this.isOpen() || this.folder !== folder) return;
      this.images = historyOf(answer).images;
      this.folderMessage = "";
    } catch (error) {
      if (!this.folderToken.isCurrent(token) || !this.isOpen() || this.folder !== folder) return;
      this.folderMessage = `Model folder unavailable: ${errorText(error)}`;
    }
    this.render();
  }

  private runCards(needle: string): HTMLElement[] {
    const pinned = this.mode === "pinned";
    this.heading(pinned ? "Pinned Runs" : "By Run", "Images stay grouped with the run that created them.");
    const runs = runsInView(this.deps.runs(), pinned, needle);
    if (runs.length === 0) return [this.message(needle ? "No runs match that search." : "No runs are available in this view.")];
    const models = this.deps.models();
    return runs.map((run) =>
      el(
        "section",
        { className: "picker-run" },
        el("h4", { className: "sensitive-title", text: runTitle(run, models) }),
        el("div", { className: "picker-run-images" }, ...run.models.flatMap((model) => runImages({ models: [model] }).map((image) => this.imageCard(image, model.modelId)))),
      ),
    );
  }

  private imageList(needle: string): HTMLElement[] {
    const inFolder = this.mode === "model";
    if (inFolder && this.folderMessage) {
      this.heading(pathParts(this.folder).at(-1) ?? this.folder, "");
      return [this.message(this.folderMessage)];
    }
    const source = inFolder ? this.images.filter((image) => !isVideo(image)) : allImages(this.deps.runs());
    const images = source.filter((image) => `${fileNameOfImage(image)} ${text(image.name)} ${text(image.modelId) || text(image.model)}`.toLowerCase().includes(needle));
    this.heading(inFolder ? pathParts(this.folder).at(-1) ?? this.folder : "All Images", `${images.length} saved ${images.length === 1 ? "image" : "images"}. Choose one to continue.`);
    if (images.length === 0) return [this.message(needle ? "No images match that search." : "No saved images are available.")];
    return images.map((image) => this.imageCard(image, text(image.modelId) || text(image.model)));
  }

  private imageCard(image: Item, modelId: string): HTMLElement {
    const name = text(image.name);
    const file = text(image.filename) || pathParts(name).at(-1) || "Saved image";
    const model = modelId ? displayNameById(this.deps.models(), modelId) : "Archive image";
    const art = el("div", { className: "picker-thumb" });
    if (isHiddenPreview(name)) cover(art);
    else this.deps.thumbnails.lazyThumbnail(art, name);
    const card = button("", { className: "picker-card picker-image", attrs: { "aria-pressed": String(this.picked === name) } }, () => {
      this.picked = name;
      this.showPick();
    });
    card.dataset.name = name;
    card.classList.toggle("picked", this.picked === name);
    card.append(art, el("strong", { className: "sensitive-title", text: file }), el("small", { text: model }));
    return card;
  }
}
