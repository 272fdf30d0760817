// A utility's settings: the edit description for a tool that takes a prompt, then one field per
// setting of the tool's schema. Numeric fields warn while a value is out of range and are brought
// into range when the user leaves them.
import { el } from "../create/dom";
import { titleCase } from "../create/model-settings";
import { text, type ModelDefinition } from "../models/definition";
import { normaliseNumber, numberInRange, type Field } from "./rules";

export const OUT_OF_RANGE = "Enter a value within the shown range.";

const shown = (value: unknown) => (value === undefined || value === null ? "" : String(value));

export class SettingsForm {
  private numeric: { name: string; input: HTMLInputElement; field: Field }[] = [];
  private others: { name: string; control: HTMLInputElement | HTMLSelectElement }[] = [];
  private description: HTMLTextAreaElement | null = null;

  constructor(
    private readonly container: HTMLElement | null,
    private readonly changed: () => void,
  ) {}

  /** Builds the fields of a tool; none for no tool. */
  build(definition: ModelDefinition | null): void {
    this.numeric = [];
    this.others = [];
    this.description = null;
    const rows: HTMLElement[] = [];
    if (definition?.requiresPrompt === true) {
      const box = el("textarea", { className: "sensitive-text", attrs: { rows: "3", placeholder: "Describe what should replace the painted area…" } });
      box.addEventListener("input", () => this.changed());
      this.description = box;
      rows.push(el("label", { className: "field" }, el("span", { text: "Describe the Edit" }), box));
    }
    for (const [name, field] of Object.entries(definition ? definition.fields : {})) {
      const label = titleCase(text(field.label) || name);
      rows.push(el("label", { className: "field" }, el("span", { text: label }), this.control(name, field)));
    }
    this.container?.replaceChildren(...rows);
  }

  private control(name: string, field: Field): HTMLElement {
    if (field.type === "select") {
      const select = el("select");
      const values = Array.isArray(field.values) ? field.values : [];
      select.append(
        ...values.map((value) => {
          const option = el("option", { text: titleCase(value) });
          option.value = shown(value);
          option.selected = shown(value) === shown(field.default);
          return option;
        }),
      );
      select.addEventListener("change", () => this.changed());
      this.others.push({ name, control: select });
      return select;
    }
    const input = el("input", { attrs: { type: field.type === "number" ? "number" : "text" } });
    for (const bound of ["min", "max", "step"] as const) if (field[bound] !== undefined && field[bound] !== null) input.setAttribute(bound, shown(field[bound]));
    input.value = shown(field.default);
    if (field.type === "number") {
      this.numeric.push({ name, input, field });
      input.addEventListener("input", () => {
        const bad = this.numeric.some((entry) => !numberInRange(entry.input.value, entry.field));
        input.setCustomValidity(bad ? OUT_OF_RANGE : "");
        input.reportValidity();
        this.changed();
      });
      input.addEventListener("change", () => {
        input.value = String(normaliseNumber(input.value, field));
        input.setCustomValidity("");
        this.changed();
      });
    } else {
      input.addEventListener("input", () => this.changed());
      this.others.push({ name, control: input });
    }
    return input;
  }

  valid(): boolean {
    return this.numeric.every((entry) => numberInRange(entry.input.value, entry.field));
  }

  /** The trimmed edit description; "" for a tool without one. */
  editDescription(): string {
    return this.description?.value.trim() ?? "";
  }

  needsDescription(): boolean {
    return this.description !== null;
  }

  /** The values sent: numeric fields brought into range, the others as entered. */
  values(): Record<string, unknown> {
    const values: Record<string, unknown> = {};
    for (const { name, input, field } of this.numeric) values[name] = normaliseNumber(input.value, field);
    for (const { name, control } of this.others) values[name] = control.value;
    return values;
  }
}
