// Installing a runtime package: chosen in the native dialog and inspected as a runtime
// operation, reviewed in the "Verified Package" card, and installed (not activated) after the
// fingerprint box is ticked and the install is confirmed.
import { el } from "../create/dom";
import { errorText } from "../frame/bridge";
import { outsideLink } from "../frame/outside-link";
import type { RuntimeInstall } from "../generated/commands";
import type { OperationRunner } from "./operation";
import { reviewLabel, runtimeInstallEnabled, runtimeReviewView, type RuntimeReview } from "./review";

const CHOOSE = "Choose Package";

export interface RuntimeInstallerDeps {
  doc: Document;
  runner: OperationRunner;
  available: boolean;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  /** A quiet inventory refresh. */
  refresh(): Promise<void>;
}

export class RuntimeInstaller {
  private review: RuntimeReview | null = null;

  constructor(private readonly deps: RuntimeInstallerDeps) {}

  wire(): void {
    this.element("chooseRuntimePackage")?.addEventListener("click", () => void this.choose());
    this.element("installRuntimePackage")?.addEventListener("click", () => void this.install());
    this.element("cancelRuntimePackage")?.addEventListener("click", () => this.cancel());
    this.element("runtimePackagePublisherConfirm")?.addEventListener("change", () => this.updateInstallButton());
  }

  async choose(): Promise<void> {
    const { deps } = this;
    if (!deps.available || deps.runner.active()) return;
    this.setChoose(true, "Verifying…");
    try {
      const answer = await deps.runner.run("pick_runtime_package", {}, "Choose a package, then its publisher signature and every payload hash will be verified.");
      if (answer !== null) this.show(answer);
    } catch (error) {
      this.discard();
      deps.toast(`Runtime package rejected: ${errorText(error)}`, true);
    } finally {
      this.setChoose(false, CHOOSE);
    }
  }

  async install(): Promise<void> {
    const { deps } = this;
    const review = this.review;
    if (!review || !this.installAllowed()) return;
    const label = reviewLabel(review);
    if (!deps.confirm(`Install ${label}? It will be verified again and published in AI Qor Studio's managed runtime store, but it will not become active until you choose Activate.`)) return;
    let answer: RuntimeInstall;
    try {
      answer = await deps.runner.run("install_runtime_package", { reviewToken: review.reviewToken }, `Installing ${label}`);
    } catch (error) {
      deps.toast(`Runtime not installed: ${errorText(error)}`, true);
      return;
    }
    this.discard();
    await deps.refresh();
    deps.toast(
      answer.disposition === "alreadyInstalled"
        ? `${label} was already installed and verified. Choose Activate when ready.`
        : `${label} installed and verified. Choose Activate when ready.`,
    );
  }

  /** "Cancel": the review goes, unless an operation runs. */
  cancel(): void {
    if (this.deps.runner.active()) return;
    this.discard();
  }

  /** The review goes and the card with it; the Install state follows. */
  discard(): void {
    this.review = null;
    const card = this.element("runtimePackageReview");
    if (card) card.hidden = true;
    this.untick();
    this.element("runtimePackageLicenses")?.replaceChildren();
    const line = this.element("runtimePackageCompatibility");
    if (line) {
      line.textContent = "";
      line.hidden = true;
    }
    this.updateInstallButton();
  }

  /** Recomputes whether "Install Runtime Package" may be pressed. */
  updateInstallButton(): void {
    const install = this.element("installRuntimePackage");
    if (install instanceof HTMLButtonElement) install.disabled = !this.installAllowed();
  }

  private show(review: RuntimeReview): void {
    const { doc } = this.deps;
    this.review = review;
    this.untick();
    const view = runtimeReviewView(review);
    const texts: [string, string][] = [
      ["runtimePackageName", view.name],
      ["runtimePackageTarget", view.target],
      ["runtimePackagePublisher", view.publisher],
      ["runtimePackageProvides", view.provides],
      ["runtimePackageRequires", view.requires],
      ["runtimePackageSize", view.size],
      ["runtimePackageFiles", view.files],
    ];
    for (const [id, value] of texts) {
      const element = this.element(id);
      if (element) element.textContent = value;
    }
    const records = view.licenses.map((record) =>
      el(
        "li",
        {},
        el("strong", { text: record.component }),
        el("span", { text: record.name }),
        record.url !== null && outsideLink(doc, "Review Authoritative Source", record.url),
      ),
    );
    this.element("runtimePackageLicenses")?.replaceChildren(
      ...(records.length > 0 ? records : [el("li", { className: "manager-message", text: "No signed license records were returned." })]),
    );
    const line = this.element("runtimePackageCompatibility");
    if (line) {
      line.textContent = view.problems ?? "";
      line.hidden = view.problems === null;
    }
    const card = this.element("runtimePackageReview");
    if (card) card.hidden = false;
    this.updateInstallButton();
  }

  private installAllowed(): boolean {
    return runtimeInstallEnabled({
      review: this.review,
      confirmed: this.box()?.checked === true,
      operating: this.deps.runner.active(),
    });
  }

  private setChoose(disabled: boolean, label: string): void {
    const choose = this.element("chooseRuntimePackage");
    if (!(choose instanceof HTMLButtonElement)) return;
    choose.disabled = disabled;
    choose.textContent = label;
  }

  private box(): HTMLInputElement | null {
    const box = this.element("runtimePackagePublisherConfirm");
    return box instanceof HTMLInputElement ? box : null;
  }

  private untick(): void {
    const box = this.box();
    if (box) box.checked = false;
  }

  private element(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }
}
