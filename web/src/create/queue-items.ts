// Which queue items the queue shows, and how each is named.
import { definitionOf, fieldsOf, isRecord, text, type ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { numberOf, queueItemsOf, statusOf, type Entry } from "./status-doc";

export interface QueueEntry {
  item: Entry;
  /** The item's position in the engine's queue; -1 for an item the page made up. */
  index: number;
}

export const FINISHED_ITEM = new Set(["complete", "failed", "cancelled"]);

/**
 * The items shown: every batch that still has an unfinished item, in queue order. Without any
 * item, a running document shows its model as one running item and a failed one its failed
 * model.
 */
export function visibleItems(doc: unknown): QueueEntry[] {
  const items = queueItemsOf(doc);
  if (items.length === 0) {
    if (!isRecord(doc)) return [];
    const status = statusOf(doc);
    if (status === "running" && text(doc.model)) {
      const item = { model: text(doc.model), status: "running", completed: numberOf(doc.batchCompleted) ?? 0, total: numberOf(doc.batchCount) ?? 1 };
      return [{ item, index: -1 }];
    }
    if (status === "failed" && text(doc.failedModel)) {
      return [{ item: { model: text(doc.failedModel), status: "failed", error: text(doc.error) || "The run failed" }, index: -1 }];
    }
    return [];
  }
  const batchOf = (item: Entry) => numberOf(item.batchNumber) ?? 1;
  const finished = new Map<number, boolean>();
  for (const item of items) finished.set(batchOf(item), (finished.get(batchOf(item)) ?? true) && item.status === "complete");
  return items.map((item, index) => ({ item, index })).filter(({ item }) => !finished.get(batchOf(item)));
}

/** The item's steps, else its model's default, else 0. */
export function stepsFor(item: Entry, models: ModelList): number {
  const own = numberOf(item.steps);
  if (own !== undefined) return own;
  return numberOf(fieldsOf(definitionOf(models, text(item.model))).steps?.default) ?? 0;
}

export function displayNameOf(item: Entry, models: ModelList): string {
  return displayNameById(models, text(item.model), text(item.name));
}

/** The name tooltips and button titles use: the definition's name, the item's, the model id. */
export function tooltipNameOf(item: Entry, models: ModelList): string {
  return text(definitionOf(models, text(item.model)).name) || text(item.name) || text(item.model);
}

export function tileTitle(item: Entry, models: ModelList): string {
  const runCount = numberOf(item.runCount) ?? 0;
  const batch = numberOf(item.batchNumber) ?? 0;
  let title = displayNameOf(item, models);
  if (runCount > 1) title += ` · Run ${String(item.runNumber ?? "")}/${runCount}`;
  if (batch > 1) title += ` · Batch ${batch}`;
  return title;
}

/** The number of distinct batches among the shown items. */
export function batchCount(entries: readonly QueueEntry[]): number {
  return new Set(entries.map(({ item }) => numberOf(item.batchNumber) ?? 1)).size;
}
