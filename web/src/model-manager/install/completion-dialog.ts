// The dialog that ends a model install: what was installed, whether it can be used now, and one
// primary button that leads to it (or to what it still needs).
import { setText } from "../../create/dom";
import { scrollIntoViewGently } from "../../frame/scroll";
import type { ModelInstallResult } from "../../generated/commands";
import type { AssistantList } from "../../models/assistant";
import type { ManagerContext } from "../context";
import { completion, joinsBatch, type Completion } from "./completion";

export interface CompletionDeps {
  ctx: ManagerContext;
  doc: Document;
  /** The `assistant` member of the last style-engines answer. */
  assistantList(): AssistantList;
  /** Closes the Model Manager (and this dialog with it). */
  closeManager(): void;
  openRuntimeManager(): void;
  /** Stores the shared assistant choice; false when it could not be stored. */
  storeAssistant(modelId: string, assistantList: AssistantList): boolean;
  openPromptAssistant(): void;
  openStyleStudioTagger(): void;
  openImageTool(modelId: string): void;
  showCreateView(): void;
  /** The Model Manager on a tab, filtered to a text, with the search focused. */
  showInManager(kind: "image" | "tool", search: string): void;
}

export const ASSISTANT_NOT_SAVED = "The assistant selection could not be saved";
export const VIDEO_UNAVAILABLE = "Video workflows are unavailable in this hardware release";

export class CompletionDialog {
  private pending: Completion | null = null;

  constructor(private readonly deps: CompletionDeps) {}

  private element(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  wire(): void {
    this.element("modelInstallPrimary")?.addEventListener("click", () => this.primary());
    this.element("modelInstallDone")?.addEventListener("click", () => this.deps.closeManager());
  }

  show(result: ModelInstallResult): void {
    const { ctx } = this.deps;
    const done = completion(result, ctx.models(), this.deps.assistantList());
    this.pending = done;
    if (joinsBatch(done)) ctx.composer.list.selectForCreate(done.packageId);
    setText("modelInstallCompleteTitle", done.title);
    setText("modelInstallCompleteName", done.name);
    setText("modelInstallCompleteText", done.summary);
    setText("modelInstallCompleteDetail", done.detail);
    setText("modelInstallPrimary", done.primary);
    // The modal focus manager gives the shown dialog's autofocus element, the primary button, the focus.
    const dialog = this.element("modelInstallComplete");
    if (dialog) dialog.hidden = false;
  }

  hide(): void {
    this.pending = null;
    const dialog = this.element("modelInstallComplete");
    if (dialog) dialog.hidden = true;
  }

  private primary(): void {
    const done = this.pending;
    if (!done) return;
    const { deps } = this;
    switch (done.route) {
      case "runtimes":
        deps.closeManager();
        deps.openRuntimeManager();
        return;
      case "assistant": {
        deps.closeManager();
        if (!deps.storeAssistant(done.packageId, deps.assistantList())) {
          deps.ctx.toast(ASSISTANT_NOT_SAVED, true);
          return;
        }
        deps.openPromptAssistant();
        return;
      }
      case "tagger":
        deps.closeManager();
        deps.openStyleStudioTagger();
        return;
      case "video":
        deps.closeManager();
        deps.ctx.toast(VIDEO_UNAVAILABLE);
        return;
      case "tool":
        deps.closeManager();
        deps.openImageTool(done.packageId);
        return;
      case "create":
        deps.closeManager();
        this.offerToCreate(done.packageId);
        return;
      case "details":
        this.hide();
        deps.showInManager(done.kind === "utility" || done.kind === "control" ? "tool" : "image", done.searchName);
        return;
    }
  }

  private offerToCreate(modelId: string): void {
    const { doc } = this.deps;
    this.deps.ctx.composer.list.selectForCreate(modelId);
    this.deps.showCreateView();
    requestAnimationFrame(() => {
      const card = doc.querySelector<HTMLElement>(`#modelList .model-card[data-model="${CSS.escape(modelId)}"]`);
      if (!card) return;
      scrollIntoViewGently(card, "center");
      card.querySelector<HTMLInputElement>("input.model-check")?.focus();
    });
  }
}
