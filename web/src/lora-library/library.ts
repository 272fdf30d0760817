// The LoRA library as the page last read it: the rows of `get_managed_loras` (installed LoRAs and
// recovery rows, in the native order), or nothing yet, and the error of the last failed load.
// One load runs at a time: a plain refresh joins it; a forced refresh, asked for after a change,
// waits for it and then reads the library anew so that the change is seen.
import { errorText } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { SingleFlight } from "../frame/single-flight";
import type { LoraContext } from "./context";
import { LIBRARY_ERROR_LEAD, type LibraryRow } from "./rows-text";

export class LoraLibrary {
  private loaded: LibraryRow[] | null = null;
  private error = "";
  private readonly loads = new GenerationToken();
  private readonly flight = new SingleFlight<void>();

  constructor(private readonly ctx: LoraContext) {}

  /** The rows, or null before the first load answered. */
  rows(): readonly LibraryRow[] | null {
    return this.loaded;
  }

  /** The text of the last failed load ("LoRAs unavailable: …"), "" when none. */
  errorText(): string {
    return this.error;
  }

  /** The number of rows, recovery rows included; null until the library has loaded. */
  count(): number | null {
    return this.loaded?.length ?? null;
  }

  refresh(force = false): Promise<void> {
    if (!this.ctx.bridge.available) return Promise.resolve();
    if (!force || !this.flight.active()) return this.flight.run(() => this.load());
    return this.flight.run(() => this.load()).then(() => this.flight.run(() => this.load()));
  }

  private async load(): Promise<void> {
    const { ctx } = this;
    const token = this.loads.begin();
    this.error = "";
    // The previous rows stay until the answer; only a shown error goes at once.
    if (this.showsTab()) ctx.manager.render();
    try {
      const answer = await ctx.bridge.invoke("get_managed_loras");
      if (!this.loads.isCurrent(token)) return;
      this.loaded = [...answer.loras];
    } catch (error) {
      if (!this.loads.isCurrent(token)) return;
      this.error = LIBRARY_ERROR_LEAD + errorText(error);
      ctx.toast(`LoRAs not refreshed: ${errorText(error)}`, true);
    }
    // Whatever the tab, so that the LoRAs counter follows.
    if (ctx.manager.isOpen()) ctx.manager.render();
  }

  private showsTab(): boolean {
    return this.ctx.manager.isOpen() && this.ctx.manager.kind() === "lora";
  }
}
