// Utilities put together once: the workspace with its mask editor and settings, and the Archive
// picker. The start-up hands the frame and the Archive what they ask of it.
import type { ArchiveFolder } from "../generated/commands";
import type { StatusDocument } from "../create/status-doc";
import type { Runs } from "../media/runs";
import type { Frame } from "../frame";
import type { ImageCache } from "../media/image-cache";
import type { Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import { ArchivePicker } from "./archive-picker";
import { UtilitiesWorkspace } from "./workspace";

export interface UtilitiesDeps {
  frame: Frame;
  cache: ImageCache;
  thumbnails: Thumbnails;
  models(): ModelList;
  runs(): Runs;
  status(): StatusDocument;
  storageReady(): boolean;
  displayedImage(): string;
  refreshStatus(): void;
  refreshRuns(): Promise<unknown>;
  archiveFolders(): { loaded: boolean; folders: readonly ArchiveFolder[] };
  loadArchiveFolders(): Promise<unknown>;
  /** The Model Manager opened on its tools. */
  openToolManager(): void;
}

export function createUtilities(deps: UtilitiesDeps) {
  const { frame } = deps;
  const doc = document;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const showUtilities = () => {
    if (frame.views.current() !== "utilities") frame.views.show("utilities");
  };

  const workspace = new UtilitiesWorkspace({
    doc,
    bridge: frame.bridge,
    toast,
    cache: deps.cache,
    models: deps.models,
    status: deps.status,
    storageReady: deps.storageReady,
    utilitiesShown: () => frame.views.current() === "utilities",
    showUtilities,
    displayedImage: deps.displayedImage,
    refreshStatus: deps.refreshStatus,
    openToolManager: () => deps.openToolManager(),
  });

  const picker = new ArchivePicker({
    doc,
    bridge: frame.bridge,
    toast: (text) => toast(text),
    thumbnails: deps.thumbnails,
    models: deps.models,
    runs: deps.runs,
    refreshRuns: deps.refreshRuns,
    archiveFolders: deps.archiveFolders,
    loadArchiveFolders: deps.loadArchiveFolders,
    use: (name) => {
      picker.close();
      void workspace.useArchiveImage(name);
    },
    browse: () => void workspace.browse(),
  });

  return {
    workspace,
    picker,
    wire(): void {
      workspace.wire();
      picker.wire();
      frame.escapeOrder.register("utilityArchivePicker", { isOpen: () => picker.isOpen(), close: () => picker.close() });
    },

    /** A saved image from the Archive becomes the source; an open picker closes. */
    useAsSource(name: string): void {
      if (picker.isOpen()) picker.close();
      void workspace.useArchiveImage(name);
    },
  };
}

export type Utilities = ReturnType<typeof createUtilities>;
