// The runtime inventory: read as a runtime operation ("Refresh" with a toast; quietly on opening
// and after every change), kept only from a current successful answer, and read again 750 ms
// after a busy answer while start-up still verifies the runtime catalog.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { EMPTY_INVENTORY, inventoryOf, type Inventory } from "./inventory";
import type { InventoryView } from "./inventory-view";
import { isBusyAnswer, type OperationRunner } from "./operation";
import type { ErrorBanner } from "./error-banner";

export const INVENTORY_RETRY_MS = 750;
export const STARTUP_VERIFYING = "Startup is verifying the signed runtime catalog. Inventory will refresh automatically.";
export const STORE_NEEDS_SETTLING =
  "A runtime change did not finish (for example an uninstall that was cancelled or cut short), or an installed runtime no longer verifies. Clean Unused Files first finishes or undoes an unfinished change, and otherwise names what fails; then choose Refresh.";

// The broker refuses to list a writable store that holds an unfinished change or a runtime that
// does not verify; until a change to the store settles it, every list fails the same way.
const UNSETTLED_STORE = /optional runtime catalog (is incomplete|contains unresolved issues)/i;

/** Why the inventory is unavailable, with what to do when the user can do something about it. */
export function inventoryFailure(reason: string): string {
  return UNSETTLED_STORE.test(reason) ? `${reason}. ${STORE_NEEDS_SETTLING}` : reason;
}
const REFRESH = "Refresh";

export interface RefreshDeps {
  bridge: Bridge;
  runner: OperationRunner;
  banner: ErrorBanner;
  view: InventoryView;
  doc: Document;
  toast(text: string, error?: boolean): void;
  isOpen(): boolean;
}

export class InventoryRefresh {
  private inventory: Inventory = EMPTY_INVENTORY;
  private loaded = false;
  private readonly token = new GenerationToken();
  private retryTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: RefreshDeps) {}

  /** The last inventory a refresh brought (empty before the first). */
  current(): Inventory {
    return this.inventory;
  }

  /** Draws the last inventory, or nothing when none has come yet. */
  draw(): void {
    if (this.loaded) this.deps.view.draw(this.inventory);
    else this.deps.view.clear();
  }

  clearRetry(): void {
    clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  async run(withToast = false): Promise<void> {
    const { bridge, runner, view } = this.deps;
    if (!bridge.available || runner.active()) return;
    const token = this.token.begin();
    this.setButton(true, "Refreshing…");
    try {
      const answer = await runner.run("get_runtimes", {}, "Verifying installed runtime receipts and registry state");
      if (!this.token.isCurrent(token)) return;
      this.inventory = inventoryOf(answer);
      this.loaded = true;
      this.clearRetry();
      view.draw(this.inventory);
      if (withToast) this.deps.toast("Runtime inventory verified");
    } catch (error) {
      if (!this.token.isCurrent(token)) return;
      if (isBusyAnswer(error)) {
        this.deps.banner.dismiss();
        view.message(STARTUP_VERIFYING);
        this.scheduleRetry();
      } else {
        view.message(`Runtime inventory unavailable: ${inventoryFailure(errorText(error))}`);
        this.deps.toast(`Runtimes not refreshed: ${errorText(error)}`, true);
      }
    } finally {
      if (this.token.isCurrent(token)) this.setButton(false, REFRESH);
    }
  }

  private scheduleRetry(): void {
    this.clearRetry();
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      if (this.deps.isOpen() && !this.deps.runner.active()) void this.run(false);
    }, INVENTORY_RETRY_MS);
  }

  private setButton(disabled: boolean, label: string): void {
    const control = this.deps.doc.getElementById("refreshRuntimes");
    if (!(control instanceof HTMLButtonElement)) return;
    control.disabled = disabled;
    control.textContent = label;
  }
}
