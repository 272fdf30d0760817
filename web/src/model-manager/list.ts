// The Images and Tools lists of the Model Manager: the installed models of the tab, filtered,
// grouped by model family in the Create list's family order, each family and row collapsible.
// What is open without a filter is remembered across starts; a filter opens every match.
import { byFocusKey, button, el, focusedKey } from "../create/dom";
import { STORAGE_KEYS } from "../frame/storage-keys";
import type { ModelEntry, ModelList } from "../models/definition";
import { familyOf, type Family } from "../models/families";
import { managerModels } from "../models/lists";
import { readExpanded, writeExpanded, type ExpandedKey } from "./expanded";
import { DESKTOP_ONLY_MANAGEMENT, emptyListText, modelCountText } from "./row-text";
import { modelRow, type RowActions } from "./rows";

export interface ManagerListDeps extends RowActions {
  bridgeAvailable: boolean;
  models(): ModelList;
  /** The Create list's order of the families of these models. */
  familyOrder(entries: readonly ModelEntry[]): string[];
}

export class ManagerList {
  private families: Set<string> | null = null;
  private rows: Set<string> | null = null;

  constructor(private readonly deps: ManagerListDeps) {}

  /** The unfiltered size of a tab's list, for its counter. */
  count(kind: "image" | "tool"): number {
    return managerModels(this.deps.models(), kind).length;
  }

  render(list: HTMLElement, kind: "image" | "tool", query: string): void {
    const focusKey = focusedKey(list);
    const filtering = query.trim() !== "";
    const entries = managerModels(this.deps.models(), kind, query);
    if (entries.length === 0) {
      const message = this.deps.bridgeAvailable ? emptyListText(kind, filtering) : DESKTOP_ONLY_MANAGEMENT;
      list.replaceChildren(el("p", { className: "manager-message", text: message }));
      return;
    }
    const byFamily = new Map<string, { family: Family; entries: ModelEntry[] }>();
    for (const entry of entries) {
      const family = familyOf(entry.id, entry.definition);
      const group = byFamily.get(family.key) ?? { family, entries: [] };
      group.entries.push(entry);
      byFamily.set(family.key, group);
    }
    const groups = this.deps.familyOrder(entries).map((key) => byFamily.get(key)!);
    list.replaceChildren(...groups.map(({ family, entries: members }) => this.familyGroup(family, members, filtering)));
    if (focusKey) byFocusKey(list, focusKey)?.focus();
  }

  private expanded(key: ExpandedKey): Set<string> {
    if (key === STORAGE_KEYS.modelManagerExpandedFamilies) return (this.families ??= readExpanded(key));
    return (this.rows ??= readExpanded(key));
  }

  /** Opening or closing something while no filter is active is remembered. */
  private remember(key: ExpandedKey, value: string, open: boolean, filtering: boolean): void {
    if (filtering) return;
    const set = this.expanded(key);
    if (open) set.add(value);
    else set.delete(value);
    writeExpanded(key, set);
  }

  private familyGroup(family: Family, entries: readonly ModelEntry[], filtering: boolean): HTMLElement {
    const familyKey = STORAGE_KEYS.modelManagerExpandedFamilies;
    const rowKey = STORAGE_KEYS.modelManagerExpandedModels;
    const open = filtering || this.expanded(familyKey).has(family.key);
    const rows = el(
      "div",
      { className: "manager-family-rows" },
      ...entries.map((entry) =>
        modelRow(entry, filtering || this.expanded(rowKey).has(entry.id), (_row, next) => this.remember(rowKey, entry.id, next, filtering), this.deps),
      ),
    );
    rows.hidden = !open;
    const group = el("section", { className: `manager-family${open ? " open" : ""}`, attrs: { "data-family": family.key } });
    const header = button("", { className: "manager-family-header", attrs: { "aria-expanded": String(open), "data-focus-key": `family:${family.key}` } }, () => {
      const next = header.getAttribute("aria-expanded") !== "true";
      header.setAttribute("aria-expanded", String(next));
      group.classList.toggle("open", next);
      rows.hidden = !next;
      this.remember(familyKey, family.key, next, filtering);
    });
    header.append(
      el("strong", { text: family.label }),
      el("small", { text: modelCountText(entries.length, entries.filter((entry) => entry.definition.hidden).length) }),
      el("span", { className: "chevron", text: "⌄", attrs: { "aria-hidden": "true" } }),
    );
    group.append(header, rows);
    return group;
  }
}
