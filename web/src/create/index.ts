// The Create composer's model side, put together once: the model list, the LoRA choice of each
// model and the Advanced dialog with the input image. The start-up wires it, hands it every new
// model list and what it asks of the batch builder and the Model Manager built after it.
import type { Frame } from "../frame";
import { STORAGE_KEYS, readText } from "../frame/storage-keys";
import type { ImageCache } from "../media/image-cache";
import type { ModelList } from "../models/definition";
import { AdvancedDialog } from "./advanced-dialog";
import { InputImage } from "./input-image";
import { LoraChoices, writePromptBox } from "./lora-choice";
import { LoraChooser } from "./lora-chooser";
import { LoraAliases, readLoraChoices, type LoraChoice } from "./lora-store";
import { cardLabel, ModelListView, type ModelListState } from "./model-list";
import { ModelSettingsStore } from "./model-settings";

export interface ComposerDeps {
  frame: Frame;
  cache: ImageCache;
  models(): ModelList;
  /** The batch builder: selection or settings changed, redraw the batch summary. */
  updateBatchSummary(): void;
  /** A seed policy changed: redraw the run seed summary. */
  updateRunSeedSummary(): void;
  /** The prompt box changed under the user's hands: redraw the token meter. */
  updateTokenMeter(): void;
  /** Anything the queue button depends on changed. */
  refreshQueueButton(): void;
  /** Forget the seed drawn for a model's next run. */
  forgetDrawnSeed(modelId: string): void;
  /** Open the Model Manager on its LoRAs tab. */
  openModelManagerLoras(): void;
}

export function createComposer(deps: ComposerDeps) {
  const { frame, cache, models } = deps;
  const state: ModelListState = {
    selection: new Set<string>(),
    selectionRestored: false,
    familyOrder: {},
    familySequence: [],
    collapsed: null,
  };
  const choices = new Map<string, LoraChoice>();
  const aliases = new LoraAliases();
  const openChoosers = new Set<string>();
  const choosers = new Map<string, LoraChooser>();
  const settings = new ModelSettingsStore();
  const doc = document;
  const promptBox = () => doc.getElementById("promptInput") as HTMLTextAreaElement | null;

  const chooser = (modelId: string): LoraChooser => {
    let view = choosers.get(modelId);
    if (!view) {
      view = new LoraChooser(modelId, {
        lora,
        isOpen: (id) => openChoosers.has(id),
        open: (id) => openChooser(id),
        close: (id) => closeChooser(id),
        label: (id) => {
          const definition = models()[id];
          return definition ? cardLabel({ id, definition }) : id;
        },
        alias: (installationId) => aliases.get(installationId),
        manageNames: (id) => {
          closeChooser(id);
          deps.openModelManagerLoras();
        },
      });
      choosers.set(modelId, view);
    }
    return view;
  };

  const lora = new LoraChoices({
    models,
    selection: state.selection,
    choices,
    fetch: (ids) => frame.bridge.invoke("get_loras_for_models", { models: ids }),
    readPrompt: () => promptBox()?.value ?? "",
    writePrompt: (prompt) => writePromptBox(promptBox(), prompt, () => deps.updateTokenMeter()),
    persistSelection: () => list.persistSelection(),
    redrawChooser: (id) => {
      choosers.get(id)?.redraw();
      deps.refreshQueueButton();
    },
    selectionChanged: (id) => list.showSelected(id),
    updateBatchSummary: () => deps.updateBatchSummary(),
    refreshQueueButton: () => deps.refreshQueueButton(),
    toast: (text, error) => frame.toast.show(text, error),
  });

  /** Marks one chooser open (closing the others) without drawing. */
  const markOpen = (modelId: string) => {
    for (const id of [...openChoosers]) if (id !== modelId) closeChooser(id);
    openChoosers.add(modelId);
  };
  const openChooser = (modelId: string) => {
    markOpen(modelId);
    chooser(modelId).redraw();
  };
  const closeChooser = (modelId: string) => {
    if (!openChoosers.delete(modelId)) return;
    choosers.get(modelId)?.redraw();
  };

  const list = new ModelListView(doc, {
    models,
    state,
    chooser,
    dropLoraChoice: (id) => lora.dropChoice(id),
    dropAllLoraChoices: () => lora.dropAll(),
    openLoraChooser: (id) => markOpen(id),
    openAdvanced: (id) => advanced.open(id),
    updateBatchSummary: () => deps.updateBatchSummary(),
    toast: (text) => frame.toast.show(text),
  });

  const inputImage: InputImage = new InputImage({
    bridge: frame.bridge,
    toast: (text, error) => frame.toast.show(text, error),
    redraw: () => advanced.drawImageInput(),
    cachedImage: (key, load) => cache.load(key, load),
    dropCachedImage: (key) => cache.drop(key),
  });

  const advanced: AdvancedDialog = new AdvancedDialog(doc, {
    models,
    settings,
    selection: () => state.selection,
    inputImage,
    toast: (text) => frame.toast.show(text),
    updateBatchSummary: () => deps.updateBatchSummary(),
    updateRunSeedSummary: () => deps.updateRunSeedSummary(),
    forgetDrawnSeed: (id) => deps.forgetDrawnSeed(id),
    refreshQueueButton: () => deps.refreshQueueButton(),
  });

  return {
    state,
    settings,
    lora,
    /** The friendly names of installed LoRAs, shared by every screen that names one. */
    aliases,
    list,
    advanced,
    inputImage,

    /** Start-up: the stored LoRA choices and aliases. */
    restore(): void {
      for (const [id, choice] of readLoraChoices()) choices.set(id, choice);
      aliases.restore();
    },

    /** Start-up: the handlers of the model list, the choosers and the Advanced dialog. */
    wire(): void {
      list.wire();
      advanced.wire();
      frame.escapeOrder.register("loraGroup", {
        isOpen: () => openChoosers.size > 0,
        close: () => [...openChoosers].forEach(closeChooser),
      });
      frame.escapeOrder.register("modelAdvanced", { isOpen: () => advanced.isOpen(), close: () => advanced.close() });
    },

    /** Start-up: the stored prompt draft goes back into the prompt box. */
    restorePromptDraft(): void {
      const draft = readText(STORAGE_KEYS.promptDraft);
      const box = promptBox();
      if (draft !== null && box) box.value = draft;
    },

    /** A new model list: redraw the list and check the stored LoRA choices again. */
    modelsLoaded(): void {
      list.render();
      void lora.loadChosen();
    },

    /** Every chooser again, as after a change of LoRA aliases. */
    redrawAllChoosers(): void {
      for (const view of choosers.values()) view.redraw();
      deps.refreshQueueButton();
    },

    /** Visual Privacy went off: the input preview may load again. */
    loadVisiblePreviews(): void {
      void inputImage.loadPreview();
    },
  };
}

export type Composer = ReturnType<typeof createComposer>;
