// Every native call of the Runtime Manager runs as the one runtime operation: an id of the page's
// own, the native progress of that id polled 400 ms apart while it runs, a cancel, and the error
// banner when it fails. While one runs, the engine bring-up waits (the marker is `active`).
import { errorText, type Bridge, type InvokeArguments } from "../frame/bridge";
import { operationRequestId } from "../frame/ids";
import { clampPercent, showProgress, type ProgressView } from "../frame/progress-panel";
import { StatusFollower } from "../frame/status-follower";
import type { CommandArguments, CommandResults } from "../generated/commands";
import { isRecord, text } from "../models/definition";
import type { ErrorBanner } from "./error-banner";

export const OPERATION_POLL_MS = 400;
export const DEFAULT_DETAIL = "Preparing runtime operation";
export const DESKTOP_APP_ONLY = "Runtime management is available in the desktop app.";
export const ANOTHER_OPERATION = "Another runtime operation is already active.";

/** The runtime commands that run as an operation (each carries an `operationId`). */
export type OperationCommand =
  | "get_runtimes"
  | "pick_runtime_package"
  | "install_runtime_package"
  | "verify_installed_runtime"
  | "repair_installed_runtime"
  | "activate_installed_runtime"
  | "rollback_runtime_selection"
  | "uninstall_installed_runtime"
  | "garbage_collect_runtimes";

export type OperationArguments<C extends OperationCommand> = Omit<CommandArguments[C], "operationId">;

const PANEL = {
  panel: "runtimeOperationProgress",
  bar: "runtimeOperationBar",
  percent: "runtimeOperationPercent",
  phase: "runtimeOperationPhase",
  detail: "runtimeOperationDetail",
  cancel: "cancelRuntimeOperation",
};

const BUSY = /another runtime operation is already active|runtime operation is still finishing/i;

/** A refusal because some runtime operation (here or at start-up) still runs: no banner for it. */
export function isBusyAnswer(error: unknown): boolean {
  return BUSY.test(errorText(error));
}

/** What the progress panel shows for a status answer. */
export function operationProgressView(status: unknown): ProgressView {
  const s = isRecord(status) ? status : {};
  const cancelling = s.cancelling === true;
  return {
    visible: s.active === true,
    percent: clampPercent(s.percent),
    phase: cancelling ? "Cancelling Runtime Operation" : text(s.phase) || "Working",
    detail: text(s.detail) || "Verifying signed runtime state…",
    cancelDisabled: cancelling,
  };
}

export interface RunnerDeps {
  bridge: Bridge;
  doc: Document;
  banner: ErrorBanner;
  toast(text: string, error?: boolean): void;
  /** An operation started or ended. */
  changed(): void;
}

export class OperationRunner {
  private readonly follower: StatusFollower;

  constructor(private readonly deps: RunnerDeps) {
    this.follower = new StatusFollower({
      intervalMs: OPERATION_POLL_MS,
      fetch: (operationId) => deps.bridge.invoke("get_runtime_operation_status", { operationId }),
      show: (status) => showProgress(deps.doc, PANEL, operationProgressView(status)),
    });
  }

  wire(): void {
    this.deps.doc.getElementById(PANEL.cancel)?.addEventListener("click", () => void this.cancel());
  }

  /** True while an operation runs: the marker the engine bring-up waits on. */
  active(): boolean {
    return this.follower.activeId() !== "";
  }

  /**
   * Runs one command as the runtime operation and answers its result. A failure is passed on as
   * it came; it raises the banner "<detail> failed" unless it only says that another operation
   * is still busy.
   */
  async run<C extends OperationCommand>(command: C, args: OperationArguments<C>, detail = DEFAULT_DETAIL): Promise<CommandResults[C]> {
    const { bridge, doc, banner } = this.deps;
    if (!bridge.available) throw new Error(DESKTOP_APP_ONLY);
    if (this.active()) throw new Error(ANOTHER_OPERATION);
    const operationId = operationRequestId(command);
    showProgress(doc, PANEL, { visible: true, percent: 0, phase: "Starting", detail, cancelDisabled: false });
    this.follower.start(operationId);
    banner.dismiss();
    this.deps.changed();
    try {
      const call = [{ operationId, ...args }] as unknown as InvokeArguments<C>;
      return await bridge.invoke(command, ...call);
    } catch (error) {
      if (!isBusyAnswer(error)) banner.show(`${detail} failed`, errorText(error));
      throw error;
    } finally {
      this.follower.stop(operationId);
      const panel = doc.getElementById(PANEL.panel);
      if (panel) panel.hidden = true;
      this.deps.changed();
    }
  }

  /** "Cancel Operation": asks the native side to stop the running operation, then polls at once. */
  async cancel(): Promise<void> {
    const operationId = this.follower.activeId();
    if (!operationId) return;
    try {
      await this.deps.bridge.invoke("cancel_runtime_operation", { operationId });
    } catch (error) {
      this.deps.toast(`Could not cancel runtime operation: ${errorText(error)}`, true);
    }
    void this.follower.pollNow();
  }
}
