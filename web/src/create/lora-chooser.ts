// The LoRA chooser on a model card: a summary line that opens a small modal list of the LoRAs
// installed for that model. One element per model is kept across list redraws, so an open
// chooser keeps its place in the modal stack and its focus.
import { text } from "../models/definition";
import { button, byFocusKey, el, focusedKey } from "./dom";
import type { LoraChoices } from "./lora-choice";
import { installationOf, rankOf, scaleOf, shownName, triggersOf, versionOf, type LoraRecord } from "./lora-records";

export interface ChooserContext {
  lora: LoraChoices;
  isOpen(modelId: string): boolean;
  open(modelId: string): void;
  close(modelId: string): void;
  label(modelId: string): string;
  alias(installationId: string): string;
  manageNames(modelId: string): void;
}

export const dialogTitleId = (modelId: string) => `model-lora-dialog-title-${modelId.replace(/[^A-Za-z0-9_-]/g, "-")}`;

/** Focus keys are unique in the whole model list: the chooser's model id is part of them. */
const chooserKey = (modelId: string, key: string) => `lora:${modelId}:${key}`;

const plural = (n: number) => `${n} compatible LoRA${n === 1 ? "" : "s"} installed`;

export class LoraChooser {
  readonly element: HTMLElement;
  private readonly summary: HTMLButtonElement;
  private readonly dialog: HTMLElement;
  private readonly eyebrow: HTMLElement;
  private readonly closeButton: HTMLButtonElement;
  private readonly list: HTMLElement;

  constructor(
    private readonly modelId: string,
    private readonly ctx: ChooserContext,
  ) {
    const titleId = dialogTitleId(modelId);
    this.summary = button("", { className: "lora-summary", attrs: { "aria-expanded": "false", "data-focus-key": chooserKey(modelId, "summary") } }, () =>
      ctx.isOpen(modelId) ? ctx.close(modelId) : ctx.open(modelId),
    );
    this.eyebrow = el("small", { className: "eyebrow" });
    this.closeButton = button("×", { className: "icon-button" }, () => ctx.close(modelId));
    this.list = el("div", { className: "lora-options" });
    this.dialog = el(
      "section",
      { className: "lora-dialog", attrs: { role: "dialog", "aria-modal": "true", "aria-labelledby": titleId, hidden: "" } },
      el("div", { className: "dialog-head" }, el("div", {}, this.eyebrow, el("h3", { text: "Choose One LoRA", attrs: { id: titleId } })), this.closeButton),
      el("p", {
        className: "summary",
        text: "One LoRA can be active for this model in each queued run. The signed filename remains visible beneath any friendly local name.",
      }),
      this.list,
      el(
        "div",
        { className: "dialog-actions" },
        button("Manage Names", { className: "ghost-button" }, () => ctx.manageNames(modelId)),
        button("Use This Choice", { className: "primary-button" }, () => ctx.close(modelId)),
      ),
    );
    this.element = el("div", { className: "lora-group" }, this.summary, this.dialog);
  }

  private key(key: string): string {
    return chooserKey(this.modelId, key);
  }

  redraw(): void {
    const key = focusedKey(this.element);
    const { lora, alias } = this.ctx;
    const id = this.modelId;
    const label = this.ctx.label(id);
    const open = this.ctx.isOpen(id);
    const inventory = lora.inventory(id);
    const chosen = lora.chosenRecord(id);
    const choice = lora.choice(id);

    let small: string;
    if (chosen) small = `Version ${versionOf(chosen)} · Rank ${rankOf(chosen)}`;
    else if (inventory && !lora.error(id)) small = plural(inventory.length);
    else if (choice) small = "Verifying the selected package…";
    else small = "Choose an optional LoRA for this model";
    this.summary.replaceChildren(
      el("span", { className: "lora-icon", text: "▱", attrs: { "aria-hidden": "true" } }),
      el(
        "span",
        { className: "lora-summary-text" },
        chosen ? el("strong", { className: "sensitive-text", text: shownName(chosen, alias) }) : el("strong", { text: "No LoRA" }),
        el("small", { text: small }),
      ),
      el("span", { className: "lora-action", text: chosen ? "Change" : "Choose" }),
      el("span", { className: "chevron", text: "›", attrs: { "aria-hidden": "true" } }),
    );
    this.summary.setAttribute("aria-expanded", String(open));
    this.summary.classList.toggle("open", open);
    this.eyebrow.textContent = `${label} · LoRA`;
    this.closeButton.setAttribute("aria-label", `Close LoRA choices for ${label}`);
    this.dialog.hidden = !open;
    this.list.replaceChildren(...this.options(open, inventory, chosen));
    this.element.classList.toggle("open", open);

    // Focus that sat on a redrawn row goes to its successor: the same row, else the summary
    // (inside an open list, its first choice or the close button).
    if (key !== null && !this.element.contains(this.element.ownerDocument.activeElement)) {
      const fallback = open ? (byFocusKey(this.list, this.key("base")) ?? this.closeButton) : this.summary;
      (byFocusKey(this.element, key) ?? fallback).focus();
    }
    if (open && !inventory) void lora.load(id);
  }

  private options(open: boolean, inventory: readonly LoraRecord[] | undefined, chosen: LoraRecord | undefined): Node[] {
    const { lora } = this.ctx;
    const id = this.modelId;
    const error = lora.error(id);
    if (error !== undefined) {
      return [
        el("p", { className: "lora-message error", text: `LoRAs unavailable: ${error}` }),
        button("Retry", { className: "ghost-button", attrs: { "data-focus-key": this.key("retry") } }, () => {
          lora.reset([id]);
          this.redraw();
          void lora.load(id);
        }),
      ];
    }
    if (!inventory) {
      return [el("p", { className: "lora-message", text: open ? "Loading installed LoRAs…" : "Open this section to load installed LoRAs." })];
    }
    if (inventory.length === 0) {
      return [el("p", { className: "lora-message", text: "No compatible LoRAs installed. Use Manage Models → LoRAs." })];
    }
    const none = button("", { className: "lora-option", attrs: { "aria-pressed": String(!chosen), "data-focus-key": this.key("base") } }, () => {
      if (chosen) lora.choose(id, null);
    });
    none.append(el("strong", { text: "No LoRA" }), el("small", { text: "Run this model without an adapter" }));
    return [none, ...inventory.map((record) => this.row(record, chosen))];
  }

  private row(record: LoraRecord, chosen: LoraRecord | undefined): HTMLElement {
    const { lora, alias } = this.ctx;
    const id = this.modelId;
    const installation = installationOf(record);
    const isChosen = chosen !== undefined && installationOf(chosen) === installation;
    const strength = scaleOf(record).default;
    const choose = button("", {
      className: "lora-option",
      attrs: { "aria-pressed": String(isChosen), "data-focus-key": this.key(`installation:${installation}`) },
    }, () => lora.choose(id, record));
    choose.append(
      el("strong", { className: "sensitive-text", text: shownName(record, alias) }),
      el("small", { text: "Signed LoRA Package" }),
      el("small", {
        text: `${versionOf(record)} · Rank ${rankOf(record)} · Strength ${strength !== undefined && Number.isFinite(strength) ? strength.toFixed(1) : "Default"}`,
      }),
    );
    if (text(record.packageFileName)) choose.title = `Signed package: ${text(record.name) || text(record.loraId)} ${text(record.version)}`;
    const row = el("div", { className: `lora-row${isChosen ? " chosen" : chosen ? " dimmed" : ""}` }, choose);
    if (isChosen && triggersOf(record).length > 0) {
      const toggle = el("input", { className: "switch", attrs: { type: "checkbox", "data-focus-key": this.key(`trigger:${installation}`) } });
      toggle.checked = lora.choice(id)?.useTrigger === true;
      toggle.addEventListener("change", () => lora.setUseTrigger(id, record, toggle.checked));
      row.append(el("label", { className: "switch-row" }, toggle, el("span", { text: "Use Registered Trigger for This Run" })));
    }
    return row;
  }
}
