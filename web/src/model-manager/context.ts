// What the Model Manager's pieces share: the frame's bridge, toast and confirmation, the model
// list the page holds, the Create composer, and the redraws that follow a changed model list.
import type { Composer } from "../create";
import type { Bridge } from "../frame/bridge";
import type { ModelList } from "../models/definition";

export interface ManagerContext {
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  models(): ModelList;
  setModels(models: ModelList): void;
  composer: Pick<Composer, "state" | "list" | "lora">;
  /** The Image Tools menu is drawn again from the model list. */
  redrawToolsMenu(): void;
  /** The Review list and the Archive are drawn again (names and hidden models changed). */
  redrawReviewAndArchive(): void;
  /** The Create batch summary follows the selection. */
  updateBatchSummary(): void;
  /** The Model Manager's own list and counters. */
  redrawManager(): void;
}

/** The batch keeps only models that still exist and are not hidden; the selection is stored. */
export function keepSelectionValid(ctx: ManagerContext): void {
  const models = ctx.models();
  const { selection } = ctx.composer.state;
  for (const id of [...selection]) {
    if (!Object.hasOwn(models, id) || models[id]!.hidden === true) selection.delete(id);
  }
  ctx.composer.list.persistSelection();
  ctx.updateBatchSummary();
}
