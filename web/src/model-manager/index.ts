// The Model Manager ("Model Library"), put together once: its tabs and lists, preferences and
// package maintenance, the model refresh, the package installer and its completion dialog, and
// the rules for opening and closing it. The start-up wires it, names it to the other screens and
// hands it the ones built after it.
import type { Composer } from "../create";
import type { Frame } from "../frame";
import type { AssistantList } from "../models/assistant";
import { storeAssistantChoice } from "../models/assistant-select";
import type { ModelList } from "../models/definition";
import type { ManagerContext } from "./context";
import { CompletionDialog } from "./install/completion-dialog";
import { ModelInstaller } from "./install/installer";
import { ManagerList } from "./list";
import { Maintenance } from "./maintenance";
import { savePreference } from "./preferences";
import { ModelRefresh } from "./refresh";
import type { TabKind } from "./row-text";
import { ManagerTabs, type TabActivation } from "./tabs";

export { formatBytes } from "../media/byte-size";

export const CLOSE_REFUSED_CONVERSION = "Wait for the active LoRA conversion and installation before closing Model Library";
export const CLOSE_REFUSED_INSTALL = "Wait for the active package installation before closing Model Library";

/** The LoRAs tab: the LoRA library, its installer and the LoRA converter, built on the Model Manager. */
export interface LoraTab {
  /** Starts a LoRA library load (joining a running one); not awaited. */
  refreshLoraLibrary(): void;
  /** The number of LoRA library rows, recovery rows included; null until the library has loaded. */
  loraLibraryCount(): number | null;
  /** Draws the LoRAs tab into the list for the search text. */
  renderLoras(list: HTMLElement, query: string): void;
  /** Shows or hides the LoRA installer (shown only on the LoRAs tab). */
  showLoraInstaller(shown: boolean): void;
  /** Hides the LoRA completion dialog and forgets what it was about. */
  hideLoraCompletion(): void;
  /** Closing: the LoRA installer's pick and install answers become void, its Choose button enabled. */
  resetLoraInstaller(): void;
  loraInstallRunning(): boolean;
  loraConversionRunning(): boolean;
  loraConverterOpen(): boolean;
  closeLoraConverter(): void;
}

export interface ModelManagerDeps {
  frame: Frame;
  composer: Composer;
  models(): ModelList;
  setModels(models: ModelList): void;
  redrawToolsMenu(): void;
  redrawReviewAndArchive(): void;
  /** The batch builder's summary: the models' installed state may have changed. */
  updateBatchSummary(): void;
  /** The LoRAs tab, built after the Model Manager it draws into. */
  loraTab(): LoraTab;
  /** Opens the Runtime Manager above the Model Manager. */
  openRuntimeManager(): void;
  /** Opens a utility model in the Image Tools workspace. */
  openImageTool(modelId: string): void;
  /** Reads the assistant models again (their availability after an assistant install). */
  reloadAssistants(): Promise<void>;
  /** The `assistant` member of the last style-engines answer, or undefined before one. */
  assistantList(): AssistantList;
  openPromptAssistant(): void;
  /** Style Studio with its analyser set to the tagger and its controls refreshed. */
  openStyleStudioTagger(): void;
}

export function createModelManager(deps: ModelManagerDeps) {
  const { frame, composer } = deps;
  const doc = document;
  const byId = <T extends HTMLElement>(id: string) => doc.getElementById(id) as T | null;
  const dialog = () => byId<HTMLElement>("modelManager");
  const search = () => byId<HTMLInputElement>("modelManagerSearch");
  const listElement = () => byId<HTMLElement>("modelManagerList");
  const isOpen = () => dialog()?.hidden === false;
  const loras = () => deps.loraTab();

  const ctx: ManagerContext = {
    bridge: frame.bridge,
    toast: (text, error = false) => frame.toast.show(text, error),
    confirm: (message) => frame.confirm(message),
    models: deps.models,
    setModels: deps.setModels,
    composer,
    redrawToolsMenu: deps.redrawToolsMenu,
    redrawReviewAndArchive: deps.redrawReviewAndArchive,
    updateBatchSummary: () => deps.updateBatchSummary(),
    redrawManager: () => render(),
  };

  const refresh = new ModelRefresh(ctx, () => byId<HTMLButtonElement>("refreshInstalledModels"));
  const maintenance: Maintenance = new Maintenance(ctx, { list: listElement, refreshModels: () => refresh.run(true) });
  const list = new ManagerList({
    bridgeAvailable: frame.bridge.available,
    models: deps.models,
    familyOrder: (entries) => composer.list.familyOrder(entries),
    savePreference: (control, modelId, change) => void savePreference(ctx, control, modelId, change),
    maintain: (action, modelId) => maintenance.run(action, modelId),
    busyLabel: (action, modelId) => maintenance.busyLabel(action, modelId),
  });

  const tabs: ManagerTabs = new ManagerTabs(doc, (kind, how) => chooseTab(kind, how));

  const completion: CompletionDialog = new CompletionDialog({
    ctx,
    doc,
    assistantList: () => deps.assistantList(),
    closeManager: () => close(),
    openRuntimeManager: () => deps.openRuntimeManager(),
    storeAssistant: (modelId, assistantList) => storeAssistantChoice(modelId, assistantList),
    openPromptAssistant: () => deps.openPromptAssistant(),
    openStyleStudioTagger: () => deps.openStyleStudioTagger(),
    openImageTool: (modelId) => deps.openImageTool(modelId),
    showCreateView: () => frame.views.show("create"),
    showInManager: (kind, text) => show(kind, text),
  });

  /** The dialog on a tab, filtered to a text, with the search focused. */
  function show(kind: TabKind, text: string): void {
    tabs.set(kind);
    const box = search();
    if (box) box.value = text;
    render();
    box?.focus();
  }

  const installer = new ModelInstaller({
    ctx,
    doc,
    acceptsReview: () => isOpen() && tabs.kind() !== "lora",
    refreshModels: () => refresh.run(false),
    reloadAssistants: () => deps.reloadAssistants(),
    showCompletion: (result) => completion.show(result),
    hideCompletion: () => completion.hide(),
  });

  function render(): void {
    const kind = tabs.kind();
    tabs.setCounts(list.count("image"), list.count("tool"), loras().loraLibraryCount());
    const installer = byId<HTMLElement>("modelPackageInstaller");
    if (installer) installer.hidden = kind === "lora";
    loras().showLoraInstaller(kind === "lora");
    const element = listElement();
    if (!element) return;
    const query = search()?.value ?? "";
    if (kind === "lora") loras().renderLoras(element, query);
    else list.render(element, kind, query);
  }

  function chooseTab(kind: TabKind, how: TabActivation): void {
    tabs.set(kind);
    const box = search();
    if (box) box.value = "";
    render();
    if (kind === "lora") loras().refreshLoraLibrary();
    if (how === "pointer") box?.focus();
  }

  function open(kind: unknown = "image"): void {
    completion.hide();
    loras().hideLoraCompletion();
    tabs.set(kind);
    const element = dialog();
    if (element) element.hidden = false;
    const box = search();
    if (box) box.value = "";
    render();
    loras().refreshLoraLibrary();
  }

  /** Closes the Model Manager unless work in it must finish first; false when it stays open. */
  function close(): boolean {
    if (loras().loraConversionRunning()) {
      ctx.toast(CLOSE_REFUSED_CONVERSION);
      return false;
    }
    if (loras().loraConverterOpen()) {
      loras().closeLoraConverter();
      return false;
    }
    if (installer.installing() || loras().loraInstallRunning()) {
      ctx.toast(CLOSE_REFUSED_INSTALL);
      return false;
    }
    completion.hide();
    loras().hideLoraCompletion();
    installer.invalidate();
    loras().resetLoraInstaller();
    const element = dialog();
    if (element) element.hidden = true;
    return true;
  }

  function wire(): void {
    tabs.wire();
    installer.wire();
    completion.wire();
    search()?.addEventListener("input", () => render());
    byId("openModelManager")?.addEventListener("click", () => open("image"));
    byId("refreshInstalledModels")?.addEventListener("click", () => void refresh.run(true));
    byId("openRuntimeManager")?.addEventListener("click", () => deps.openRuntimeManager());
    byId("modelManagerDone")?.addEventListener("click", () => close());
    byId("closeModelManager")?.addEventListener("click", () => close());
    // The backdrop: a press on the dimmed area itself, not on anything it holds.
    dialog()?.addEventListener("click", (event) => {
      if (event.target === dialog()) close();
    });
    frame.escapeOrder.register("modelManager", { isOpen, close: () => void close() });
  }

  return {
    wire,
    open,
    close,
    isOpen,
    render,
    show,
    /** The tab shown now. */
    kind: () => tabs.kind(),
    /** A model refresh; with its count toast unless told otherwise. */
    refreshModels: (countToast = true) => refresh.run(countToast),
    /** True while a model package install of this screen runs. */
    installing: () => installer.installing(),
  };
}

export type ModelManager = ReturnType<typeof createModelManager>;
