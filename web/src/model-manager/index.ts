// The Model Manager ("Model Library"), put together once: its tabs and lists, preferences and
// package maintenance, the model refresh, the package installer and its completion dialog, and
// the rules for opening and closing it. The start-up wires it and names it to the other screens.
import type { Composer } from "../create";
import { createSeams } from "../create/seams";
import type { Frame } from "../frame";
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
import { modelManagerSeams as seams } from "./seams";
import { ManagerTabs, type TabActivation } from "./tabs";

export { formatBytes } from "../media/byte-size";

export const CLOSE_REFUSED_CONVERSION = "Wait for the active LoRA conversion and installation before closing Model Library";
export const CLOSE_REFUSED_INSTALL = "Wait for the active package installation before closing Model Library";

export interface ModelManagerDeps {
  frame: Frame;
  composer: Composer;
  models(): ModelList;
  setModels(models: ModelList): void;
  redrawToolsMenu(): void;
  redrawReviewAndArchive(): void;
}

export function createModelManager(deps: ModelManagerDeps) {
  const { frame, composer } = deps;
  const doc = document;
  const byId = <T extends HTMLElement>(id: string) => doc.getElementById(id) as T | null;
  const dialog = () => byId<HTMLElement>("modelManager");
  const search = () => byId<HTMLInputElement>("modelManagerSearch");
  const listElement = () => byId<HTMLElement>("modelManagerList");
  const isOpen = () => dialog()?.hidden === false;

  const ctx: ManagerContext = {
    bridge: frame.bridge,
    toast: (text, error = false) => frame.toast.show(text, error),
    confirm: (message) => frame.confirm(message),
    models: deps.models,
    setModels: deps.setModels,
    composer,
    redrawToolsMenu: deps.redrawToolsMenu,
    redrawReviewAndArchive: deps.redrawReviewAndArchive,
    updateBatchSummary: () => createSeams.updateBatchSummary(),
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
    assistantList: () => seams.assistantList(),
    closeManager: () => close(),
    openRuntimeManager: () => seams.openRuntimeManager(),
    storeAssistant: (modelId, assistantList) => storeAssistantChoice(modelId, assistantList),
    openPromptAssistant: () => seams.openPromptAssistant(),
    openStyleStudioTagger: () => seams.openStyleStudioTagger(),
    openImageTool: (modelId) => seams.openImageTool(modelId),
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
    reloadAssistants: () => seams.reloadAssistants(),
    showCompletion: (result) => completion.show(result),
    hideCompletion: () => completion.hide(),
  });

  function render(): void {
    const kind = tabs.kind();
    tabs.setCounts(list.count("image"), list.count("tool"), seams.loraLibraryCount());
    const installer = byId<HTMLElement>("modelPackageInstaller");
    if (installer) installer.hidden = kind === "lora";
    seams.showLoraInstaller(kind === "lora");
    const element = listElement();
    if (!element) return;
    const query = search()?.value ?? "";
    if (kind === "lora") seams.renderLoras(element, query);
    else list.render(element, kind, query);
  }

  function chooseTab(kind: TabKind, how: TabActivation): void {
    tabs.set(kind);
    const box = search();
    if (box) box.value = "";
    render();
    if (kind === "lora") seams.refreshLoraLibrary();
    if (how === "pointer") box?.focus();
  }

  function open(kind: unknown = "image"): void {
    completion.hide();
    seams.hideLoraCompletion();
    tabs.set(kind);
    const element = dialog();
    if (element) element.hidden = false;
    const box = search();
    if (box) box.value = "";
    render();
    seams.refreshLoraLibrary();
  }

  /** Closes the Model Manager unless work in it must finish first; false when it stays open. */
  function close(): boolean {
    if (seams.loraConversionRunning()) {
      ctx.toast(CLOSE_REFUSED_CONVERSION);
      return false;
    }
    if (seams.loraConverterOpen()) {
      seams.closeLoraConverter();
      return false;
    }
    if (installer.installing() || seams.loraInstallRunning()) {
      ctx.toast(CLOSE_REFUSED_INSTALL);
      return false;
    }
    completion.hide();
    seams.hideLoraCompletion();
    installer.invalidate();
    seams.resetLoraInstaller();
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
    byId("openRuntimeManager")?.addEventListener("click", () => seams.openRuntimeManager());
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
