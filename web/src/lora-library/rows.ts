// The LoRAs tab of the Model Manager: one row per library entry, filtered by the search text.
// Installed rows carry their alias editor, Verify and Uninstall; recovery rows the one action
// that finishes their recovery, if any. Every name, line and error of the native side enters as
// text only, under the sensitive-text class; the buttons are named after their LoRA.
import { button, byFocusKey, el, focusedKey } from "../create/dom";
import { installationOf, shownName } from "../create/lora-records";
import { loraLabel } from "../models/lora-label";
import { nameEditor } from "../model-manager/name-editor";
import { DESKTOP_ONLY_MANAGEMENT } from "../model-manager/row-text";
import { MAX_ALIAS_LENGTH } from "../create/lora-store";
import {
  emptyLibraryText,
  filterRows,
  installedView,
  isRecoveryRow,
  LOADING_LORAS,
  recoveryView,
  type LibraryRow,
  type Naming,
} from "./rows-text";

export interface LibraryRowActions {
  verify(row: LibraryRow): void;
  uninstall(row: LibraryRow): void;
  choosePackage(installationId: string): void;
  saveAlias(installationId: string, value: string): void;
  /** The label of an action in flight for the installation ("Verifying…"), else undefined. */
  busyLabel(action: RowAction, installationId: string): string | undefined;
}

export type RowAction = "verify" | "uninstall";

export const rowActionKey = (action: RowAction, installationId: string) => `lora-${action}:${installationId}`;

export interface LibraryView {
  bridgeAvailable: boolean;
  rows: readonly LibraryRow[] | null;
  error: string;
  naming: Naming;
  actions: LibraryRowActions;
}

/** Labels a row button and names it after its LoRA for assistive technology. */
export function labelButton(control: HTMLButtonElement, label: string, shown: string): void {
  control.textContent = label;
  control.setAttribute("aria-label", `${label} ${shown}`);
}

export function renderLibrary(list: HTMLElement, query: string, view: LibraryView): void {
  const focusKey = focusedKey(list);
  list.replaceChildren(...libraryContent(query, view));
  if (focusKey) byFocusKey(list, focusKey)?.focus();
}

function message(text: string, error = false): HTMLElement {
  return el("p", { className: `manager-message${error ? " error sensitive-text" : ""}`, text });
}

function libraryContent(query: string, view: LibraryView): HTMLElement[] {
  if (view.rows === null) {
    if (view.error) return [message(view.error, true)];
    return [message(view.bridgeAvailable ? LOADING_LORAS : DESKTOP_ONLY_MANAGEMENT)];
  }
  const rows = filterRows(view.rows, query, view.naming);
  if (rows.length === 0) return [message(emptyLibraryText(query.trim() !== ""))];
  return rows.map((row) => (isRecoveryRow(row) ? recoveryRow(row, view) : installedRow(row, view)));
}

const shownOf = (row: LibraryRow, naming: Naming) => shownName(row, (id) => naming.alias(id));

function heading(title: string, line: string, status: string, problem: boolean): HTMLElement {
  return el(
    "div",
    { className: "lora-row-head" },
    el("span", { className: "row-text" }, el("strong", { className: "sensitive-text", text: title }), el("small", { className: "sensitive-text", text: line })),
    // A problem's text comes from the native side and may name the LoRA.
    el("span", { className: `status-badge${problem ? " incompatible sensitive-text" : ""}`, text: status }),
  );
}

function actionButton(action: RowAction, row: LibraryRow, label: string, shown: string, view: LibraryView, danger = false): HTMLButtonElement {
  const id = installationOf(row);
  const busy = view.actions.busyLabel(action, id);
  const control = button("", { className: danger ? "ghost-button danger-button" : "ghost-button", attrs: { "data-focus-key": rowActionKey(action, id) } }, () =>
    action === "verify" ? view.actions.verify(row) : view.actions.uninstall(row),
  );
  labelButton(control, busy ?? label, shown);
  control.disabled = busy !== undefined;
  return control;
}

function recoveryRow(row: LibraryRow, view: LibraryView): HTMLElement {
  const shown = shownOf(row, view.naming);
  const text = recoveryView(row, shown);
  const actions: HTMLButtonElement[] = [];
  if (text.button?.kind === "reinstall") {
    const id = text.button.installationId;
    const choose = button("Choose Package", { className: "ghost-button", attrs: { "data-focus-key": `lora-recover:${id}`, "aria-label": `Choose Package for ${shown}` } }, () =>
      view.actions.choosePackage(id),
    );
    actions.push(choose);
  } else if (text.button?.kind === "retry-uninstall") {
    actions.push(actionButton("uninstall", row, "Retry Uninstall", shown, view, true));
  }
  return el(
    "article",
    { className: "manager-row lora-library-row recovery", attrs: installationOf(row) ? { "data-installation": installationOf(row) } : {} },
    heading(text.heading, text.line, text.status, true),
    actions.length > 0 ? el("div", { className: "row-actions" }, ...actions) : null,
  );
}

function installedRow(row: LibraryRow, view: LibraryView): HTMLElement {
  const { naming, actions } = view;
  const id = installationOf(row);
  const shown = shownOf(row, naming);
  const text = installedView(row, naming);
  const alias = naming.alias(id);
  const editor = nameEditor({
    current: alias,
    placeholder: loraLabel(row),
    maxLength: MAX_ALIAS_LENGTH,
    key: `lora:${id}`,
    subject: shown,
    sensitive: true,
    save: (value) => actions.saveAlias(id, value),
    reset: () => actions.saveAlias(id, ""),
  });
  const buttons: HTMLButtonElement[] = [];
  if (text.verify) buttons.push(actionButton("verify", row, "Verify", shown, view));
  buttons.push(actionButton("uninstall", row, "Uninstall", shown, view, true));
  return el(
    "article",
    { className: "manager-row lora-library-row", attrs: { "data-installation": id } },
    heading(shown, text.line, text.status, text.problem),
    el("div", { className: "lora-row-body" }, el("span", { className: "summary", text: text.facts }), editor, el("div", { className: "row-actions" }, ...buttons)),
  );
}
