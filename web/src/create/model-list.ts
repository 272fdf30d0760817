// The Models section of the composer: the ready image models grouped in collapsible families,
// the batch selection, the filter, and reordering of families and of the models inside a
// family by dragging or with Alt and the arrow keys.
import type { ModelEntry, ModelList } from "../models/definition";
import { defaultFamilyOrder, familyOf, type Family } from "../models/families";
import { promptModels, reorderMove, savedOrderSort } from "../models/lists";
import { artTint, initials, modelDisplayName, originalModelName, tokenLimit } from "../models/names";
import { button, byFocusKey, el, focusedKey, setText } from "./dom";
import type { LoraChooser } from "./lora-chooser";
import {
  forgetStoredCollapsedFamilies,
  readFamilyOrder,
  readFamilySequence,
  readSelection,
  writeOrders,
  writeSelection,
  type FamilyOrder,
} from "./model-store";

/** Models chosen when nothing was ever stored, when present. */
export const DEFAULT_MODELS = ["wai-v17", "hidream-i1-fast"];

export interface ModelListState {
  selection: Set<string>;
  selectionRestored: boolean;
  familyOrder: FamilyOrder;
  familySequence: string[];
  /** Built on the first render: every family starts collapsed. */
  collapsed: Set<string> | null;
}

export interface ModelListDeps {
  models(): ModelList;
  state: ModelListState;
  chooser(modelId: string): LoraChooser;
  /** The model left the batch: drop its LoRA choice and its trigger words. */
  dropLoraChoice(modelId: string): void;
  /** Unselect All: every LoRA choice goes. */
  dropAllLoraChoices(): void;
  openLoraChooser(modelId: string): void;
  openAdvanced(modelId: string): void;
  updateBatchSummary(): void;
  toast(text: string): void;
}

interface FamilyView {
  family: Family;
  /** Every ready model of the family, in the stored order. */
  all: ModelEntry[];
  /** The models drawn (those matching the filter), in the stored order. */
  drawn: ModelEntry[];
}

type Drag = { kind: "model"; id: string; family: string } | { kind: "family"; key: string };

const EXPAND_ALL = "Expand All Model Families ⌄";
const COLLAPSE_ALL = "Collapse All Model Families ⌃";

/** The label a card shows: the display name, with the package name as the last fallback. */
export function cardLabel(entry: ModelEntry): string {
  return modelDisplayName(entry.id, entry.definition, originalModelName(entry.id, entry.definition));
}

export class ModelListView {
  private drawnFamilies: FamilyView[] = [];
  private drag: Drag | null = null;

  constructor(
    private readonly doc: Document,
    private readonly deps: ModelListDeps,
  ) {}

  private get list(): HTMLElement | null {
    return this.doc.getElementById("modelList");
  }

  private get filter(): HTMLInputElement | null {
    const filter = this.doc.getElementById("modelFilter");
    return filter instanceof HTMLInputElement ? filter : null;
  }

  wire(): void {
    this.filter?.addEventListener("input", () => this.render());
    this.doc.getElementById("modelFamilyToggle")?.addEventListener("click", () => this.toggleAllFamilies());
    this.doc.getElementById("unselectAllModels")?.addEventListener("click", () => this.unselectAll());
  }

  readyModels(): ModelEntry[] {
    return promptModels(this.deps.models());
  }

  /** Every ready model in the list's order: families in order, each in its saved order. */
  orderedModels(): ModelEntry[] {
    const ready = this.readyModels();
    if (Object.keys(this.deps.state.familyOrder).length === 0) this.deps.state.familyOrder = readFamilyOrder();
    if (this.deps.state.familySequence.length === 0) this.deps.state.familySequence = readFamilySequence();
    return this.familyViews(ready, ready).flatMap((view) => view.all);
  }

  /** The families of a set of models in the user's order, then the built-in order. */
  familyOrder(entries: readonly ModelEntry[]): string[] {
    // The Model Manager may ask before this list has ever been drawn.
    if (this.deps.state.familySequence.length === 0) this.deps.state.familySequence = readFamilySequence();
    const families = entries.map((entry) => familyOf(entry.id, entry.definition));
    const present = new Set(families.map((family) => family.key));
    const fallback = defaultFamilyOrder(families);
    const stored = this.deps.state.familySequence.filter((key, index, all) => present.has(key) && all.indexOf(key) === index);
    return [...stored, ...fallback.filter((key) => !stored.includes(key))];
  }

  /** Selects a model for the next batch (from the Model Manager and LoRA installs). */
  selectForCreate(modelId: string, openLora = false): boolean {
    const models = this.deps.models();
    const definition = models[modelId];
    if (!definition || !definition.available || definition.hidden) return false;
    if (["video", "utility", "control"].includes(definition.kind)) return false;
    if (this.filter) this.filter.value = "";
    const { state } = this.deps;
    state.selection.add(modelId);
    if (openLora) this.deps.openLoraChooser(modelId);
    writeSelection(state.selection);
    this.ensureCollapsedSet();
    state.collapsed!.delete(familyOf(modelId, definition).key);
    this.render();
    return true;
  }

  render(): void {
    const list = this.list;
    if (!list) return;
    const { state } = this.deps;
    const focusKey = focusedKey(list);
    const ready = this.readyModels();
    const filter = this.filter;
    const toggle = this.doc.getElementById("modelFamilyToggle");

    if (ready.length === 0) {
      this.drawnFamilies = [];
      list.replaceChildren(el("p", { className: "model-list-message", text: "No ready image models are installed." }));
      if (filter) filter.placeholder = "Filter ready image models";
      if (toggle) toggle.hidden = true;
      this.deps.updateBatchSummary();
      return;
    }

    if (!state.selectionRestored) this.restoreSelection(ready);
    if (Object.keys(state.familyOrder).length === 0) state.familyOrder = readFamilyOrder();
    if (state.familySequence.length === 0) state.familySequence = readFamilySequence();
    this.ensureCollapsedSet(ready);

    const query = (filter?.value ?? "").trim().toLowerCase();
    const matches = query ? ready.filter((entry) => this.matches(entry, query)) : ready;
    this.drawnFamilies = this.familyViews(ready, matches);

    const groups = this.drawnFamilies.map((view) => this.familyGroup(view, query !== ""));
    list.replaceChildren(...(groups.length ? groups : [el("p", { className: "model-list-message", text: "No installed models match that filter." })]));

    if (filter) filter.placeholder = `Filter ${ready.length} ready models`;
    setText("modelReadyCount", `${ready.length} Ready`);
    setText("runSummaryDetail", "Per-model settings are available from Advanced");
    if (toggle) {
      toggle.hidden = query !== "" || groups.length === 0;
      const anyCollapsed = this.drawnFamilies.some((view) => state.collapsed!.has(view.family.key));
      toggle.textContent = anyCollapsed ? EXPAND_ALL : COLLAPSE_ALL;
    }
    if (focusKey) byFocusKey(list, focusKey)?.focus();
  }

  private restoreSelection(ready: readonly ModelEntry[]): void {
    const { state } = this.deps;
    const models = this.deps.models();
    const stored = readSelection();
    let selection: string[];
    if (stored === null) {
      selection = DEFAULT_MODELS.filter((id) => Object.hasOwn(models, id));
      if (selection.length === 0) selection = [ready[0]!.id];
    } else {
      selection = stored.filter((id) => Object.hasOwn(models, id) && models[id]!.hidden !== true);
    }
    state.selection.clear();
    for (const id of selection) state.selection.add(id);
    state.selectionRestored = true;
  }

  private ensureCollapsedSet(ready: readonly ModelEntry[] = this.readyModels()): void {
    const { state } = this.deps;
    if (state.collapsed) return;
    state.collapsed = new Set(ready.map((entry) => familyOf(entry.id, entry.definition).key));
    forgetStoredCollapsedFamilies();
  }

  private matches(entry: ModelEntry, query: string): boolean {
    const d = entry.definition;
    const family = familyOf(entry.id, d).label;
    return [entry.id, d.displayName, d.name, d.shortName, d.categoryLabel, family].join(" ").toLowerCase().includes(query);
  }

  private familyViews(ready: readonly ModelEntry[], matches: readonly ModelEntry[]): FamilyView[] {
    const byFamily = new Map<string, { family: Family; all: ModelEntry[] }>();
    for (const entry of ready) {
      const family = familyOf(entry.id, entry.definition);
      const group = byFamily.get(family.key) ?? { family, all: [] };
      group.all.push(entry);
      byFamily.set(family.key, group);
    }
    const matching = new Set(matches.map((entry) => entry.id));
    return this.familyOrder(matches).map((key) => {
      const { family, all } = byFamily.get(key)!;
      const ordered = savedOrderSort(all, this.deps.state.familyOrder[key]);
      return { family, all: ordered, drawn: ordered.filter((entry) => matching.has(entry.id)) };
    });
  }

  private familyGroup(view: FamilyView, filtering: boolean): HTMLElement {
    const { state } = this.deps;
    const { family, all, drawn } = view;
    const expanded = filtering || !state.collapsed!.has(family.key);
    const selected = all.filter((entry) => state.selection.has(entry.id)).length;
    const tint = artTint(drawn[0]?.definition.category);

    const header = button("", {
      className: `family-header${expanded ? " open" : ""}`,
      attrs: { "aria-expanded": String(expanded), "data-focus-key": `family:${family.key}` },
    }, () => this.toggleFamily(family.key));
    header.append(
      el("span", { className: `model-thumb ${tint}-art`, text: initials(family.label), attrs: { "aria-hidden": "true" } }),
      el(
        "span",
        { className: "family-text" },
        el("strong", { text: family.label }),
        el("small", { text: `${all.length} ${all.length === 1 ? "model" : "models"} installed` }),
      ),
      el("span", { className: "family-count" }, el("strong", { text: `${selected} / ${all.length}` }), " selected"),
      el("span", { className: "chevron", text: "⌄", attrs: { "aria-hidden": "true" } }),
    );

    const group = el("section", { className: "model-family", attrs: { "data-family": family.key } });
    const head = el("div", { className: "family-head" });
    if (!filtering) {
      head.append(
        this.handle(group, `Reorder ${family.label}. Press Alt plus Up or Down Arrow.`, "Drag to reorder model families, or press Alt+Up/Down", `handle:family:${family.key}`, (delta) =>
          this.moveFamily(family.key, delta),
        ),
      );
      this.wireFamilyDrop(group, family.key);
    }
    head.append(header);
    group.append(head);
    if (expanded) group.append(el("div", { className: "family-models" }, ...drawn.map((entry) => this.card(entry, family.key))));
    return group;
  }

  private card(entry: ModelEntry, familyKey: string): HTMLElement {
    const { state } = this.deps;
    const { id, definition: d } = entry;
    const label = cardLabel(entry);
    const selected = state.selection.has(id);

    const check = el("input", {
      className: "model-check",
      attrs: { type: "checkbox", "aria-label": `Include ${label} in this batch`, "data-focus-key": `check:${id}`, "data-token-limit": String(tokenLimit(id)) },
    });
    check.checked = selected;
    check.addEventListener("change", () => this.setSelected(id, check.checked));

    const description = d.description || d.engine || "Installed Locally";
    const card = el("article", { className: `model-card${selected ? " selected" : ""}`, attrs: { "data-model": id } });
    const main = el(
      "div",
      { className: "model-card-main" },
      this.handle(card, "Reorder model. Press Alt plus Up or Down Arrow.", "Drag to reorder, or press Alt+Up/Down", `handle:model:${id}`, (delta) =>
        this.moveModel(id, familyKey, delta),
      ),
      check,
      el("span", { className: `model-thumb ${artTint(d.category)}-art`, text: initials(label), attrs: { "aria-hidden": "true" } }),
      el(
        "span",
        { className: "model-text" },
        el("strong", { text: label, attrs: { title: originalModelName(id, d) } }),
        el("small", { text: `${d.npuEnabled ? "NPU" : "CPU"} · ${description}` }),
      ),
      button("Advanced ›", { className: "ghost-button model-advanced", attrs: { "aria-label": `Open advanced settings for ${label}`, "data-focus-key": `advanced:${id}` } }, () =>
        this.deps.openAdvanced(id),
      ),
    );
    card.append(main);
    if (d.loraContract) {
      const chooser = this.deps.chooser(id);
      chooser.redraw();
      card.append(el("div", { className: "model-card-body" }, chooser.element));
    }
    this.wireModelDrop(card, id, familyKey);
    return card;
  }

  /** A drag handle: pressing the pointer makes its item draggable; Alt+arrows move it. */
  private handle(item: HTMLElement, label: string, tooltip: string, focusKey: string, move: (delta: -1 | 1) => void): HTMLElement {
    const handle = el("span", {
      className: "drag-handle",
      text: "⠿",
      attrs: { role: "button", tabindex: "0", title: tooltip, "aria-label": label, "aria-keyshortcuts": "Alt+ArrowUp Alt+ArrowDown", "data-focus-key": focusKey },
    });
    handle.addEventListener("pointerdown", () => (item.draggable = true));
    handle.addEventListener("pointerup", () => (item.draggable = false));
    handle.addEventListener("click", (event) => event.preventDefault());
    handle.addEventListener("keydown", (event) => {
      if (!event.altKey) return;
      const delta = event.key === "ArrowUp" || event.key === "ArrowLeft" ? -1 : event.key === "ArrowDown" || event.key === "ArrowRight" ? 1 : 0;
      if (delta === 0) return;
      event.preventDefault();
      move(delta);
    });
    return handle;
  }

  setSelected(modelId: string, selected: boolean): void {
    const { state } = this.deps;
    if (selected) {
      state.selection.add(modelId);
    } else {
      state.selection.delete(modelId);
      this.deps.dropLoraChoice(modelId);
    }
    writeSelection(state.selection);
    this.deps.updateBatchSummary();
    this.render();
  }

  persistSelection(): void {
    writeSelection(this.deps.state.selection);
  }

  /** A card's check box and selected state follow the selection without a redraw. */
  showSelected(modelId: string): void {
    const card = this.list?.querySelector<HTMLElement>(`.model-card[data-model="${CSS.escape(modelId)}"]`);
    if (!card) return;
    const selected = this.deps.state.selection.has(modelId);
    card.classList.toggle("selected", selected);
    const check = card.querySelector<HTMLInputElement>("input.model-check");
    if (check) check.checked = selected;
  }

  private toggleFamily(key: string): void {
    const collapsed = this.deps.state.collapsed;
    if (!collapsed) return;
    if (collapsed.has(key)) collapsed.delete(key);
    else collapsed.add(key);
    this.render();
    this.list && byFocusKey(this.list, `family:${key}`)?.focus();
  }

  toggleAllFamilies(): void {
    const ready = this.readyModels();
    if (ready.length === 0) {
      this.deps.toast("Model family controls appear when AI Qor Studio is connected");
      return;
    }
    this.ensureCollapsedSet(ready);
    const collapsed = this.deps.state.collapsed!;
    const keys = [...new Set(ready.map((entry) => familyOf(entry.id, entry.definition).key))];
    const noneCollapsed = keys.every((key) => !collapsed.has(key));
    for (const key of keys) {
      if (noneCollapsed) collapsed.add(key);
      else collapsed.delete(key);
    }
    this.render();
  }

  unselectAll(): void {
    const { state } = this.deps;
    this.deps.dropAllLoraChoices();
    state.selection.clear();
    writeSelection(state.selection);
    this.render();
  }

  private announce(message: string): void {
    setText("modelOrderStatus", message);
  }

  private persistOrders(): void {
    writeOrders(this.deps.state.familyOrder, this.deps.state.familySequence);
  }

  private moveModel(modelId: string, familyKey: string, delta: -1 | 1): void {
    const view = this.drawnFamilies.find((candidate) => candidate.family.key === familyKey);
    if (!view) return;
    const drawn = view.drawn.map((entry) => entry.id);
    const at = drawn.indexOf(modelId);
    const to = at + delta;
    if (at < 0) return;
    if (to < 0 || to >= drawn.length) {
      this.announce(to < 0 ? "This model is already first in its family." : "This model is already last in its family.");
      return;
    }
    const ids = view.all.map((entry) => entry.id);
    const from = ids.indexOf(modelId);
    const other = ids.indexOf(drawn[to]!);
    [ids[from], ids[other]] = [ids[other]!, ids[from]!];
    this.deps.state.familyOrder[familyKey] = ids;
    this.persistOrders();
    this.announce(`${cardLabel(view.drawn[at]!)} moved to position ${to + 1} of ${drawn.length}.`);
    this.render();
    this.focusKey(`handle:model:${modelId}`);
  }

  private moveFamily(key: string, delta: -1 | 1): void {
    const keys = this.drawnFamilies.map((view) => view.family.key);
    const at = keys.indexOf(key);
    const to = at + delta;
    if (at < 0) return;
    if (to < 0 || to >= keys.length) {
      this.announce(to < 0 ? "This model family is already first." : "This model family is already last.");
      return;
    }
    [keys[at], keys[to]] = [keys[to]!, keys[at]!];
    this.deps.state.familySequence = keys;
    this.persistOrders();
    this.announce(`${this.drawnFamilies[at]!.family.label} moved to position ${to + 1} of ${keys.length}.`);
    this.render();
    this.focusKey(`handle:family:${key}`);
  }

  private focusKey(key: string): void {
    const list = this.list;
    if (list) byFocusKey(list, key)?.focus();
  }

  // Dragging: the dragged item is marked "dragging"; the item under the pointer is marked for a
  // drop above or below its middle; a drop moves the dragged item there.
  private wireModelDrop(card: HTMLElement, modelId: string, familyKey: string): void {
    card.addEventListener("dragstart", (event) => {
      if (!card.draggable) return;
      event.stopPropagation();
      this.drag = { kind: "model", id: modelId, family: familyKey };
      card.classList.add("dragging");
      event.dataTransfer?.setData("text/plain", modelId);
      if (event.dataTransfer) event.dataTransfer.effectAllowed = "move";
    });
    card.addEventListener("dragover", (event) => {
      const drag = this.drag;
      if (drag?.kind !== "model" || drag.family !== familyKey || drag.id === modelId) return;
      event.preventDefault();
      event.stopPropagation();
      this.markTarget(card, event.clientY);
    });
    card.addEventListener("drop", (event) => {
      const drag = this.drag;
      if (drag?.kind !== "model" || drag.family !== familyKey || drag.id === modelId) return;
      event.preventDefault();
      event.stopPropagation();
      const after = this.isLowerHalf(card, event.clientY);
      const view = this.drawnFamilies.find((candidate) => candidate.family.key === familyKey);
      if (!view) return;
      this.deps.state.familyOrder[familyKey] = reorderMove(view.all.map((entry) => entry.id), drag.id, modelId, after);
      this.persistOrders();
      this.endDrag();
      this.render();
    });
    card.addEventListener("dragend", () => this.endDrag());
  }

  private wireFamilyDrop(group: HTMLElement, key: string): void {
    group.addEventListener("dragstart", (event) => {
      if (!group.draggable || this.drag) return;
      this.drag = { kind: "family", key };
      group.classList.add("dragging");
      event.dataTransfer?.setData("text/plain", key);
      if (event.dataTransfer) event.dataTransfer.effectAllowed = "move";
    });
    group.addEventListener("dragover", (event) => {
      const drag = this.drag;
      if (drag?.kind !== "family" || drag.key === key) return;
      event.preventDefault();
      this.markTarget(group, event.clientY);
    });
    group.addEventListener("drop", (event) => {
      const drag = this.drag;
      if (drag?.kind !== "family" || drag.key === key) return;
      event.preventDefault();
      const after = this.isLowerHalf(group, event.clientY);
      this.deps.state.familySequence = reorderMove(this.drawnFamilies.map((view) => view.family.key), drag.key, key, after);
      this.persistOrders();
      this.endDrag();
      this.render();
    });
    group.addEventListener("dragend", () => this.endDrag());
  }

  private isLowerHalf(target: HTMLElement, y: number): boolean {
    const box = target.getBoundingClientRect();
    return y > box.top + box.height / 2;
  }

  private markTarget(target: HTMLElement, y: number): void {
    const lower = this.isLowerHalf(target, y);
    for (const marked of this.list?.querySelectorAll(".drag-over-top, .drag-over-bottom") ?? []) {
      if (marked !== target) marked.classList.remove("drag-over-top", "drag-over-bottom");
    }
    target.classList.toggle("drag-over-bottom", lower);
    target.classList.toggle("drag-over-top", !lower);
  }

  private endDrag(): void {
    this.drag = null;
    for (const element of this.list?.querySelectorAll(".dragging, .drag-over-top, .drag-over-bottom, [draggable='true']") ?? []) {
      element.classList.remove("dragging", "drag-over-top", "drag-over-bottom");
      (element as HTMLElement).draggable = false;
    }
  }
}
