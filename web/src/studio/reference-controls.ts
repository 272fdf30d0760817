// The controls under a saved observation: use the reference's style for a scene of the user's, or
// recreate the image, and adapt that for the models selected in Create through the Prompt
// Assistant. The observation is not analysed again.
import { button, el } from "../create/dom";
import { errorText } from "../frame/bridge";
import type { StyleReference } from "../assistant";
import { recreatedScene, type Observation } from "./analysis-result";

export const MAX_SCENE = 4_000;

export const REFERENCE_TEXT = Object.freeze({
  noDescription: "No visible description is available. Analyze the reference or enter a scene.",
  noScene: "Describe the new scene to use this style.",
  tooLong: "The description is too long. Shorten it to 4,000 characters before adapting.",
  noModels: "Select destination models in Create first.",
});

const INCLUDE: readonly [value: string, label: string][] = [
  ["subject", "Subject"],
  ["clothing", "Clothing"],
  ["pose", "Pose"],
  ["composition", "Framing and composition"],
  ["visibleText", "Visible text"],
];

export interface ReferenceControlsDeps {
  /** The Create prompt, the scene's first text. */
  createPrompt(): string;
  selectedModelCount(): number;
  openAssistant(reference: StyleReference, scene: string): void;
}

let serial = 0;

/** One set of reference controls for an observation. */
export function referenceControls(observation: Observation, deps: ReferenceControlsDeps): HTMLElement {
  serial += 1;
  const name = `referenceMode${serial}`;
  const radio = (value: string, label: string, checked: boolean) => {
    const input = el("input", { attrs: { type: "radio", name, value } });
    input.checked = checked;
    return { input, label: el("label", { className: "radio-row" }, input, el("span", { text: label })) };
  };
  const style = radio("style", "Use its style", true);
  const recreate = radio("recreate", "Recreate the image", false);
  const scene = el("textarea", { className: "sensitive-text", attrs: { rows: "3", maxlength: String(MAX_SCENE), placeholder: "A full-body astronaut in blue and amber light…" } });
  scene.value = deps.createPrompt();
  const boxes = INCLUDE.map(([value, label]) => {
    const input = el("input", { attrs: { type: "checkbox", value } });
    return { input, label: el("label", { className: "check-row" }, input, el("span", { text: label })) };
  });
  const include = el("fieldset", { className: "reference-include" }, el("legend", { text: "Also take from the reference" }), ...boxes.map((box) => box.label));
  const status = el("p", { className: "summary reference-status", attrs: { role: "status" } });
  const showInclude = () => {
    include.hidden = !style.input.checked;
  };
  style.input.addEventListener("change", showInclude);
  recreate.input.addEventListener("change", showInclude);

  const adapt = () => {
    status.textContent = "";
    const mode = recreate.input.checked ? "recreate" : "style";
    let value = scene.value.trim();
    if (mode === "recreate" && value === "") value = recreatedScene(observation);
    if (value === "") {
      status.textContent = mode === "recreate" ? REFERENCE_TEXT.noDescription : REFERENCE_TEXT.noScene;
      scene.focus();
      return;
    }
    if (value.length > MAX_SCENE) {
      scene.value = value;
      status.textContent = REFERENCE_TEXT.tooLong;
      return;
    }
    if (deps.selectedModelCount() === 0) {
      status.textContent = REFERENCE_TEXT.noModels;
      return;
    }
    const included = mode === "style" ? boxes.filter((box) => box.input.checked).map((box) => box.input.value) : [];
    try {
      deps.openAssistant({ observation, mode, include: included }, value);
    } catch (error) {
      status.textContent = errorText(error);
    }
  };

  return el(
    "section",
    { className: "reference-controls", attrs: { "aria-label": "Reference controls" } },
    el("fieldset", { className: "reference-mode" }, el("legend", { text: "Use this reference" }), style.label, recreate.label),
    el("label", { className: "field" }, el("span", { text: "Your scene (overrides reference details)" }), scene),
    include,
    el("p", { className: "summary", text: "Uses the saved observations. Preview a prompt for each model selected in Create; changing models does not analyze the image again." }),
    button("Adapt for Selected Models", { className: "primary-button" }, adapt),
    status,
  );
}

/** Clear Private Data: every set of reference controls goes. */
export function removeReferenceControls(doc: Document): void {
  for (const controls of doc.querySelectorAll(".reference-controls")) controls.remove();
}
