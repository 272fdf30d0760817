// One model of the Model Manager's Images or Tools list: a collapsible row with the model's
// preferences and, for a package-managed model, its package maintenance. Names, notes and every
// other text of the engine's enter as text only.
import { button, el } from "../create/dom";
import type { ModelEntry } from "../models/definition";
import { modelDisplayName, originalModelName } from "../models/names";
import { nameEditor } from "./name-editor";
import { defaultLabel, HIDDEN_BADGE, metaLine, packageLine, statusBadge } from "./row-text";

export const MAX_DISPLAY_NAME = 80;
export const MAX_NOTES = 2_000;

export type PreferenceChange = { favorite: boolean } | { hidden: boolean } | { notes: string } | { displayName: string };

/** A control that is disabled while its preference is saved. */
export type PreferenceControl = HTMLInputElement | HTMLButtonElement | HTMLTextAreaElement;

export type MaintenanceAction = "verify" | "repair" | "uninstall";

export interface RowActions {
  savePreference(control: PreferenceControl, modelId: string, change: PreferenceChange): void;
  maintain(action: MaintenanceAction, modelId: string): void;
  /** The label of a maintenance action in flight ("Verifying…"), else undefined. */
  busyLabel(action: MaintenanceAction, modelId: string): string | undefined;
}

const ACTION_LABELS: Record<MaintenanceAction, string> = { verify: "Verify", repair: "Repair", uninstall: "Uninstall" };

export const maintenanceKey = (action: MaintenanceAction, modelId: string) => `${action}:${modelId}`;

function checkbox(label: string, checked: boolean, focusKey: string, onChange: (box: HTMLInputElement) => void): HTMLLabelElement {
  const box = el("input", { attrs: { type: "checkbox", "data-focus-key": focusKey } });
  box.checked = checked;
  box.addEventListener("change", () => onChange(box));
  return el("label", { className: "check-row" }, box, label);
}

function displayNameEditor(entry: ModelEntry, actions: RowActions): HTMLElement {
  const { id, definition: d } = entry;
  const fallback = defaultLabel(id, d);
  return nameEditor({
    current: d.displayName,
    placeholder: fallback,
    maxLength: MAX_DISPLAY_NAME,
    key: id,
    resetTitle: `Restore the default model label: ${fallback}`,
    save: (value, control) => actions.savePreference(control, id, { displayName: value }),
    reset: (control) => actions.savePreference(control, id, { displayName: "" }),
  });
}

function notesEditor(entry: ModelEntry, label: string, actions: RowActions): HTMLTextAreaElement {
  const notes = el("textarea", {
    attrs: { rows: "2", maxlength: String(MAX_NOTES), placeholder: "Private notes for this model", "aria-label": `Notes for ${label}`, "data-focus-key": `notes:${entry.id}` },
  });
  notes.value = entry.definition.notes;
  notes.addEventListener("change", () => actions.savePreference(notes, entry.id, { notes: notes.value.trim() }));
  return notes;
}

function maintenanceButton(action: MaintenanceAction, modelId: string, actions: RowActions): HTMLButtonElement {
  const busy = actions.busyLabel(action, modelId);
  const control = button(busy ?? ACTION_LABELS[action], {
    className: action === "uninstall" ? "ghost-button danger-button" : "ghost-button",
    attrs: { "data-focus-key": maintenanceKey(action, modelId) },
  }, () => actions.maintain(action, modelId));
  control.disabled = busy !== undefined;
  return control;
}

function packageSection(entry: ModelEntry, actions: RowActions): HTMLElement | null {
  const line = packageLine(entry.definition);
  if (!line) return null;
  const buttons: HTMLButtonElement[] = [];
  if (line.verify) buttons.push(maintenanceButton("verify", entry.id, actions));
  if (line.repair) buttons.push(maintenanceButton("repair", entry.id, actions));
  buttons.push(maintenanceButton("uninstall", entry.id, actions));
  return el("div", { className: "row-package" }, el("span", { className: "summary", text: line.text }), el("div", { className: "row-actions" }, ...buttons));
}

/** The finished label of a maintenance button, after its action ended. */
export function maintenanceLabel(action: MaintenanceAction): string {
  return ACTION_LABELS[action];
}

export function modelRow(entry: ModelEntry, open: boolean, onToggle: (row: HTMLElement, open: boolean) => void, actions: RowActions): HTMLElement {
  const { id, definition: d } = entry;
  const label = modelDisplayName(id, d);
  const packageName = originalModelName(id, d);
  const badge = statusBadge(d);

  const header = button("", { className: "manager-row-header", attrs: { "aria-expanded": String(open), "data-focus-key": `row:${id}` } });
  const hidden = d.hidden ? el("span", { className: "status-badge hidden-badge", text: HIDDEN_BADGE }) : null;
  header.append(
    el(
      "span",
      { className: "row-text" },
      el("strong", { text: label }),
      label !== packageName ? el("small", { text: `Package Name: ${packageName}` }) : null,
      el("small", { text: metaLine(d) }),
    ),
    ...(hidden ? [hidden] : []),
    el("span", { className: `status-badge${badge.incompatible ? " incompatible" : ""}`, text: badge.text }),
  );

  const settings = el(
    "section",
    { className: "row-section" },
    el("h4", { text: "Settings" }),
    checkbox(" Favorite", d.favorite, `favorite:${id}`, (box) => actions.savePreference(box, id, { favorite: box.checked })),
    checkbox(" Hide", d.hidden, `hide:${id}`, (box) => actions.savePreference(box, id, { hidden: box.checked })),
    displayNameEditor(entry, actions),
  );
  const notes = el("section", { className: "row-section" }, el("h4", { text: "Notes" }), notesEditor(entry, label, actions));
  const body = el("div", { className: "manager-row-body" }, settings, notes, packageSection(entry, actions));
  body.hidden = !open;

  const row = el("article", { className: `manager-row${open ? " open" : ""}`, attrs: { "data-model": id } }, header, body);
  header.addEventListener("click", () => {
    const next = header.getAttribute("aria-expanded") !== "true";
    header.setAttribute("aria-expanded", String(next));
    row.classList.toggle("open", next);
    body.hidden = !next;
    onToggle(row, next);
  });
  return row;
}
