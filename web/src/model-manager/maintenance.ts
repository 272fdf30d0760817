// Verify, repair and uninstall of a package-managed model. A button shows its action in flight
// until it ends, also across redraws of the list; every confirmation answered No sends nothing.
import { byFocusKey } from "../create/dom";
import { errorText } from "../frame/bridge";
import type { ModelUninstall } from "../generated/commands";
import { definitionOf } from "../models/definition";
import type { ManagerContext } from "./context";
import { maintenanceName } from "./row-text";
import { maintenanceKey, maintenanceLabel, type MaintenanceAction } from "./rows";

const BUSY_LABELS: Record<MaintenanceAction, string> = { verify: "Verifying…", repair: "Repairing…", uninstall: "Uninstalling…" };

export interface MaintenanceDeps {
  /** The list the buttons are in. */
  list(): HTMLElement | null;
  /** A model refresh with its count toast. */
  refreshModels(): Promise<void>;
}

export class Maintenance {
  private readonly busy = new Set<string>();

  constructor(
    private readonly ctx: ManagerContext,
    private readonly deps: MaintenanceDeps,
  ) {}

  busyLabel(action: MaintenanceAction, modelId: string): string | undefined {
    return this.busy.has(maintenanceKey(action, modelId)) ? BUSY_LABELS[action] : undefined;
  }

  run(action: MaintenanceAction, modelId: string): void {
    if (!this.ctx.bridge.available || this.busy.has(maintenanceKey(action, modelId))) return;
    const name = maintenanceName(modelId, definitionOf(this.ctx.models(), modelId));
    if (action === "verify") void this.verify(modelId);
    else if (action === "repair") void this.repair(modelId, name);
    else void this.uninstall(modelId, name);
  }

  private async verify(modelId: string): Promise<void> {
    this.begin("verify", modelId);
    try {
      const answer = await this.ctx.bridge.invoke("verify_installed_model", { modelId });
      this.ctx.toast(warning(answer) || `${answer.name} ${answer.version} passed package verification`);
    } catch (error) {
      this.ctx.toast(`Verification failed: ${errorText(error)}`, true);
    } finally {
      this.end("verify", modelId);
    }
  }

  private async repair(modelId: string, name: string): Promise<void> {
    if (!this.ctx.confirm(`Repair hardlinks for ${name}? Package files will be verified first.`)) return;
    this.begin("repair", modelId);
    try {
      const answer = await this.ctx.bridge.invoke("repair_installed_model", { modelId });
      this.ctx.toast(warning(answer) || `${answer.name || name} package links are healthy`);
    } catch (error) {
      this.ctx.toast(`Repair stopped: ${errorText(error)}`, true);
    } finally {
      this.end("repair", modelId);
    }
  }

  private async uninstall(modelId: string, name: string): Promise<void> {
    const { ctx } = this;
    // The freedesktop Trash stands in for the Recycle Bin here.
    if (!ctx.confirm(`Uninstall ${name}? Its managed package and context archive will move to the Recycle Bin. Images remain in Archive.`)) return;
    if (!ctx.confirm(`Confirm Uninstall: remove ${name} from AI Qor Studio?`)) return;
    this.begin("uninstall", modelId);
    let answer: ModelUninstall;
    try {
      answer = await ctx.bridge.invoke("uninstall_managed_model", { modelId });
    } catch (error) {
      this.end("uninstall", modelId);
      ctx.toast(`Model not uninstalled: ${errorText(error)}`, true);
      return;
    }
    this.busy.delete(maintenanceKey("uninstall", modelId));
    ctx.composer.state.selection.delete(modelId);
    ctx.composer.list.persistSelection();
    ctx.composer.lora.dropChoice(modelId);
    ctx.composer.lora.reset([modelId]);
    ctx.updateBatchSummary();
    await this.deps.refreshModels();
    ctx.toast(warning(answer) || answer.cleanupWarning || `${name} was moved to the Recycle Bin`);
  }

  private begin(action: MaintenanceAction, modelId: string): void {
    this.busy.add(maintenanceKey(action, modelId));
    this.show(action, modelId);
  }

  private end(action: MaintenanceAction, modelId: string): void {
    this.busy.delete(maintenanceKey(action, modelId));
    this.show(action, modelId);
  }

  /** The button as the list holds it now (the list may have been drawn again meanwhile). */
  private show(action: MaintenanceAction, modelId: string): void {
    const list = this.deps.list();
    const control = list ? byFocusKey(list, maintenanceKey(action, modelId)) : null;
    if (!(control instanceof HTMLButtonElement)) return;
    const busy = this.busyLabel(action, modelId);
    control.disabled = busy !== undefined;
    control.textContent = busy ?? maintenanceLabel(action);
  }
}

function warning(answer: { readonly maintenanceWarning?: string }): string {
  return answer.maintenanceWarning ?? "";
}
