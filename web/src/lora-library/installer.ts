// "Install LoRA Package": a signed .qorlora chosen in the native dialog and reviewed natively,
// shown in the "Verified LoRA Package" card with two required confirmations, installed (or, for
// a recovery row, used to repair its interrupted installation) and ended in the completion
// dialog after the LoRA inventories and the library have been read again.
import { setText } from "../create/dom";
import { errorText } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import type { LoraInstallResult } from "../generated/commands";
import { showPackageFacts } from "../model-manager/install/review";
import type { LoraContext } from "./context";
import { compatibleModelIds, loraInstallEnabled, loraInstallQuestion, loraReviewView, type LoraReview } from "./review";

const CHOOSE = "Choose Package";
const INSTALL = "Install LoRA Package";
const INSTALLING = "Installing and Verifying…";

const BOXES = ["loraPackagePublisherConfirm", "loraPackageLicenseConfirm", "loraPackageDeleteAfter"] as const;

export interface LoraInstallerDeps {
  ctx: LoraContext;
  doc: Document;
  /** The inventories and the library read again after an install, for these models. */
  afterInstall(modelIds: readonly string[]): Promise<void>;
  showCompletion(result: LoraInstallResult): void;
}

export class LoraInstaller {
  private review: LoraReview | null = null;
  private recoveryId: string | null = null;
  private installing = false;
  private readonly picks = new GenerationToken();
  private readonly installs = new GenerationToken();

  constructor(private readonly deps: LoraInstallerDeps) {}

  /** True while a LoRA install of this screen runs. */
  running(): boolean {
    return this.installing;
  }

  wire(): void {
    this.button("chooseLoraPackage")?.addEventListener("click", () => void this.choose());
    this.button("installLoraPackage")?.addEventListener("click", () => void this.install());
    this.button("cancelLoraPackage")?.addEventListener("click", () => this.discard());
    for (const id of BOXES.slice(0, 2)) this.box(id)?.addEventListener("change", () => this.updateInstallButton());
  }

  /** Closing the Model Manager: answers of earlier picks and installs no longer apply. */
  invalidate(): void {
    this.picks.invalidate();
    this.installs.invalidate();
    this.setChoose(false, CHOOSE);
  }

  /** Chooses and reviews a package; with an installation id, to repair that installation. */
  async choose(recoveryId: string | null = null): Promise<void> {
    const { ctx } = this.deps;
    if (!ctx.bridge.available || this.button("chooseLoraPackage")?.disabled === true) return;
    this.discard();
    const token = this.picks.begin();
    this.installs.invalidate();
    this.setChoose(true, "Verifying…");
    try {
      const answer = await ctx.bridge.invoke("pick_lora_bundle");
      if (!this.picks.isCurrent(token) || !ctx.manager.isOpen() || ctx.manager.kind() !== "lora" || answer === null) return;
      this.show(answer, recoveryId);
    } catch (error) {
      if (!this.picks.isCurrent(token)) return;
      this.discard();
      ctx.toast(`LoRA package rejected: ${errorText(error)}`, true);
    } finally {
      if (this.picks.isCurrent(token)) this.setChoose(false, CHOOSE);
    }
  }

  async install(): Promise<void> {
    const { ctx } = this.deps;
    const review = this.review;
    if (!ctx.bridge.available || !review || !this.installAllowed()) return;
    if (!ctx.confirm(loraInstallQuestion(review, ctx.models()))) return;
    const recoveryInstallationId = this.recoveryId;
    const deletePackageAfterInstall = this.box("loraPackageDeleteAfter")?.checked === true;
    this.installing = true;
    const token = this.installs.begin();
    this.updateInstallButton();
    this.setChoose(true);
    try {
      let result: LoraInstallResult;
      try {
        result = await ctx.bridge.invoke("install_lora_bundle", {
          reviewToken: review.reviewToken,
          licenseAcknowledged: true,
          deletePackageAfterInstall,
          recoveryInstallationId,
        });
      } catch (error) {
        if (this.installs.isCurrent(token)) {
          this.setChoose(false);
          ctx.toast(`LoRA not installed: ${errorText(error)}`, true);
        }
        return;
      }
      this.installing = false;
      this.discard();
      await this.deps.afterInstall(compatibleModelIds(review));
      if (this.installs.isCurrent(token)) this.deps.showCompletion(result);
    } finally {
      this.installing = false;
      this.updateInstallButton();
    }
  }

  /** "Cancel": the review goes and the card with it; not while its install runs. */
  discard(): void {
    if (this.installing) return;
    this.picks.invalidate();
    this.review = null;
    this.recoveryId = null;
    const card = this.element("loraPackageReview");
    if (card) card.hidden = true;
    for (const id of BOXES) {
      const box = this.box(id);
      if (box) box.checked = false;
    }
    this.compatibilityLine(null);
    this.updateInstallButton();
    this.setChoose(false, CHOOSE);
  }

  private show(review: LoraReview, recoveryId: string | null): void {
    const { doc, ctx } = this.deps;
    this.review = review;
    this.recoveryId = recoveryId;
    const view = loraReviewView(review, ctx.models());
    setText("loraPackageName", view.name);
    setText("loraPackageSummary", view.summary);
    setText("loraPackageModels", view.models);
    showPackageFacts(doc, "loraPackage", view);
    this.compatibilityLine(view.compatibility);
    const card = this.element("loraPackageReview");
    if (card) card.hidden = false;
    this.updateInstallButton();
  }

  private compatibilityLine(line: { text: string; style: "information" | "incompatible" } | null): void {
    const element = this.element("loraPackageCompatibility");
    if (!element) return;
    element.textContent = line?.text ?? "";
    element.hidden = line === null;
    element.classList.toggle("information", line?.style === "information");
    element.classList.toggle("incompatible", line === null || line.style === "incompatible");
  }

  private installAllowed(): boolean {
    return loraInstallEnabled({
      review: this.review,
      publisherConfirmed: this.box("loraPackagePublisherConfirm")?.checked === true,
      licenseConfirmed: this.box("loraPackageLicenseConfirm")?.checked === true,
      installing: this.installing,
    });
  }

  /** Install follows the review and the boxes; its label shows an install in flight. */
  updateInstallButton(): void {
    const install = this.button("installLoraPackage");
    if (!install) return;
    install.disabled = !this.installAllowed();
    install.textContent = this.installing ? INSTALLING : INSTALL;
  }

  private setChoose(disabled: boolean, label?: string): void {
    const choose = this.button("chooseLoraPackage");
    if (!choose) return;
    choose.disabled = disabled;
    if (label !== undefined) choose.textContent = label;
  }

  private element(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  private button(id: string): HTMLButtonElement | null {
    const element = this.element(id);
    return element instanceof HTMLButtonElement ? element : null;
  }

  private box(id: string): HTMLInputElement | null {
    const element = this.element(id);
    return element instanceof HTMLInputElement ? element : null;
  }
}
