// "Advanced" on a model card: a modal dialog with that one model's seed policy, the settings its
// definition declares, an output name prefix, a negative prompt and, for models that transform
// an image, the workflow and the input image.
import { removeKey, STORAGE_KEYS } from "../frame/storage-keys";
import { visualsAllowed } from "../frame/visual-privacy";
import { isBatchKind, text, type ModelDefinition, type ModelList } from "../models/definition";
import { familyOf } from "../models/families";
import { el, setText } from "./dom";
import { imageToImageConflict } from "./image-input-rules";
import type { InputImage } from "./input-image";
import { cardLabel } from "./model-list";
import {
  IMAGE_TO_IMAGE,
  numberFromInput,
  seedFromInput,
  settingsSummary,
  titleCase,
  workflowOf,
  type ModelSettingsStore,
  type Settings,
} from "./model-settings";

export interface AdvancedDeps {
  models(): ModelList;
  settings: ModelSettingsStore;
  selection(): Iterable<string>;
  inputImage: InputImage;
  toast(text: string): void;
  updateBatchSummary(): void;
  updateRunSeedSummary(): void;
  forgetDrawnSeed(modelId: string): void;
  refreshQueueButton(): void;
}

/** Fields drawn elsewhere (seed, negative prompt, workflow and strength) or not at all. */
const NOT_GENERIC = new Set(["seed", "negativePrompt", "workflow", "strength"]);

type Field = Readonly<Record<string, unknown>>;

export class AdvancedDialog {
  private modelId: string | null = null;

  constructor(
    private readonly doc: Document,
    private readonly deps: AdvancedDeps,
  ) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.doc.getElementById(id) as T | null;
  }

  openModel(): string | null {
    return this.modelId;
  }

  isOpen(): boolean {
    return this.$("modelAdvancedDialog")?.hidden === false;
  }

  private current(): { id: string; definition: ModelDefinition; settings: Settings } | null {
    const id = this.modelId;
    const definition = id === null ? undefined : this.deps.models()[id];
    if (id === null || !definition) return null;
    return { id, definition, settings: this.deps.settings.settingsOf(id, definition) };
  }

  wire(): void {
    const dialog = this.$("modelAdvancedDialog");
    dialog?.addEventListener("click", (event) => {
      if (event.target === dialog) this.close();
    });
    dialog?.querySelector<HTMLElement>('[aria-label="Close Advanced Settings"]')?.addEventListener("click", () => this.close());
    this.$("modelAdvancedDone")?.addEventListener("click", () => this.close());
    this.$("modelAdvancedReset")?.addEventListener("click", () => this.resetDefaults());

    const random = this.$<HTMLInputElement>("modelRandomSeed");
    random?.addEventListener("change", () => {
      if (this.modelId === null) return;
      this.deps.settings.seedOf(this.modelId).random = random.checked;
      this.drawSeed();
      this.seedChanged();
    });
    const base = this.$<HTMLInputElement>("modelBaseSeed");
    base?.addEventListener("input", () => {
      if (this.modelId === null) return;
      this.deps.settings.seedOf(this.modelId).seed = seedFromInput(base.value);
      this.seedChanged();
    });
    this.$("modelSeedDice")?.addEventListener("click", () => {
      if (this.modelId === null) return;
      this.deps.settings.newSeed(this.modelId);
      this.drawSeed();
      this.seedChanged();
    });
    for (const [id, key] of [
      ["modelImageSeedStrategy", "imageSeedStrategy"],
      ["modelRerunSeedStrategy", "rerunSeedStrategy"],
    ] as const) {
      const select = this.$<HTMLSelectElement>(id);
      select?.addEventListener("change", () => this.store(key, select.value));
    }
    const output = this.$<HTMLInputElement>("modelOutputName");
    output?.addEventListener("input", () => this.store("outputName", output.value));
    const negative = this.$<HTMLTextAreaElement>("modelNegativePrompt");
    negative?.addEventListener("input", () => {
      removeKey(STORAGE_KEYS.privateDraftRecoveryBlocked);
      this.store("negativePrompt", negative.value);
    });
    this.$("modelImagePicker")?.addEventListener("click", () => void this.deps.inputImage.pick());
    this.$("modelClearImage")?.addEventListener("click", () => this.deps.inputImage.clear());
  }

  /** Opens the dialog on a model; false for unknown models and non-image kinds. */
  open(modelId: string): boolean {
    const definition = this.deps.models()[modelId];
    if (!definition || !isBatchKind(definition)) return false;
    this.modelId = modelId;
    setText("modelAdvancedEyebrow", `${familyOf(modelId, definition).label} · Advanced Settings`);
    setText("modelAdvancedTitle", cardLabel({ id: modelId, definition }));
    setText("modelAdvancedDescription", "These choices apply only to this model and are saved with every queued image.");
    this.drawSeed();
    this.drawFields();
    this.drawWorkflow();
    this.drawImageInput();
    this.drawSummary();
    const dialog = this.$("modelAdvancedDialog");
    if (dialog) dialog.hidden = false;
    this.$("modelRandomSeed")?.focus();
    return true;
  }

  close(): void {
    const dialog = this.$("modelAdvancedDialog");
    if (dialog) dialog.hidden = true;
    this.modelId = null;
    const card = this.$("modelImageInput");
    if (card) card.hidden = true;
    this.deps.updateBatchSummary();
  }

  private store(key: string, value: unknown): void {
    const current = this.current();
    if (!current) return;
    current.settings[key] = value;
    this.drawImageInput();
    this.drawSummary();
  }

  private seedChanged(): void {
    this.deps.updateRunSeedSummary();
    this.drawSummary();
  }

  private resetDefaults(): void {
    const current = this.current();
    if (!current) return;
    this.deps.settings.reset(current.id);
    this.deps.forgetDrawnSeed(current.id);
    this.drawFields();
    this.drawSeed();
    this.drawWorkflow();
    this.drawImageInput();
    this.drawSummary();
    this.deps.updateRunSeedSummary();
    this.deps.toast(`${cardLabel({ id: current.id, definition: current.definition })} settings restored to defaults`);
  }

  private drawSeed(): void {
    if (this.modelId === null) return;
    const seed = this.deps.settings.seedOf(this.modelId);
    const current = this.current();
    const random = this.$<HTMLInputElement>("modelRandomSeed");
    if (random) random.checked = seed.random;
    const state = this.$("modelRandomSeedState");
    if (state) {
      state.textContent = seed.random ? "On" : "Off";
      state.classList.toggle("off", !seed.random);
    }
    const details = this.$("modelSeedDetails");
    if (details) details.hidden = seed.random;
    const base = this.$<HTMLInputElement>("modelBaseSeed");
    if (base) base.value = String(seed.seed);
    const images = this.$<HTMLSelectElement>("modelImageSeedStrategy");
    if (images && current) images.value = text(current.settings.imageSeedStrategy);
    const runs = this.$<HTMLSelectElement>("modelRerunSeedStrategy");
    if (runs && current) runs.value = text(current.settings.rerunSeedStrategy);
  }

  private drawFields(): void {
    const current = this.current();
    const container = this.$("modelAdvancedFields");
    if (!current || !container) return;
    const fields = Object.entries(current.definition.fields).filter(([name]) => !NOT_GENERIC.has(name));
    container.replaceChildren(
      ...(fields.length
        ? fields.map(([name, field]) => this.control(name, field, current.settings, titleCase(text(field.label) || name)))
        : [el("p", { className: "summary", text: "This model uses its qualified defaults. Seed control remains available above." })]),
    );
    const output = this.$<HTMLInputElement>("modelOutputName");
    if (output) output.value = text(current.settings.outputName);
    const negative = this.$<HTMLTextAreaElement>("modelNegativePrompt");
    if (negative) {
      negative.value = text(current.settings.negativePrompt) || text(current.definition.fields.negativePrompt?.default);
    }
  }

  /** One labelled control for a settings field; editing it stores the value at once. */
  private control(name: string, field: Field, settings: Settings, label: string): HTMLElement {
    const type = text(field.type);
    const value = settings[name];
    let input: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
    if (type === "select") {
      const select = el("select");
      const values = Array.isArray(field.values) ? field.values : [];
      select.append(...values.map((option) => el("option", { text: titleCase(option), attrs: { value: String(option) } })));
      select.value = value === undefined || value === null ? "" : String(value);
      input = select;
    } else if (type === "textarea") {
      input = el("textarea", { attrs: { rows: "2" } });
      input.value = text(value) || (typeof value === "number" ? String(value) : "");
    } else {
      input = el("input", { attrs: { type: type === "number" ? "number" : "text" } });
      if (type === "number") {
        for (const bound of ["min", "max", "step"] as const) {
          if (typeof field[bound] === "number") input.setAttribute(bound, String(field[bound]));
        }
      }
      input.value = value === undefined || value === null ? "" : String(value);
    }
    input.dataset.field = name;
    const event = input instanceof HTMLSelectElement ? "change" : "input";
    input.addEventListener(event, () => {
      const stored = type === "number" ? numberFromInput(input.value, field) : input.value;
      const current = this.current();
      if (!current) return;
      current.settings[name] = stored;
      if (name === "workflow") {
        this.drawFields();
        this.drawWorkflow();
      }
      this.drawImageInput();
      this.drawSummary();
    });
    return el("label", { className: "field" }, el("span", { text: label }), input);
  }

  private drawSummary(): void {
    const current = this.current();
    if (!current) return;
    setText("modelAdvancedSummary", settingsSummary(current.settings, this.deps.settings.seedOf(current.id), current.definition));
  }

  /** The workflow and, for image to image, the strength control of the image input card. */
  private drawWorkflow(): void {
    const container = this.$("modelWorkflowFields");
    const current = this.current();
    if (!container) return;
    const refocus = this.doc.activeElement instanceof HTMLElement && container.contains(this.doc.activeElement)
      ? this.doc.activeElement.dataset.field
      : undefined;
    const controls: HTMLElement[] = [];
    if (current?.definition.supportsInputImage) {
      const { definition, settings } = current;
      const fields = definition.fields;
      if (fields.workflow) {
        controls.push(this.control("workflow", fields.workflow, settings, titleCase(text(fields.workflow.label)) || "Workflow"));
        if (workflowOf(settings, definition) === IMAGE_TO_IMAGE && fields.strength) {
          controls.push(this.control("strength", fields.strength, settings, titleCase(text(fields.strength.label)) || "Transformation Strength"));
        }
      }
    }
    container.replaceChildren(...controls);
    if (refocus) container.querySelector<HTMLElement>(`[data-field="${CSS.escape(refocus)}"]`)?.focus();
  }

  /** The image input card: shown only while the dialog is open on a model that takes an image. */
  drawImageInput(): void {
    const card = this.$("modelImageInput");
    const current = this.current();
    const shown = current?.definition.supportsInputImage === true;
    if (card) card.hidden = !shown;
    this.deps.refreshQueueButton();
    if (!current || !shown) return;
    const { id, definition, settings } = current;
    const imageToImage = workflowOf(settings, definition) === IMAGE_TO_IMAGE;
    setText("modelImageInputHeading", imageToImage ? `Image-to-image with ${cardLabel({ id, definition })}` : "Switch Workflow to Image to image to use a source image.");
    const image = this.deps.inputImage;
    const picker = this.$<HTMLButtonElement>("modelImagePicker");
    if (picker) {
      picker.hidden = !imageToImage;
      picker.disabled = image.busy();
    }
    setText(
      "modelImageNote",
      imageToImage ? imageToImageConflict(this.deps.selection(), this.deps.models(), this.deps.settings) : "Text-to-image does not use the selected source.",
    );
    const token = image.token();
    setText("modelImagePickerTitle", token ? "Input Image Ready" : "Choose an Image");
    setText("modelImagePickerDetail", token ? "Choose again to replace it" : "Common image formats · converted to PNG · maximum 50 MB");
    const clear = this.$("modelClearImage");
    if (clear) clear.hidden = !token;
    const preview = this.$<HTMLImageElement>("modelImagePreview");
    if (preview) {
      const url = image.preview();
      const visible = url !== "" && visualsAllowed(this.doc.body);
      if (visible && preview.getAttribute("src") !== url) preview.src = url;
      if (!url) preview.removeAttribute("src");
      preview.hidden = !visible;
    }
  }
}
