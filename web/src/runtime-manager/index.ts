// The Runtime Manager ("Execution Environments" / "Manage Runtimes"), put together once: the one
// runtime operation with its progress and error banner, the inventory and its actions, and the
// package installer. It opens from the engine chip, from "Manage Runtimes" in the Model Manager
// and from an assistant install that needs its runtime; it does not close while an operation runs.
import type { Frame } from "../frame";
import { RuntimeActions } from "./actions";
import { ErrorBanner } from "./error-banner";
import { RuntimeInstaller } from "./installer";
import { InventoryView } from "./inventory-view";
import { OperationRunner } from "./operation";
import { InventoryRefresh } from "./refresh";

export const CLOSE_REFUSED = "Finish or cancel the active runtime operation before closing Runtime Manager";

export function createRuntimeManager(frame: Frame) {
  const doc = document;
  const dialog = () => doc.getElementById("runtimeManager");
  const isOpen = () => dialog()?.hidden === false;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const confirm = (message: string) => frame.confirm(message);

  const banner = new ErrorBanner(doc);
  const runner: OperationRunner = new OperationRunner({
    bridge: frame.bridge,
    doc,
    banner,
    toast,
    changed: () => installer.updateInstallButton(),
  });
  const installer: RuntimeInstaller = new RuntimeInstaller({
    doc,
    runner,
    available: frame.bridge.available,
    toast,
    confirm,
    refresh: () => refresh.run(false),
  });
  const actions: RuntimeActions = new RuntimeActions({
    runner,
    banner,
    toast,
    confirm,
    inventory: () => refresh.current(),
    refresh: () => refresh.run(false),
  });
  const refresh: InventoryRefresh = new InventoryRefresh({
    bridge: frame.bridge,
    runner,
    banner,
    view: new InventoryView(doc, actions),
    doc,
    toast,
    isOpen,
  });

  function open(): void {
    refresh.clearRetry();
    const element = dialog();
    if (element) element.hidden = false;
    refresh.draw();
    if (frame.bridge.available) void refresh.run(false);
  }

  /** Closes the dialog unless an operation runs; false when it stays open. */
  function close(): boolean {
    if (runner.active()) {
      toast(CLOSE_REFUSED);
      return false;
    }
    installer.discard();
    refresh.clearRetry();
    const element = dialog();
    if (element) element.hidden = true;
    return true;
  }

  function wire(): void {
    banner.wire();
    runner.wire();
    installer.wire();
    doc.getElementById("serviceStatus")?.addEventListener("click", () => open());
    doc.getElementById("runtimeManagerDone")?.addEventListener("click", () => close());
    doc.getElementById("closeRuntimeManager")?.addEventListener("click", () => close());
    doc.getElementById("refreshRuntimes")?.addEventListener("click", () => void refresh.run(true));
    doc.getElementById("rollbackRuntimeSelection")?.addEventListener("click", () => void actions.rollback());
    doc.getElementById("cleanRuntimeFiles")?.addEventListener("click", () => void actions.clean());
    // The backdrop: a press on the dimmed area itself, not on anything it holds.
    dialog()?.addEventListener("click", (event) => {
      if (event.target === dialog()) close();
    });
    frame.escapeOrder.register("runtimeManager", { isOpen, close: () => void close() });
  }

  return {
    wire,
    open,
    close,
    isOpen,
    /** True while a runtime operation runs: the engine bring-up waits meanwhile. */
    operationActive: () => runner.active(),
  };
}

export type RuntimeManager = ReturnType<typeof createRuntimeManager>;
