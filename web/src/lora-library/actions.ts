// Verify and uninstall of an installed LoRA, and the alias a user gives it. A button shows its
// action in flight until it ends, also across redraws of the tab; an installation is never
// uninstalled twice at once.
import { byFocusKey } from "../create/dom";
import { installationOf, shownName, triggersOf } from "../create/lora-records";
import { errorText } from "../frame/bridge";
import type { LoraUninstallResult } from "../generated/commands";
import type { LoraContext } from "./context";
import { labelButton, rowActionKey, type RowAction } from "./rows";
import type { LibraryRow } from "./rows-text";

const BUSY: Record<RowAction, string> = { verify: "Verifying…", uninstall: "Uninstalling…" };

export interface ActionDeps {
  /** The list the buttons are in. */
  list(): HTMLElement | null;
  /** A forced library refresh. */
  refreshLibrary(): Promise<void>;
}

export function uninstallQuestion(shown: string, retry: boolean): string {
  const question = retry ? `Retry uninstall for ${shown}?` : `Uninstall ${shown}?`;
  return `${question} Its managed files will be permanently deleted and cannot be restored from the Recycle Bin. Generated images remain in Archive.`;
}

function warning(answer: { readonly maintenanceWarning?: string }): string {
  return answer.maintenanceWarning ?? "";
}

export class LibraryActions {
  private readonly busy = new Set<string>();

  constructor(
    private readonly ctx: LoraContext,
    private readonly deps: ActionDeps,
  ) {}

  busyLabel(action: RowAction, installationId: string): string | undefined {
    return this.busy.has(`${action}:${installationId}`) ? BUSY[action] : undefined;
  }

  shown(row: LibraryRow): string {
    return shownName(row, (id) => this.ctx.composer.aliases.get(id));
  }

  /** Sets or (empty text) removes an alias; every chooser and the Model Manager follow. */
  saveAlias(installationId: string, value: string): void {
    if (!this.ctx.composer.aliases.set(installationId, value)) return;
    this.ctx.composer.redrawAllChoosers();
    this.ctx.manager.render();
  }

  async verify(row: LibraryRow): Promise<void> {
    const { ctx } = this;
    const installationId = installationOf(row);
    if (!ctx.bridge.available || !installationId || this.busyLabel("verify", installationId)) return;
    this.begin("verify", row);
    try {
      const answer = await ctx.bridge.invoke("verify_installed_lora", { installationId });
      ctx.toast(warning(answer) || `${answer.name} ${answer.version} passed full verification`);
      await this.deps.refreshLibrary();
    } catch (error) {
      ctx.toast(`LoRA verification failed: ${errorText(error)}`, true);
    } finally {
      this.end("verify", row);
    }
  }

  async uninstall(row: LibraryRow): Promise<void> {
    const { ctx } = this;
    const installationId = installationOf(row);
    if (!ctx.bridge.available || !installationId || this.busyLabel("uninstall", installationId)) return;
    const shown = this.shown(row);
    if (!ctx.confirm(uninstallQuestion(shown, row.recoveryAction === "retry-uninstall"))) return;
    this.begin("uninstall", row);
    let answer: LoraUninstallResult;
    try {
      answer = await ctx.bridge.invoke("uninstall_managed_lora", { installationId });
    } catch (error) {
      ctx.toast(`LoRA not uninstalled: ${errorText(error)}`, true);
      this.end("uninstall", row);
      return;
    }
    try {
      const { lora, list } = ctx.composer;
      lora.reset();
      lora.dropInstallation(installationId, triggersOf(row));
      await lora.loadChosen();
      await this.deps.refreshLibrary();
      list.render();
      ctx.toast(warning(answer) || `${shown} was permanently uninstalled`);
    } finally {
      this.end("uninstall", row);
    }
  }

  private begin(action: RowAction, row: LibraryRow): void {
    this.busy.add(`${action}:${installationOf(row)}`);
    this.show(action, row);
  }

  private end(action: RowAction, row: LibraryRow): void {
    this.busy.delete(`${action}:${installationOf(row)}`);
    this.show(action, row);
    if (action === "uninstall" && this.ctx.manager.isOpen() && this.ctx.manager.kind() === "lora") this.ctx.manager.render();
  }

  /** The button as the tab holds it now (the tab may have been drawn again meanwhile). */
  private show(action: RowAction, row: LibraryRow): void {
    const list = this.deps.list();
    const control = list ? byFocusKey(list, rowActionKey(action, installationOf(row))) : null;
    if (!(control instanceof HTMLButtonElement)) return;
    const busy = this.busyLabel(action, installationOf(row));
    const idle = action === "verify" ? "Verify" : row.recoveryAction === "retry-uninstall" ? "Retry Uninstall" : "Uninstall";
    labelButton(control, busy ?? idle, this.shown(row));
    control.disabled = busy !== undefined;
  }
}
