// Utilities put together once: the workspace with its mask editor and settings, and the Archive
// picker. It takes the frame's Utilities hooks and the Archive's source seams.
import { archiveSeams } from "../archive/seams";
import type { Frame } from "../frame";
import { hooks } from "../frame/hooks";
import type { ImageCache } from "../media/image-cache";
import type { Thumbnails } from "../media/thumbnails";
import type { ModelList } from "../models/definition";
import { ArchivePicker } from "./archive-picker";
import { utilitiesSeams } from "./seams";
import { UtilitiesWorkspace } from "./workspace";

export interface UtilitiesDeps {
  frame: Frame;
  cache: ImageCache;
  thumbnails: Thumbnails;
  models(): ModelList;
  runs(): unknown;
  status(): unknown;
  storageReady(): boolean;
  displayedImage(): string;
  refreshStatus(): void;
  refreshRuns(): Promise<unknown>;
  archiveFolders(): { loaded: boolean; folders: readonly Readonly<Record<string, unknown>>[] };
  loadArchiveFolders(): Promise<unknown>;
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
    openToolManager: () => utilitiesSeams.openToolManager(),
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
      hooks.rebuildUtilitiesMenu = () => workspace.buildMenu();
      hooks.utilitiesState = () => workspace.state();
      Object.assign(archiveSeams, {
        utilitiesPicking: () => picker.isOpen(),
        useAsUtilitiesSource: (name: string) => {
          if (picker.isOpen()) picker.close();
          void workspace.useArchiveImage(name);
        },
      });
    },
  };
}

export type Utilities = ReturnType<typeof createUtilities>;
