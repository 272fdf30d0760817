// Which queue items the queue shows, and how each is named.
import type { QueueItem } from "../generated/commands";
import { definitionOf, type ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { BLANK_QUEUE_ITEM, queueItemsOf, type StatusDocument } from "./status-doc";

/** An item the queue shows: the engine's own, or one the page makes up, which has no seed. */
export type ShownItem = Omit<QueueItem, "seed"> & { seed?: number };

export interface QueueEntry {
  item: ShownItem;
  /** The item's position in the engine's queue; -1 for an item the page made up. */
  index: number;
}

export const FINISHED_ITEM = new Set(["complete", "failed", "cancelled"]);

/** The steps a model's settings start from; 0 when it has no such field. */
function defaultSteps(models: ModelList, model: string): number {
  const value = definitionOf(models, model).fields.steps?.default;
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/**
 * The items shown: every batch that still has an unfinished item, in queue order. Without any
 * item, a running document shows its model as one running item and a failed one its failed
 * model; such an item takes its model's default steps.
 */
export function visibleItems(doc: StatusDocument, models: ModelList): QueueEntry[] {
  const items = queueItemsOf(doc);
  if (items.length === 0) {
    if (!doc) return [];
    const madeUp = (model: string, fields: Partial<QueueItem>): QueueEntry[] => {
      const { seed: _none, ...blank } = BLANK_QUEUE_ITEM;
      return [{ item: { ...blank, model, batchNumber: 1, steps: defaultSteps(models, model), ...fields }, index: -1 }];
    };
    if (doc.status === "running" && doc.model) return madeUp(doc.model, { status: "running", completed: doc.batchCompleted, total: doc.batchCount });
    if (doc.status === "failed" && doc.failedModel) return madeUp(doc.failedModel, { status: "failed", error: doc.error || "The run failed" });
    return [];
  }
  const finished = new Map<number, boolean>();
  for (const item of items) finished.set(item.batchNumber, (finished.get(item.batchNumber) ?? true) && item.status === "complete");
  return items.map((item, index) => ({ item, index })).filter(({ item }) => !finished.get(item.batchNumber));
}

export function displayNameOf(item: ShownItem, models: ModelList): string {
  return displayNameById(models, item.model, item.name);
}

/** The name tooltips and button titles use: the definition's name, the item's, the model id. */
export function tooltipNameOf(item: ShownItem, models: ModelList): string {
  return definitionOf(models, item.model).name || item.name || item.model;
}

export function tileTitle(item: ShownItem, models: ModelList): string {
  let title = displayNameOf(item, models);
  if (item.runCount > 1) title += ` · Run ${item.runNumber}/${item.runCount}`;
  if (item.batchNumber > 1) title += ` · Batch ${item.batchNumber}`;
  return title;
}

/** The number of distinct batches among the shown items. */
export function batchCount(entries: readonly QueueEntry[]): number {
  return new Set(entries.map(({ item }) => item.batchNumber)).size;
}
