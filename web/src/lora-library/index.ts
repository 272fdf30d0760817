// The LoRA library of the Model Manager, put together once: the library rows and their single
// flight refresh, the LoRAs tab with its aliases, verify and uninstall, the LoRA package
// installer and its completion dialog, and the after-install refresh that the LoRA converter
// shares. The start-up wires it and hands its part of the LoRAs tab to the Model Manager.
import type { Frame } from "../frame";
import type { LoraTab } from "../model-manager";
import { displayNameById } from "../models/names";
import { LibraryActions } from "./actions";
import { LoraCompletionDialog } from "./completion";
import type { LoraContext, ManagerView } from "./context";
import { LoraInstaller } from "./installer";
import { LoraLibrary } from "./library";
import { renderLibrary } from "./rows";
import type { Naming } from "./rows-text";

export interface LoraLibraryDeps {
  frame: Frame;
  composer: LoraContext["composer"];
  models: LoraContext["models"];
  manager: ManagerView;
}

export function createLoraLibrary(deps: LoraLibraryDeps) {
  const { frame, composer } = deps;
  const doc = document;
  const ctx: LoraContext = {
    bridge: frame.bridge,
    toast: (text, error = false) => frame.toast.show(text, error),
    confirm: (message) => frame.confirm(message),
    models: deps.models,
    composer,
    manager: deps.manager,
  };
  const list = () => doc.getElementById("modelManagerList");

  const library = new LoraLibrary(ctx);
  const naming: Naming = {
    alias: (installationId) => composer.aliases.get(installationId),
    modelLabel: (modelId) => displayNameById(deps.models(), modelId),
  };
  const actions = new LibraryActions(ctx, { list, refreshLibrary: () => library.refresh(true) });
  const completion = new LoraCompletionDialog({ ctx, doc, showCreateView: () => frame.views.show("create") });

  /**
   * After a LoRA was installed for these models: every per-model inventory is read again (those of
   * the chosen LoRAs and of the given models that take LoRAs), then the library, then the Create
   * list is drawn again.
   */
  async function afterInstall(modelIds: readonly string[]): Promise<void> {
    const { lora } = composer;
    lora.reset();
    const models = deps.models();
    const given = modelIds.filter((id) => models[id]?.loraContract !== undefined).map((id) => lora.load(id));
    await Promise.all([lora.loadChosen(), ...given]);
    await library.refresh(true);
    composer.list.render();
  }

  const installer = new LoraInstaller({ ctx, doc, afterInstall, showCompletion: (result) => completion.show(result) });

  function showInstaller(shown: boolean): void {
    const section = doc.getElementById("loraPackageInstaller");
    if (section) section.hidden = !shown;
  }

  /** What the Model Manager asks of its LoRAs tab. */
  const tab: Pick<
    LoraTab,
    "refreshLoraLibrary" | "loraLibraryCount" | "renderLoras" | "showLoraInstaller" | "hideLoraCompletion" | "resetLoraInstaller" | "loraInstallRunning"
  > = {
    refreshLoraLibrary: () => void library.refresh(),
    loraLibraryCount: () => library.count(),
    renderLoras: (element, query) =>
      renderLibrary(element, query, {
        bridgeAvailable: frame.bridge.available,
        rows: library.rows(),
        error: library.errorText(),
        naming,
        actions: {
          verify: (row) => void actions.verify(row),
          uninstall: (row) => void actions.uninstall(row),
          choosePackage: (installationId) => void installer.choose(installationId),
          saveAlias: (installationId, value) => actions.saveAlias(installationId, value),
          busyLabel: (action, installationId) => actions.busyLabel(action, installationId),
        },
      }),
    showLoraInstaller: showInstaller,
    hideLoraCompletion: () => completion.hide(),
    resetLoraInstaller: () => installer.invalidate(),
    loraInstallRunning: () => installer.running(),
  };

  return {
    tab,
    /** What the LoRA converter shares with the library. */
    context: ctx,
    wire(): void {
      installer.wire();
      completion.wire();
    },
    /** A library refresh; a forced one reads the library anew after a running load. */
    refresh: (force = false) => library.refresh(force),
    afterInstall,
  };
}

export type LoraLibraryScreen = ReturnType<typeof createLoraLibrary>;
