// The "Display Name" editor of a Model Manager row (a model's display name, a LoRA's alias):
// Save Name is enabled only while the trimmed field differs from the saved name, Reset Name only
// while a name is saved; Enter saves, and a first Escape gives the saved name back.
import { button, el } from "../create/dom";

export interface NameEditorOptions {
  /** The saved name, "" for none. */
  current: string;
  placeholder: string;
  maxLength: number;
  /** Makes the focus keys "name:<key>", "save-name:<key>" and "reset-name:<key>". */
  key: string;
  resetTitle?: string;
  /** When set, the field and buttons are named after it ("Save Name for <subject>"). */
  subject?: string;
  /** The name is private to the user: hidden with the other sensitive texts. */
  sensitive?: boolean;
  /** The field's text as typed, and the button pressed. */
  save(value: string, control: HTMLButtonElement): void;
  reset(control: HTMLButtonElement): void;
}

export function nameEditor(options: NameEditorOptions): HTMLElement {
  const { current, key, subject } = options;
  const named = (label: string): Record<string, string> => (subject ? { "aria-label": `${label} for ${subject}` } : {});
  const field = el("input", {
    className: options.sensitive ? "sensitive-text" : "",
    attrs: {
      type: "text",
      maxlength: String(options.maxLength),
      placeholder: options.placeholder,
      spellcheck: "false",
      autocomplete: "off",
      "data-focus-key": `name:${key}`,
      ...named("Display Name"),
    },
  });
  field.value = current;
  const save = button("Save Name", { className: "ghost-button", attrs: { "data-focus-key": `save-name:${key}`, ...named("Save Name") } }, () =>
    options.save(field.value, save),
  );
  const resetAttrs: Record<string, string> = { "data-focus-key": `reset-name:${key}`, ...named("Reset Name") };
  if (options.resetTitle) resetAttrs.title = options.resetTitle;
  const reset = button("Reset Name", { className: "ghost-button", attrs: resetAttrs }, () => options.reset(reset));
  const changed = () => field.value.trim() !== current;
  save.disabled = !changed();
  reset.disabled = current === "";
  field.addEventListener("input", () => (save.disabled = !changed()));
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      if (!save.disabled) save.click();
    } else if (event.key === "Escape" && changed()) {
      // A first Escape gives the name back; only an Escape with nothing to undo closes the dialog.
      event.preventDefault();
      event.stopPropagation();
      field.value = current;
      save.disabled = true;
    }
  });
  return el(
    "div",
    { className: "display-name" },
    el("label", { className: "field" }, el("span", { text: "Display Name" }), field),
    el("div", { className: "row-actions" }, save, reset),
  );
}
