// The Create composer's model side, put together once: the model list, the LoRA choice of each
// model and the Advanced dialog with the input image. The start-up wires it and hands it every
// new model list.
import type { Frame } from "../frame";
import { STORAGE_KEYS, readText } from "../frame/storage-keys";
import type { ModelList } from "../models/definition";
import { AdvancedDialog } from "./advanced-dialog";
import { InputImage } from "./input-image";
import { LoraChoices, writePromptBox } from "./lora-choice";
import { LoraChooser } from "./lora-chooser";
import { LoraAliases, readLoraChoices, type LoraChoice } from "./lora-store";
import { cardLabel, ModelListView, type ModelListState } from "./model-list";
import { ModelSettingsStore } from "./model-settings";
import { createSeams } from "./seams";

export function createComposer(frame: Frame, models: () => ModelList) {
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
          createSeams.openModelManagerLoras();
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
    writePrompt: (prompt) => writePromptBox(promptBox(), prompt, () => createSeams.updateTokenMeter()),
    persistSelection: () => list.persistSelection(),
    redrawChooser: (id) => {
      choosers.get(id)?.redraw();
      createSeams.refreshQueueButton();
    },
    selectionChanged: (id) => list.showSelected(id),
    updateBatchSummary: () => createSeams.updateBatchSummary(),
    refreshQueueButton: () => createSeams.refreshQueueButton(),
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
    updateBatchSummary: () => createSeams.updateBatchSummary(),
    toast: (text) => frame.toast.show(text),
  });

  const inputImage: InputImage = new InputImage({
    bridge: frame.bridge,
    toast: (text, error) => frame.toast.show(text, error),
    redraw: () => advanced.drawImageInput(),
    cachedImage: (key, load) => createSeams.cachedImage(key, load),
    dropCachedImage: (key) => createSeams.dropCachedImage(key),
  });

  const advanced: AdvancedDialog = new AdvancedDialog(doc, {
    models,
    settings,
    selection: () => state.selection,
    inputImage,
    toast: (text) => frame.toast.show(text),
    updateBatchSummary: () => createSeams.updateBatchSummary(),
    updateRunSeedSummary: () => createSeams.updateRunSeedSummary(),
    forgetDrawnSeed: (id) => createSeams.forgetDrawnSeed(id),
    refreshQueueButton: () => createSeams.refreshQueueButton(),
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
      createSeams.refreshQueueButton();
    },

    /** Visual Privacy went off: the input preview may load again. */
    loadVisiblePreviews(): void {
      void inputImage.loadPreview();
    },
  };
}

export type Composer = ReturnType<typeof createComposer>;
