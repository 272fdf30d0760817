// "Install AI Model Package": a signed package chosen in the native dialog and reviewed natively,
// shown in a card with two required confirmations, installed under an id of the page's own while
// its progress is followed, and ended in the completion dialog.
import { setText } from "../../create/dom";
import { errorText } from "../../frame/bridge";
import { GenerationToken } from "../../frame/generation";
import type { ModelInstallResult } from "../../generated/commands";
import type { ManagerContext } from "../context";
import { InstallProgress } from "./progress";
import { holdReview, installEnabled, installQuestion, makeInstallId, reviewView, showPackageFacts, type Review } from "./review";

const CHOOSE = "Choose Package";
const INSTALL = "Install Model Package";

export interface InstallerDeps {
  ctx: ManagerContext;
  doc: Document;
  /** True while the Model Manager is open on the Images or Tools tab. */
  acceptsReview(): boolean;
  /** A model refresh without its count toast. */
  refreshModels(): Promise<void>;
  /** After an assistant package: the assistants' availability is read again. */
  reloadAssistants(): Promise<void>;
  showCompletion(result: ModelInstallResult): void;
  hideCompletion(): void;
}

export class ModelInstaller {
  private review: Review | null = null;
  private readonly picks = new GenerationToken();
  private readonly installs = new GenerationToken();
  readonly progress: InstallProgress;

  constructor(private readonly deps: InstallerDeps) {
    this.progress = new InstallProgress(deps.ctx.bridge, deps.doc, (text, error) => deps.ctx.toast(text, error));
  }

  /** True while an install of this screen runs. */
  installing(): boolean {
    return this.progress.activeId() !== "";
  }

  wire(): void {
    this.button("chooseModelPackage")?.addEventListener("click", () => void this.choose());
    this.button("installModelPackage")?.addEventListener("click", () => void this.install());
    this.button("cancelModelPackage")?.addEventListener("click", () => this.discard());
    this.button("cancelModelInstall")?.addEventListener("click", () => void this.progress.cancel());
    for (const id of ["modelPackagePublisherConfirm", "modelPackageLicenseConfirm"]) {
      this.box(id)?.addEventListener("change", () => this.updateInstallButton());
    }
  }

  /** Closing the Model Manager: answers of earlier picks and installs no longer apply. */
  invalidate(): void {
    this.picks.invalidate();
    this.installs.invalidate();
    this.setChooseReady();
  }

  async choose(): Promise<void> {
    const { ctx } = this.deps;
    if (!ctx.bridge.available) return;
    const token = this.picks.begin();
    this.installs.invalidate();
    this.deps.hideCompletion();
    this.setDisabled("cancelModelPackage", false);
    const choose = this.button("chooseModelPackage");
    if (choose) {
      choose.disabled = true;
      choose.textContent = "Verifying…";
    }
    try {
      const answer = await ctx.bridge.invoke("pick_model_bundle");
      if (!this.picks.isCurrent(token) || !this.deps.acceptsReview() || answer === null) return;
      this.show(holdReview(answer));
    } catch (error) {
      if (!this.picks.isCurrent(token)) return;
      this.discard();
      ctx.toast(`Package rejected: ${errorText(error)}`, true);
    } finally {
      if (this.picks.isCurrent(token)) this.setChooseReady();
    }
  }

  async install(): Promise<void> {
    const { ctx } = this.deps;
    const review = this.review;
    if (!ctx.bridge.available || !review || !this.installAllowed()) return;
    if (!ctx.confirm(installQuestion(review))) return;
    const installId = makeInstallId();
    const token = this.installs.begin();
    const install = this.button("installModelPackage");
    if (install) {
      install.disabled = true;
      install.textContent = "Installing…";
    }
    this.setDisabled("chooseModelPackage", true);
    this.setDisabled("cancelModelPackage", true);
    this.progress.start(installId);
    try {
      const result = await ctx.bridge.invoke("install_model_bundle", {
        installId,
        reviewToken: review.reviewToken,
        licenseAcknowledged: true,
        deletePackageAfterInstall: this.box("modelPackageDeleteAfter")?.checked === true,
      });
      this.progress.stop(installId);
      this.discard();
      await this.deps.refreshModels();
      if (review.packageKind === "assistant") await this.deps.reloadAssistants();
      if (this.installs.isCurrent(token)) this.deps.showCompletion(result);
    } catch (error) {
      if (!this.installs.isCurrent(token)) return;
      if (install) install.textContent = INSTALL;
      this.progress.stop(installId);
      this.updateInstallButton();
      this.setDisabled("chooseModelPackage", false);
      ctx.toast(`Model not installed: ${errorText(error)}`, true);
    } finally {
      const active = this.progress.activeId();
      if (active === "" || active === installId) this.setDisabled("cancelModelPackage", false);
      this.progress.stop(installId);
    }
  }

  /** "Cancel": the review goes and the card with it; not while an install runs. */
  discard(): void {
    if (this.installing()) return;
    this.picks.invalidate();
    this.review = null;
    const card = this.deps.doc.getElementById("modelPackageReview");
    if (card) card.hidden = true;
    this.clearBoxes();
    const line = this.deps.doc.getElementById("modelPackageCompatibility");
    if (line) {
      line.textContent = "";
      line.hidden = true;
    }
    const install = this.button("installModelPackage");
    if (install) {
      install.disabled = true;
      install.textContent = INSTALL;
    }
    this.setChooseReady();
  }

  private show(review: Review): void {
    const { doc } = this.deps;
    this.review = review;
    this.clearBoxes();
    const view = reviewView(review);
    setText("modelPackageName", view.name);
    setText("modelPackageSummary", view.summary);
    showPackageFacts(doc, "modelPackage", view);
    const line = doc.getElementById("modelPackageCompatibility");
    if (line) {
      line.textContent = view.compatibility ?? "";
      line.hidden = view.compatibility === null;
    }
    const card = doc.getElementById("modelPackageReview");
    if (card) card.hidden = false;
    const install = this.button("installModelPackage");
    if (install) install.textContent = INSTALL;
    this.updateInstallButton();
  }

  private installAllowed(): boolean {
    return installEnabled({
      review: this.review,
      publisherConfirmed: this.box("modelPackagePublisherConfirm")?.checked === true,
      licenseConfirmed: this.box("modelPackageLicenseConfirm")?.checked === true,
      installing: this.installing(),
    });
  }

  private updateInstallButton(): void {
    this.setDisabled("installModelPackage", !this.installAllowed());
  }

  private clearBoxes(): void {
    for (const id of ["modelPackagePublisherConfirm", "modelPackageLicenseConfirm", "modelPackageDeleteAfter"]) {
      const box = this.box(id);
      if (box) box.checked = false;
    }
  }

  private setChooseReady(): void {
    const choose = this.button("chooseModelPackage");
    if (!choose) return;
    choose.disabled = false;
    choose.textContent = CHOOSE;
  }

  private setDisabled(id: string, disabled: boolean): void {
    const control = this.button(id);
    if (control) control.disabled = disabled;
  }

  private button(id: string): HTMLButtonElement | null {
    const element = this.deps.doc.getElementById(id);
    return element instanceof HTMLButtonElement ? element : null;
  }

  private box(id: string): HTMLInputElement | null {
    const element = this.deps.doc.getElementById(id);
    return element instanceof HTMLInputElement ? element : null;
  }
}
