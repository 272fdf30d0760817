// What the LoRA library's pieces share: the frame's bridge, toast and confirmation, the model list
// the page holds, the Create composer (LoRA choices, aliases, the model list view) and the Model
// Manager the LoRAs tab lives in.
import type { Composer } from "../create";
import type { Bridge } from "../frame/bridge";
import type { TabKind } from "../model-manager/row-text";
import type { ModelList } from "../models/definition";

/** The Model Manager as the LoRAs tab sees it. */
export interface ManagerView {
  isOpen(): boolean;
  kind(): TabKind;
  /** Draws the current tab and the counters again. */
  render(): void;
  /** Closes the Model Manager unless work in it must finish first; false when it stays open. */
  close(): boolean;
  /** The Model Manager on a tab, filtered to a text, with the search focused. */
  show(kind: TabKind, search: string): void;
}

export interface LoraContext {
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  models(): ModelList;
  composer: Pick<Composer, "lora" | "list" | "aliases" | "redrawAllChoosers">;
  manager: ManagerView;
}
