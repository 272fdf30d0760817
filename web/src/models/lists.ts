// Which models each list offers and in which order.
import { isBatchKind, type ModelDefinition, type ModelEntry, type ModelList } from "./definition";
import { modelDisplayName } from "./names";

function entries(models: ModelList): ModelEntry[] {
  return Object.entries(models).map(([id, definition]) => ({ id, definition }));
}

function byDisplayName(a: ModelEntry, b: ModelEntry): number {
  return modelDisplayName(a.id, a.definition).localeCompare(modelDisplayName(b.id, b.definition));
}

const takesPrompt = (definition: ModelDefinition) => definition.requiresPrompt;

/** The models Create offers: available, prompt-taking image models not hidden; favourites first. */
export function promptModels(models: ModelList): ModelEntry[] {
  return entries(models)
    .filter(({ definition: d }) => d.available && takesPrompt(d) && isBatchKind(d) && !d.hidden)
    .sort((a, b) => Number(b.definition.favorite) - Number(a.definition.favorite) || byDisplayName(a, b));
}

export type ManagerKind = "image" | "tool";

/** The Model Manager's lists: installed or package-managed models of one kind, filtered. */
export function managerModels(models: ModelList, kind: ManagerKind, query = ""): ModelEntry[] {
  const needle = query.trim().toLowerCase();
  return entries(models)
    .filter(({ definition: d }) => {
      if (!d.available && !d.packageManaged) return false;
      if (kind === "tool") return d.kind === "utility" || d.kind === "control";
      return takesPrompt(d) && isBatchKind(d);
    })
    .filter(({ id, definition: d }) => {
      if (!needle) return true;
      const haystack = [id, d.displayName, d.shortName, d.name, d.categoryLabel, d.engine].join(" ");
      return haystack.toLowerCase().includes(needle);
    })
    .sort(byDisplayName);
}

/** The Utilities tools: utility models not hidden. */
export function utilityModels(models: ModelList): ModelEntry[] {
  return entries(models)
    .filter(({ definition: d }) => d.kind === "utility" && !d.hidden)
    .sort(byDisplayName);
}

/** A stable sort by position in the saved order; ids it does not name keep their order, last. */
export function savedOrderSort<T extends { id: string }>(items: readonly T[], savedOrder: readonly string[] | undefined): T[] {
  if (!savedOrder || savedOrder.length === 0) return [...items];
  const position = new Map<string, number>();
  savedOrder.forEach((id, index) => {
    if (!position.has(id)) position.set(id, index);
  });
  const rank = (item: T) => position.get(item.id) ?? Infinity;
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => rank(a.item) - rank(b.item) || a.index - b.index)
    .map(({ item }) => item);
}

/** Moves `moved` just before `target` (or just after it); the list is de-duplicated first. */
export function reorderMove(ids: readonly string[], moved: string, target: string, after = false): string[] {
  const list = [...new Set(ids)];
  if (moved === target || !list.includes(moved) || !list.includes(target)) return list;
  const without = list.filter((id) => id !== moved);
  const at = without.indexOf(target) + (after ? 1 : 0);
  without.splice(at, 0, moved);
  return without;
}
