// The dialog that ends a LoRA install: what was installed, and "Use Installed LoRA", which leads
// to its model's LoRA chooser on the Create screen, or to the LoRA in the library when that model
// cannot be chosen now.
import { setText } from "../create/dom";
import { scrollIntoViewGently } from "../frame/scroll";
import type { LoraInstallResult } from "../generated/commands";
import { loraLabel } from "../models/lora-label";
import { packageNote } from "../model-manager/install/completion";
import type { LoraContext } from "./context";
import { compatibleModelIds } from "./review";

export interface LoraCompletion {
  shown: string;
  /** The first compatible model, "" when none. */
  modelId: string;
  summary: string;
  detail: string;
}

/** What the dialog says for an install result; `alias` names the installation as the user does. */
export function loraCompletion(result: LoraInstallResult, alias: (installationId: string) => string): LoraCompletion {
  const shown = alias(result.installationId) || loraLabel({ displayName: result.name, name: result.name, loraId: result.loraId, packageFileName: result.packageFileName });
  const warning = result.maintenanceWarning;
  return {
    shown,
    modelId: compatibleModelIds(result)[0] ?? "",
    summary: `${shown} is installed beneath its compatible image model.`,
    detail: `${result.files} signed payload files passed validation. ${packageNote(result)}${warning ? ` ${warning}` : ""}`,
  };
}

export interface CompletionDeps {
  ctx: LoraContext;
  doc: Document;
  showCreateView(): void;
}

export class LoraCompletionDialog {
  private pending: LoraCompletion | null = null;

  constructor(private readonly deps: CompletionDeps) {}

  private element(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  wire(): void {
    this.element("loraInstallUse")?.addEventListener("click", () => this.use());
    this.element("loraInstallDone")?.addEventListener("click", () => this.deps.ctx.manager.close());
  }

  show(result: LoraInstallResult): void {
    const done = loraCompletion(result, (id) => this.deps.ctx.composer.aliases.get(id));
    this.pending = done;
    setText("loraInstallCompleteText", done.summary);
    setText("loraInstallCompleteDetail", done.detail);
    // The modal focus manager gives "Use Installed LoRA", the dialog's autofocus element, the focus.
    const dialog = this.element("loraInstallComplete");
    if (dialog) dialog.hidden = false;
  }

  hide(): void {
    this.pending = null;
    const dialog = this.element("loraInstallComplete");
    if (dialog) dialog.hidden = true;
  }

  private use(): void {
    const done = this.pending;
    if (!done) return;
    const { ctx, doc } = this.deps;
    // The Create list takes the model only when it can be chosen there (available, shown, an image model).
    if (done.modelId && ctx.composer.list.selectForCreate(done.modelId, true)) {
      ctx.manager.close();
      this.deps.showCreateView();
      requestAnimationFrame(() => {
        const card = doc.querySelector<HTMLElement>(`#modelList .model-card[data-model="${CSS.escape(done.modelId)}"]`);
        const group = card?.querySelector<HTMLElement>(".lora-group");
        if (!group) return;
        scrollIntoViewGently(group, "center");
        group.querySelector<HTMLElement>(".lora-summary")?.focus();
      });
      return;
    }
    this.hide();
    ctx.manager.show("lora", done.shown);
  }
}
