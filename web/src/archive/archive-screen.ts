// The Archive view (#archiveView): saved images newest first, by model folder within their
// families, by run, and pinned runs. Folder and history answers carry the Archive token and the
// folder they were asked for; an answer that arrives after a newer request, a folder change, a
// preview-state change or a deletion is dropped.
import type { ArchiveFolder, HistoryImage, Run } from "../generated/commands";
import { button, byFocusKey, el, focusedKey } from "../create/dom";
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { archiveFamilyGroups, isExpanded } from "../models/archive-groups";
import { definitionOf, isRecord, text, type ModelList } from "../models/definition";
import { loraFilter, loraFilterOptions } from "../models/lora-label";
import { artTint } from "../models/names";
import { isHiddenPreview } from "../media/media-names";
import type { Thumbnails } from "../media/thumbnails";
import { familyHeading, folderCard, imageCard, runCard, subfolderCard, type RunCardDeps } from "./cards";
import {
  concealedCount,
  folderCount,
  folderLabel,
  folderTitle,
  foldersOf,
  historyOf,
  modelFolderOf,
  subfolderState,
  withFamilies,
  type Subfolder,
} from "./folders";
import { counted, isArchiveMode, modeTexts, readArchiveMode, writeArchiveMode, type ArchiveMode } from "./mode";
import { fileNameOfImage, normalizedQuery, recentImages, runImages, runsInView, runTitle, type Item, type Runs } from "../media/runs";

export const CLEAR_REVIEWED_QUESTION = "Clear all unpinned reviewed runs from the Archive view? Image files remain on storage.";

export interface ArchiveDeps {
  doc: Document;
  bridge: Bridge;
  thumbnails: Thumbnails;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  models(): ModelList;
  runs(): Runs;
  refreshRuns(): Promise<unknown>;
  alias(installationId: string): string;
  changePreviewState(name: string, cover: boolean): void;
  deleteImage(name: string): void;
  openViewer(name: string, label: string, list: readonly unknown[], inCoveredFolder: boolean): void;
  closeViewer(): void;
}

export class ArchiveScreen {
  /** The folder and history requests carry it; a change of an image voids them. */
  private readonly requests = new GenerationToken();
  private mode: ArchiveMode = "all";
  private foldersLoaded = false;
  private folderError = "";
  private folders: ArchiveFolder[] = [];
  /** The open folder's path; "" for the folder list. */
  private openPath = "";
  private openRecord: ArchiveFolder | null = null;
  private images: HistoryImage[] = [];
  private covered: Subfolder | null = null;
  private unreviewed: Subfolder | null = null;
  private historyError = "";
  private lora = "all";
  private readonly expanded = new Set<string>();
  /** For each run, the image its card shows. */
  private readonly runIndex = new Map<string, number>();

  constructor(private readonly deps: ArchiveDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private get search(): HTMLInputElement | null {
    return this.$<HTMLInputElement>("archiveSearch");
  }

  private query(): string {
    return this.search?.value ?? "";
  }

  current(): ArchiveMode {
    return this.mode;
  }

  wire(): void {
    for (const tab of this.deps.doc.querySelectorAll<HTMLElement>("[data-archive-mode]")) {
      tab.addEventListener("click", () => this.setMode(tab.dataset.archiveMode ?? "all"));
    }
    this.search?.addEventListener("input", () => this.render());
    this.$("archiveFilterButton")?.addEventListener("click", () => this.focusFilter());
    this.$("clearReviewedRuns")?.addEventListener("click", () => void this.clearReviewed());
  }

  /** Start-up: the stored view. */
  restore(): void {
    this.setMode(readArchiveMode());
  }

  setMode(requested: string): void {
    const mode: ArchiveMode = isArchiveMode(requested) ? requested : "all";
    this.mode = mode;
    writeArchiveMode(mode);
    const search = this.search;
    if (search) search.value = "";
    this.deps.closeViewer();
    this.render();
    if (mode === "model" && !this.foldersLoaded) this.refreshFolders();
  }

  /** Refetches the folder list (and the open folder's history). */
  refreshFolders(): void {
    void this.loadFolders();
  }

  /** The model folders as last loaded, for the Utilities Archive picker; `load` fetches them. */
  modelFolders(): { loaded: boolean; folders: readonly ArchiveFolder[] } {
    return { loaded: this.foldersLoaded, folders: this.folders };
  }

  loadFolderList(): Promise<void> {
    return this.loadFolders();
  }

  private async loadFolders(): Promise<void> {
    const { bridge } = this.deps;
    if (!bridge.available) return;
    const token = this.requests.begin();
    const path = this.openPath;
    const current = () => this.requests.isCurrent(token) && this.openPath === path;
    try {
      const answer = await bridge.invoke("get_archive_folders");
      if (!current()) return;
      const folders = foldersOf(answer);
      const record = folders.find((folder) => folder.folder === modelFolderOf(path)) ?? this.openRecord;
      let history = null;
      if (path) {
        history = historyOf(await bridge.invoke("get_archive_history", { folder: path }));
        if (!current()) return;
      }
      this.folders = folders;
      this.openRecord = path ? record : null;
      if (history) this.takeHistory(history);
      this.foldersLoaded = true;
      this.folderError = "";
      this.render();
    } catch (error) {
      if (!current()) return;
      this.foldersLoaded = true;
      this.folderError = `Archive unavailable: ${errorText(error)}`;
      this.render();
    }
  }

  private takeHistory(history: ReturnType<typeof historyOf>): void {
    this.images = history.images;
    this.covered = history.covered;
    this.unreviewed = history.unreviewed;
    this.historyError = "";
  }

  /** Opens a model folder or one of its subfolders. */
  async openFolder(path: string): Promise<void> {
    const token = this.requests.begin();
    this.enterFolder(path);
    if (!this.deps.bridge.available) return;
    const current = () => this.requests.isCurrent(token) && this.openPath === path;
    try {
      const answer = await this.deps.bridge.invoke("get_archive_history", { folder: path });
      if (!current()) return;
      this.takeHistory(historyOf(answer));
    } catch (error) {
      if (!current()) return;
      this.historyError = `Model folder unavailable: ${errorText(error)}`;
    }
    this.render();
  }

  /** A change of an image began: the folder and history answers in flight are void. */
  invalidateRequests(): void {
    this.requests.invalidate();
  }

  /** Back to the folder list: the folder's state goes and its late answers with it. */
  private closeFolder(): void {
    this.requests.invalidate();
    this.openRecord = null;
    this.enterFolder("");
  }

  /** A folder (or the list, "") with nothing loaded yet and no LoRA filter. */
  private enterFolder(path: string): void {
    this.openPath = path;
    this.images = [];
    this.covered = null;
    this.unreviewed = null;
    this.lora = "all";
    this.historyError = "";
    this.render();
  }

  private focusFilter(): void {
    const filter = this.$<HTMLSelectElement>("archiveLoraFilter");
    if (filter) {
      filter.focus();
      return;
    }
    this.search?.focus();
    this.deps.toast(this.mode === "model" ? "Open a model folder to filter its images by LoRA" : "Type a model, prompt, or filename to filter this view");
  }

  private async clearReviewed(): Promise<void> {
    const { bridge, toast } = this.deps;
    if (!this.deps.confirm(CLEAR_REVIEWED_QUESTION)) return;
    try {
      await bridge.invoke("clear_reviewed_runs");
      await this.deps.refreshRuns();
      toast("Unpinned reviewed runs cleared from the view");
    } catch (error) {
      toast(`Could not clear reviewed runs: ${errorText(error)}`, true);
    }
  }

  /** Redraws the view as the mode, the search and the documents now say. */
  render(): void {
    const { doc } = this.deps;
    const mode = this.mode;
    const inFolder = mode === "model" && this.openPath !== "";
    const texts = modeTexts(mode, inFolder);
    for (const tab of doc.querySelectorAll<HTMLElement>("[data-archive-mode]")) {
      const active = tab.dataset.archiveMode === mode;
      tab.classList.toggle("active", active);
      tab.setAttribute("aria-pressed", String(active));
    }
    const clear = this.$("clearReviewedRuns");
    if (clear) clear.hidden = mode !== "run" && mode !== "pinned";
    this.setText("archiveSectionTitle", texts.heading);
    this.setText("archiveSummary", texts.summary);
    if (this.search) this.search.placeholder = texts.placeholder;

    const grid = this.$("archiveGrid");
    if (!grid) return;
    const focus = focusedKey(grid) ?? focusedKey(this.$("archiveFolderBar") ?? grid);
    this.drawFolderBar(inFolder);
    grid.dataset.layout = mode === "model" && !inFolder ? "families" : "cards";
    let content: HTMLElement[];
    if (mode === "all") content = this.recentWork();
    else if (mode === "model") content = inFolder ? this.folderImages() : this.folderList();
    else content = this.runCards(mode === "pinned");
    grid.replaceChildren(...content);
    if (focus) (byFocusKey(grid, focus) ?? byFocusKey(this.$("archiveFolderBar") ?? grid, focus))?.focus();
    this.deps.thumbnails.refresh();
  }

  private setText(id: string, value: string): void {
    const element = this.$(id);
    if (element) element.textContent = value;
  }

  private message(text: string): HTMLElement {
    return el("p", { className: "archive-empty", text });
  }

  private cardDeps(): RunCardDeps {
    const { deps } = this;
    return {
      thumbnails: deps.thumbnails,
      openViewer: (name, label, list, inCoveredFolder) => deps.openViewer(name, label, list, inCoveredFolder),
      changePreviewState: (name, cover) => deps.changePreviewState(name, cover),
      deleteImage: (name) => deps.deleteImage(name),
      stepRun: (key, delta) => this.stepRun(key, delta),
      togglePin: (run, control) => void this.togglePin(run, control),
    };
  }

  private recentWork(): HTMLElement[] {
    const runs = this.deps.runs();
    if (runs === null) return [];
    const query = this.query();
    const images = recentImages(runs, query);
    if (images.length === 0) return [this.message(normalizedQuery(query) ? "No saved images match that search." : "No saved images were found.")];
    this.setText("archiveSummary", `${counted(images.length, "saved image")}, newest first.`);
    const deps = this.cardDeps();
    return images.map((image) => imageCard(deps, image, images, false));
  }

  private runKey(run: Run, position: number): string {
    return run.runId || `#${position}`;
  }

  private runCards(pinnedOnly: boolean): HTMLElement[] {
    const runs = this.deps.runs();
    if (runs === null) return [];
    const query = this.query();
    const shown = runsInView(runs, pinnedOnly, query);
    if (shown.length === 0) return [this.message(normalizedQuery(query) ? "No saved runs match that search." : "No saved runs in this view.")];
    const models = this.deps.models();
    const deps = this.cardDeps();
    return shown.map((run, position) => {
      const key = this.runKey(run, position);
      const images = runImages(run);
      let index = this.runIndex.get(key);
      if (index === undefined) {
        index = images.findIndex((image) => !isHiddenPreview(image.name));
        if (index < 0) index = 0;
      }
      index = Math.min(Math.max(0, index), images.length - 1);
      this.runIndex.set(key, index);
      return runCard(deps, { run, key, title: runTitle(run, models), images, index, modelCount: run.modelCount, imageCount: run.imageCount });
    });
  }

  private stepRun(key: string, delta: number): void {
    const runs = runsInView(this.deps.runs(), this.mode === "pinned", this.query());
    const position = runs.findIndex((run, at) => this.runKey(run, at) === key);
    if (position < 0) return;
    const count = runImages(runs[position]!).length;
    if (count < 2) return;
    const index = this.runIndex.get(key) ?? 0;
    this.runIndex.set(key, (((index + delta) % count) + count) % count);
    this.render();
  }

  private async togglePin(run: Item, control: HTMLButtonElement): Promise<void> {
    const { bridge, toast } = this.deps;
    control.disabled = true;
    try {
      await bridge.invoke("set_run_state", { request: { runId: text(run.runId), pinned: run.pinned !== true } });
      await this.deps.refreshRuns();
    } catch (error) {
      control.disabled = false;
      toast(`Could not update run: ${errorText(error)}`, true);
    }
  }

  private folderList(): HTMLElement[] {
    if (!this.foldersLoaded) return [this.message("Loading model folders…")];
    if (this.folderError) return [this.message(this.folderError)];
    const models = this.deps.models();
    const query = this.query();
    const groups = archiveFamilyGroups(withFamilies(this.folders, models), query);
    if (groups.length === 0) return [this.message(normalizedQuery(query) ? "No model folders match that search." : "No saved model folders were found.")];
    const deps = this.cardDeps();
    return groups.map((group) => {
      const expanded = isExpanded(group.key, query, this.expanded);
      const creations = group.folders.reduce((sum, folder) => sum + folderCount(folder, "count"), 0);
      const summary = `${counted(group.folders.length, "model")} · ${counted(creations, "creation")}`;
      const section = el(
        "section",
        { className: "archive-family" },
        familyHeading(group.key, group.label, summary, expanded, () => {
          if (this.query().trim()) return;
          if (this.expanded.has(group.key)) this.expanded.delete(group.key);
          else this.expanded.add(group.key);
          this.render();
        }),
      );
      if (expanded) {
        const tiles = group.folders.map((folder) => {
          const path = folder.folder;
          const label = folderLabel(folder, models);
          return folderCard(
            deps,
            {
              path,
              title: folderTitle(folder, models),
              label,
              coverName: folder.cover.name,
              concealed: concealedCount(folder),
              count: folderCount(folder, "count"),
              covered: folderCount(folder, "coveredCount"),
              unreviewed: folderCount(folder, "unreviewedCount"),
              tint: artTint(definitionOf(models, folder.model).category),
            },
            () => {
              const search = this.search;
              if (search) search.value = "";
              this.openRecord = folder;
              void this.openFolder(path);
            },
          );
        });
        section.append(el("div", { className: "folder-grid" }, ...tiles));
      }
      return section;
    });
  }

  private modelLabel(): string {
    const record = this.openRecord;
    return record ? folderLabel(record, this.deps.models()) : "";
  }

  private drawFolderBar(inFolder: boolean): void {
    const bar = this.$("archiveFolderBar");
    if (!bar) return;
    bar.hidden = !inFolder;
    if (!inFolder) {
      bar.replaceChildren();
      return;
    }
    const label = this.modelLabel();
    const state = subfolderState(this.openPath);
    const back = state
      ? button(`‹ ${label}`, { className: "ghost-button", attrs: { "data-focus-key": "folder-back" } }, () => void this.openFolder(modelFolderOf(this.openPath)))
      : button("‹ All Model Folders", { className: "ghost-button", attrs: { "data-focus-key": "folder-back" } }, () => this.closeFolder());
    const revealed = this.images.length;
    const where = state ? `${state === "covered" ? "Covered" : "Unreviewed"} folder` : counted(revealed, "revealed image");
    const parts: HTMLElement[] = [back, el("strong", { className: "folder-bar-label sensitive-title", text: label }), el("span", { className: "summary", text: where })];
    const options = loraFilterOptions(this.images, this.aliases());
    // "All LoRAs" alone, or beside a single choice, narrows nothing.
    if (options.length > 2) {
      if (!options.some((option) => option.value === this.lora)) this.lora = "all";
      const select = el("select", { attrs: { id: "archiveLoraFilter", "data-focus-key": "lora-filter" } });
      for (const option of options) select.append(el("option", { text: option.label, attrs: { value: option.value } }));
      select.value = this.lora;
      select.addEventListener("change", () => {
        this.lora = select.value;
        this.render();
      });
      parts.push(el("label", { className: "field inline-field" }, el("span", { text: "LoRA" }), select));
    }
    bar.replaceChildren(...parts);
  }

  private aliases(): Record<string, string> {
    const aliases: Record<string, string> = {};
    for (const image of this.images) {
      for (const lora of image.loras) {
        const id = isRecord(lora) ? text(lora.installationId) : "";
        if (id && !(id in aliases)) aliases[id] = this.deps.alias(id);
      }
    }
    return aliases;
  }

  private folderImages(): HTMLElement[] {
    if (this.historyError) return [this.message(this.historyError)];
    const content: HTMLElement[] = [];
    const query = this.query();
    const state = subfolderState(this.openPath);
    const hideFolders = this.deps.doc.body.classList.contains("privacy-folders");
    if (!state && !normalizedQuery(query) && !hideFolders) {
      for (const [kind, sub] of [["covered", this.covered], ["unreviewed", this.unreviewed]] as const) {
        if (sub && sub.count > 0) content.push(subfolderCard(kind, sub.folder, sub.count, () => void this.openFolder(sub.folder)));
      }
    }
    const needle = normalizedQuery(query);
    const images = loraFilter(this.images, this.lora).filter(
      (image) => !needle || `${fileNameOfImage(image)} ${image.name}`.toLowerCase().includes(needle),
    );
    if (images.length === 0) {
      content.push(this.message(needle ? "No creations match that search." : "This folder is empty."));
      return content;
    }
    const deps = this.cardDeps();
    const inCovered = state !== null;
    return [...content, ...images.map((image) => imageCard(deps, image, images, inCovered))];
  }
}

