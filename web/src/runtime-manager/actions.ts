// What the user does to installed runtimes: verify, repair from the receipt, activate, roll the
// selection back, uninstall and clean unused files. Each runs as the one runtime operation after
// its confirmations, refreshes the inventory after a change, and ends in a toast.
import { errorText } from "../frame/bridge";
import type { RuntimeCollection, RuntimeRepair, RuntimeSelectionChange } from "../generated/commands";
import { formatBytes } from "../media/byte-size";
import { runtimeLabel, type Inventory, type Runtime } from "./inventory";
import type { InventoryActions } from "./inventory-view";
import type { ErrorBanner } from "./error-banner";
import type { OperationRunner } from "./operation";

export interface ActionDeps {
  runner: OperationRunner;
  banner: ErrorBanner;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  inventory(): Inventory;
  /** A quiet inventory refresh. */
  refresh(): Promise<void>;
}

/** The toast after a change of the selection, which restarts the engine. */
function reconnectText(answer: RuntimeSelectionChange, lead: string, reconnected: string): string {
  if (answer.engineRestarted) return reconnected;
  return `${lead}, but the engine could not reconnect: ${answer.engineRestartError || "restart the app before generating"}`;
}

/** A refusal because the runtime is the one-step rollback target, which the user may give up. */
export function isRollbackTargetRefusal(error: unknown): boolean {
  const message = errorText(error);
  return /runtimeInUse/i.test(message) && /rollback/i.test(message);
}

export class RuntimeActions implements InventoryActions {
  constructor(private readonly deps: ActionDeps) {}

  async verify(runtime: Runtime): Promise<void> {
    const label = runtimeLabel(runtime);
    try {
      await this.deps.runner.run("verify_installed_runtime", { deploymentGrant: runtime.deploymentGrant ?? "" }, `Verifying ${label}`);
      this.deps.toast(`${label} passed receipt, file, object, and hardlink verification`);
    } catch (error) {
      this.deps.toast(`Runtime verification failed: ${errorText(error)}`, true);
    }
  }

  async repair(grant: string, runtime: Runtime | null): Promise<void> {
    const { deps } = this;
    const name = runtime ? runtimeLabel(runtime) : "this managed runtime";
    if (!deps.confirm(`Repair ${name} from its authenticated receipt and content objects?`)) return;
    let answer: RuntimeRepair;
    try {
      answer = await deps.runner.run("repair_installed_runtime", { deploymentGrant: grant }, `Repairing ${name}`);
    } catch (error) {
      deps.toast(`Runtime repair stopped safely: ${errorText(error)}`, true);
      return;
    }
    await deps.refresh();
    deps.toast(answer.disposition === "alreadyHealthy" ? `${name} was already healthy` : `${name} was repaired and verified`);
  }

  async activate(runtime: Runtime): Promise<void> {
    const { deps } = this;
    const label = runtimeLabel(runtime);
    if (!deps.confirm(`Activate ${label}? Its dependency plan will run isolated import health checks before the selection changes.`)) return;
    const previous = deps.inventory().registryGeneration;
    let answer: RuntimeSelectionChange;
    try {
      answer = await deps.runner.run("activate_installed_runtime", { manifestSha256: runtime.manifestSha256 }, `Health-checking ${label} and its dependencies`);
    } catch (error) {
      deps.toast(`Runtime activation was not applied: ${errorText(error)}`, true);
      return;
    }
    await deps.refresh();
    const { generation } = answer;
    // Success without a newer registry generation changed nothing: say so rather than claim it.
    if (answer.disposition !== "alreadyActive" && !(generation > previous)) {
      deps.banner.show(
        `${label} was not activated`,
        `The runtime manager reported success, but the registry generation did not advance (still ${generation}). The previous selection is still in effect.`,
      );
      deps.toast(`${label} was not activated — the selection did not change.`, true);
      return;
    }
    deps.toast(reconnectText(answer, `${label} is selected`, `${label} is active and the engine reconnected. The previous selection remains available for Rollback.`));
  }

  async rollback(): Promise<void> {
    const { deps } = this;
    if (!deps.confirm("Restore the immediately preceding verified runtime selection? Current runtime files stay installed.")) return;
    let answer: RuntimeSelectionChange;
    try {
      answer = await deps.runner.run("rollback_runtime_selection", {}, "Validating the immediate runtime rollback");
    } catch (error) {
      deps.toast(`Runtime rollback was not applied: ${errorText(error)}`, true);
      return;
    }
    await deps.refresh();
    deps.toast(reconnectText(answer, "Rollback is selected", "The previous verified runtime selection is active and the engine reconnected"));
  }

  async uninstall(runtime: Runtime): Promise<void> {
    const { deps } = this;
    const label = runtimeLabel(runtime);
    if (!deps.confirm(`Uninstall ${label}? Installed models, generated images, and shared content objects will remain. Unused objects require a separate cleanup.`)) return;
    if (!deps.confirm(`Confirm Uninstall: remove this inactive deployment of ${label}?`)) return;
    const manifestSha256 = runtime.manifestSha256;
    const detail = `Checking dependencies before uninstalling ${label}`;
    try {
      try {
        await deps.runner.run("uninstall_installed_runtime", { manifestSha256, allowRollbackLoss: false }, detail);
      } catch (error) {
        if (!isRollbackTargetRefusal(error)) throw error;
        const question = `${label} is the immediate Rollback target. Retire that one-step rollback and uninstall it anyway? Model and active-runtime dependencies still cannot be overridden.`;
        if (!deps.confirm(question)) return;
        await deps.runner.run("uninstall_installed_runtime", { manifestSha256, allowRollbackLoss: true }, detail);
      }
    } catch (error) {
      deps.toast(`Runtime not uninstalled: ${errorText(error)}`, true);
      return;
    }
    await deps.refresh();
    deps.toast(`${label} was uninstalled. Shared objects remain until explicit cleanup.`);
  }

  async clean(): Promise<void> {
    const { deps } = this;
    if (!deps.confirm("Clean unused runtime files? Only objects unreferenced by every authenticated installed receipt can be removed.")) return;
    let answer: RuntimeCollection;
    try {
      answer = await deps.runner.run("garbage_collect_runtimes", {}, "Verifying every receipt before reclaiming unreferenced objects");
    } catch (error) {
      deps.toast(`Unused runtime files were not removed: ${errorText(error)}`, true);
      return;
    }
    await deps.refresh();
    deps.toast(`Removed ${answer.objectsRemoved} unused objects and reclaimed ${formatBytes(answer.bytesReclaimed)}.`);
  }
}
