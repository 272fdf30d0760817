// Style Studio put together once: the reference side with its analysis and the style library,
// sharing the page's image cache and the lazy loader's "style" group. Reference controls hand an
// observation to the Prompt Assistant; "Use in Create" sends a prompt to Create.
import type { StyleReference } from "../assistant";
import type { Frame } from "../frame";
import { onPageSignal, PAGE_SIGNALS } from "../frame/signals";
import type { ImageCache } from "../media/image-cache";
import { STYLE_THUMBNAILS, Thumbnails } from "../media/thumbnails";
import type { Observation } from "./analysis-result";
import { StyleLibrary } from "./library";
import { referenceControls, removeReferenceControls } from "./reference-controls";
import { Workbench } from "./workbench";

export interface StudioDeps {
  frame: Frame;
  cache: ImageCache;
  storageReady(): boolean;
  createPrompt(): string;
  selectedModelCount(): number;
  openAssistant(reference: StyleReference, scene: string): void;
  /** The text becomes the Create prompt as a single prompt. */
  applyPrompt(prompt: string): void;
}

export function createStudio(deps: StudioDeps) {
  const { frame, cache } = deps;
  const doc = document;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const thumbnails = new Thumbnails({ doc, bridge: frame.bridge, cache, lazy: frame.lazy, kind: STYLE_THUMBNAILS });

  const useInCreate = (prompt: string) => {
    if (prompt.trim() === "") return;
    deps.applyPrompt(prompt);
    frame.views.show("create");
    doc.getElementById("promptInput")?.focus();
    toast("Style prompt sent to Create");
  };
  const controls = (observation: Observation) =>
    referenceControls(observation, {
      createPrompt: deps.createPrompt,
      selectedModelCount: deps.selectedModelCount,
      openAssistant: deps.openAssistant,
    });

  const library = new StyleLibrary({
    doc,
    bridge: frame.bridge,
    toast,
    confirm: (message) => frame.confirm(message),
    cache,
    thumbnails,
    referenceControls: controls,
    useInCreate,
  });

  const workbench = new Workbench({
    doc,
    bridge: frame.bridge,
    toast,
    cached: (key, load) => cache.load(key, load),
    dropCached: (key) => cache.drop(key),
    storageReady: deps.storageReady,
    viewActive: () => frame.views.current() === "studio",
    showLibraryOverview: () => void library.open(""),
    reloadLibrary: () => void library.load(),
    referenceControls: controls,
    useInCreate,
    closeDetail: () => library.closeDetail(),
  });

  return {
    workbench,
    library,
    wire(): void {
      workbench.wire();
      library.wire();
      onPageSignal(PAGE_SIGNALS.assistantModelChanged, () => void workbench.reloadEngines());
      onPageSignal(PAGE_SIGNALS.privateHistoryCleared, () => removeReferenceControls(doc));
    },
    visualsHidden(): void {
      workbench.visualsChanged();
      library.visualsHidden();
      thumbnails.refresh();
    },
    visualsShown(): void {
      workbench.visualsChanged();
      thumbnails.refresh();
    },
  };
}

export type Studio = ReturnType<typeof createStudio>;
