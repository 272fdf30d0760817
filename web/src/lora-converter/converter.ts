// The LoRA converter ("Convert & Install a LoRA"), a dialog above the Model Manager: a local
// .safetensors LoRA chosen and inspected natively, a proposed name, package id, version and
// triggers, then one native conversion into a signed, verified .qorlora (after a native save
// dialog) that is installed at once through the LoRA install command. The native progress events
// are heard only while a conversion runs. The original file is never changed.
import { errorText, type Unlisten } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import type { LoraConversionResult } from "../generated/commands";
import type { LoraContext } from "../lora-library/context";
import { compatibleModelIds } from "../lora-library/review";
import { DEFAULT_VERSION, modelsLine, propose, slug, sourceView, targetsFor, targetsOf, triggerList, type ConversionTarget, type InspectedSource } from "./names";
import { ProgressPanel } from "./progress";

export const DESKTOP_ONLY_CONVERSION = "LoRA conversion is available in the installed desktop app";
export const CLOSE_REFUSED_CONVERTING = "Wait for LoRA conversion and installation to finish";
export const PROGRESS_EVENT = "lora-conversion-progress";

const CHOOSE = "Choose Safetensors";

export interface ConverterDeps {
  ctx: LoraContext;
  doc: Document;
  /** The inventories and the library read again after an install, for these models. */
  afterInstall(modelIds: readonly string[]): Promise<void>;
}

type ResultStyle = "plain" | "error" | "complete";

export class LoraConverter {
  private source: InspectedSource | null = null;
  private targets: ConversionTarget[] = [];
  private converting = false;
  private readonly opens = new GenerationToken();
  private readonly picks = new GenerationToken();
  private readonly progress: ProgressPanel;

  constructor(private readonly deps: ConverterDeps) {
    this.progress = new ProgressPanel(deps.doc);
  }

  isOpen(): boolean {
    return this.element("loraConverterDialog")?.hidden === false;
  }

  /** True from "Convert & Install" until the flow ends; the dialog and the Model Manager stay open meanwhile. */
  running(): boolean {
    return this.converting;
  }

  wire(): void {
    this.element("openLoraConverter")?.addEventListener("click", () => void this.open());
    this.element("closeLoraConverter")?.addEventListener("click", () => this.close());
    this.element("cancelLoraConversion")?.addEventListener("click", () => this.close());
    this.element("chooseLoraSource")?.addEventListener("click", () => void this.chooseSource());
    this.form()?.addEventListener("submit", (event) => {
      event.preventDefault();
      void this.convert();
    });
    this.field("loraConversionName")?.addEventListener("input", () => {
      const packageId = this.field("loraConversionPackageId");
      if (packageId && packageId.value === "") packageId.value = slug(this.value("loraConversionName")) || "local-lora";
      this.updateState();
    });
    for (const id of ["loraConversionTrigger", "loraConversionUseTrigger", "loraConversionPackageId", "loraConversionVersion"]) {
      this.element(id)?.addEventListener("input", () => this.updateState());
      this.element(id)?.addEventListener("change", () => this.updateState());
    }
  }

  async open(): Promise<void> {
    const { ctx } = this.deps;
    if (!ctx.bridge.available) {
      ctx.toast(DESKTOP_ONLY_CONVERSION);
      return;
    }
    this.reset();
    const dialog = this.element("loraConverterDialog");
    if (dialog) dialog.hidden = false;
    const token = this.opens.begin();
    try {
      const answer = await ctx.bridge.invoke("get_lora_conversion_targets");
      if (!this.opens.isCurrent(token)) return;
      this.targets = targetsOf(answer);
      if (this.targets.length === 0) this.result("No installed model currently publishes a supported signed LoRA conversion contract.", "error");
    } catch (error) {
      if (!this.opens.isCurrent(token)) return;
      this.targets = [];
      this.result(`Compatible models could not be loaded: ${errorText(error)}`, "error");
    }
    this.updateState();
    this.element("chooseLoraSource")?.focus();
  }

  /** Closes the dialog unless a conversion runs (then only says so); false when it stays open. */
  close(): boolean {
    if (this.converting) {
      this.deps.ctx.toast(CLOSE_REFUSED_CONVERTING);
      return false;
    }
    if (!this.isOpen()) return true;
    this.opens.invalidate();
    this.picks.invalidate();
    this.source = null;
    this.targets = [];
    this.footer(false);
    const dialog = this.element("loraConverterDialog");
    if (dialog) dialog.hidden = true;
    this.element("openLoraConverter")?.focus();
    return true;
  }

  private reset(): void {
    this.source = null;
    this.targets = [];
    this.picks.invalidate();
    this.form()?.reset();
    const version = this.field("loraConversionVersion");
    if (version) version.value = DEFAULT_VERSION;
    for (const id of ["loraSourceFacts", "loraSourceSummary", "loraConversionResult"]) this.hide(id, true);
    this.footer(false);
    this.progress.reset();
    this.setText("loraSourceLine", "The original file remains untouched.");
    this.setChoose(false, CHOOSE);
  }

  async chooseSource(): Promise<void> {
    const { ctx } = this.deps;
    if (!ctx.bridge.available || this.converting) return;
    const token = this.picks.begin();
    this.setChoose(true, "Inspecting…");
    try {
      const answer = await ctx.bridge.invoke("pick_lora_conversion_source");
      if (!this.picks.isCurrent(token) || answer === null) return;
      this.showSource(answer);
    } catch (error) {
      if (!this.picks.isCurrent(token)) return;
      this.source = null;
      this.hide("loraSourceFacts", true);
      this.hide("loraSourceSummary", true);
      this.result(`Source inspection failed: ${errorText(error)}`, "error");
    } finally {
      if (this.picks.isCurrent(token)) {
        this.setChoose(false, CHOOSE);
        this.updateState();
      }
    }
  }

  private showSource(source: InspectedSource): void {
    this.source = source;
    const view = sourceView(source);
    const texts: [string, string][] = [
      ["loraSourceFile", view.file],
      ["loraSourceInventory", view.inventory],
      ["loraSourceRank", view.rank],
      ["loraSourceSha", view.sha256],
      ["loraSourceLine", view.line],
      ["loraSourceBaseModel", view.baseModel],
      ["loraSourceTriggerSource", view.triggerSource],
      ["loraSourceLicense", view.license],
      ["loraSourceUrl", view.sourceUrl],
    ];
    for (const [id, value] of texts) this.setText(id, value);
    this.hide("loraSourceFacts", false);
    this.hide("loraSourceSummary", false);
    const proposal = propose(source);
    this.setText("loraDetectedName", proposal.detectedName);
    this.setValue("loraConversionName", proposal.displayName);
    this.setValue("loraConversionPackageId", proposal.packageId);
    this.setValue("loraConversionVersion", proposal.version);
    this.setText("loraConversionModels", modelsLine(targetsFor(this.targets, source)));
    const triggers = source.candidateTriggers;
    this.setValue("loraConversionTrigger", triggers.join("\n"));
    const use = this.box();
    if (use) use.checked = triggers.length > 0;
    if (source.candidateCompatible) this.result("Ready to convert. Review the detected name and trigger if needed.", "plain");
    else this.result("Source is incompatible with the current converter and will not be converted.", "error");
  }

  async convert(): Promise<void> {
    const { ctx } = this.deps;
    const source = this.source;
    if (!ctx.bridge.available || this.converting || !source || this.button("convertLoraSource")?.disabled !== false) return;
    const form = this.form();
    if (form && !form.checkValidity()) {
      form.reportValidity();
      return;
    }
    const name = this.value("loraConversionName").trim() || "Converted LoRA";
    const triggers = triggerList(this.value("loraConversionTrigger"));
    const useTrigger = this.box()?.checked === true;
    if (useTrigger && triggers.length === 0) {
      this.result("Use Trigger requires at least one exact registered trigger.", "error");
      return;
    }
    const modelIds = targetsFor(this.targets, source).map((target) => target.modelId);

    this.converting = true;
    this.footer(false);
    this.updateState();
    this.setDisabled("closeLoraConverter", true);
    this.setDisabled("cancelLoraConversion", true);
    this.setDisabled("chooseLoraSource", true);
    this.result("Converting — checking exact targets and finite values, writing FP16 factors, signing, independently verifying, then installing the package…", "plain");
    this.progress.show({ label: "Choose Package Destination", percent: 0 });

    let unlisten: Unlisten | null = null;
    if (ctx.bridge.canListen) {
      try {
        unlisten = await ctx.bridge.listen(PROGRESS_EVENT, ({ payload }) => this.progress.show(payload));
      } catch {
        // Without progress events the conversion still runs; the panel keeps its own steps.
      }
    }
    let report: LoraConversionResult | null = null;
    let installed = false;
    try {
      const answer = await ctx.bridge.invoke("convert_lora_source", {
        request: {
          sourceToken: source.token,
          modelIds,
          loraId: this.value("loraConversionPackageId").trim(),
          loraVersion: this.value("loraConversionVersion").trim(),
          displayName: name,
          triggers,
          useTriggerByDefault: useTrigger,
        },
      });
      if (answer === null) {
        this.progress.reset();
        this.result("Conversion cancelled before a destination was chosen.", "plain");
        return;
      }
      // A package was made: this source is used up, whatever its install does.
      report = answer;
      this.source = null;
      const reviewToken = report.installReviewToken ?? "";
      // Thrown as its text, as native errors arrive, so the line quotes it without a prefix.
      if (!reviewToken) throw report.installReviewError || "The verified package did not receive a secure installation grant.";
      this.result(`Converted and verified: ${name}. Installing the exact saved package now…`, "plain");
      this.progress.show({ label: "Installing Verified LoRA", percent: 98 });
      const result = await ctx.bridge.invoke("install_lora_bundle", {
        reviewToken,
        licenseAcknowledged: true,
        deletePackageAfterInstall: false,
        recoveryInstallationId: null,
      });
      const installedFor = compatibleModelIds(result);
      await this.deps.afterInstall(installedFor.length > 0 ? installedFor : modelIds);
      const cleanup = !report.stagingCleanupComplete ? " Temporary converted factors could not be removed; the package itself is complete and the original source is unchanged." : "";
      this.result(
        `Converted, signed, verified, and installed: ${name}. The LoRA is ready beneath each compatible model, and the portable package remains available to keep or share. Distribution and use remain subject to the source LoRA's license. The original safetensors was preserved.${cleanup}`,
        "complete",
      );
      this.progress.finish("Installed and Ready");
      installed = true;
    } catch (error) {
      if (report) {
        this.progress.markError("Installation Stopped", "The portable package is safe, but it was not added to the LoRA library.");
        this.result(
          `The signed LoRA package was created and verified, but automatic installation failed: ${errorText(error)} Use Choose Package to install the saved .qorlora later.`,
          "error",
        );
      } else {
        this.progress.markError("Conversion Stopped", "Review the error below and try again.");
        this.result(`Conversion failed: ${errorText(error)}`, "error");
      }
    } finally {
      unlisten?.();
      this.converting = false;
      this.setDisabled("closeLoraConverter", false);
      this.setDisabled("cancelLoraConversion", false);
      this.setDisabled("chooseLoraSource", false);
      this.footer(installed);
      this.updateState();
      if (installed) this.element("cancelLoraConversion")?.focus();
    }
  }

  /** "Use Trigger" and "Convert & Install" follow the fields, the source and the targets. */
  private updateState(): void {
    const use = this.box();
    const noTriggers = triggerList(this.value("loraConversionTrigger")).length === 0;
    if (use) {
      use.disabled = noTriggers;
      if (noTriggers) use.checked = false;
    }
    const source = this.source;
    const blocked =
      this.converting ||
      !source ||
      !source.candidateCompatible ||
      targetsFor(this.targets, source).length === 0 ||
      ["loraConversionName", "loraConversionPackageId", "loraConversionVersion"].some((id) => this.value(id).trim() === "");
    this.setDisabled("convertLoraSource", blocked);
  }

  /** The footer: "Done" (primary) with Convert hidden after a success, else "Cancel" and Convert. */
  private footer(done: boolean): void {
    const cancel = this.button("cancelLoraConversion");
    if (cancel) {
      cancel.textContent = done ? "Done" : "Cancel";
      cancel.className = done ? "primary-button" : "ghost-button";
    }
    this.hide("convertLoraSource", done);
  }

  private result(message: string, style: ResultStyle): void {
    const line = this.element("loraConversionResult");
    if (!line) return;
    line.textContent = message;
    line.hidden = false;
    line.classList.toggle("error", style === "error");
    line.classList.toggle("complete", style === "complete");
  }

  private setChoose(disabled: boolean, label: string): void {
    const choose = this.button("chooseLoraSource");
    if (!choose) return;
    choose.disabled = disabled;
    choose.textContent = label;
  }

  private element(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  private button(id: string): HTMLButtonElement | null {
    const element = this.element(id);
    return element instanceof HTMLButtonElement ? element : null;
  }

  private form(): HTMLFormElement | null {
    const element = this.element("loraConversionForm");
    return element instanceof HTMLFormElement ? element : null;
  }

  private field(id: string): HTMLInputElement | HTMLTextAreaElement | null {
    const element = this.element(id);
    return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement ? element : null;
  }

  private box(): HTMLInputElement | null {
    const element = this.element("loraConversionUseTrigger");
    return element instanceof HTMLInputElement ? element : null;
  }

  private value(id: string): string {
    return this.field(id)?.value ?? "";
  }

  private setValue(id: string, value: string): void {
    const field = this.field(id);
    if (field) field.value = value;
  }

  private setText(id: string, value: string): void {
    const element = this.element(id);
    if (element) element.textContent = value;
  }

  private hide(id: string, hidden: boolean): void {
    const element = this.element(id);
    if (element) element.hidden = hidden;
  }

  private setDisabled(id: string, disabled: boolean): void {
    const control = this.button(id);
    if (control) control.disabled = disabled;
  }
}
