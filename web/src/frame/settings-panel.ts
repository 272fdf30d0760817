// The frame of Workspace Settings: a non-modal side panel with a Storage and a Privacy tab. Its
// contents (storage policy, privacy controls) fill themselves in through the hooks.
import type { Bridge } from "./bridge";
import { focusReturnTarget } from "./focus-fallback";
import type { FrameHooks } from "./hooks";
import { scrollIntoViewGently } from "./scroll";

export type SettingsTab = "storage" | "privacy";

export class SettingsPanel {
  private returnFocus: HTMLElement | null = null;

  constructor(
    private readonly doc: Document,
    private readonly bridge: Bridge,
    private readonly hooks: Pick<FrameHooks, "refreshPrivacyControls" | "storageReady" | "storageUnconfigured" | "storagePolicyKnown" | "showStorageGate">,
  ) {}

  private get panel(): HTMLElement | null {
    return this.doc.getElementById("securityPopover");
  }

  isOpen(): boolean {
    return this.panel?.classList.contains("open") === true;
  }

  open(open = !this.isOpen()): void {
    const panel = this.panel;
    if (!panel) return;
    const driveButton = this.doc.getElementById("driveButton");
    const gate = this.doc.getElementById("storageGate");
    if (open) {
      if (this.bridge.available) this.hooks.refreshPrivacyControls();
      const focused = this.doc.activeElement;
      if (focused instanceof HTMLElement && focused !== this.doc.body && !panel.contains(focused)) {
        this.returnFocus = focused;
      }
      panel.classList.add("open");
      panel.setAttribute("aria-hidden", "false");
      panel.inert = false;
      driveButton?.setAttribute("aria-expanded", "true");
      panel.scrollTop = 0;
      if (gate && !this.hooks.storageReady()) gate.hidden = true;
      requestAnimationFrame(() => this.doc.getElementById("closeSettings")?.focus());
      return;
    }
    const focusWasInside = panel.contains(this.doc.activeElement);
    panel.classList.remove("open");
    panel.setAttribute("aria-hidden", "true");
    panel.inert = true;
    driveButton?.setAttribute("aria-expanded", "false");
    if (!this.hooks.storageReady() && this.hooks.storagePolicyKnown()) this.hooks.showStorageGate();
    const target = this.returnFocus;
    this.returnFocus = null;
    if (focusWasInside) focusReturnTarget(target)?.focus();
  }

  showTab(name: string): void {
    const tab: SettingsTab = name === "privacy" ? "privacy" : "storage";
    const storage = this.doc.getElementById("storageSettingsView");
    const privacy = this.doc.getElementById("privacySettingsView");
    if (storage) storage.hidden = tab !== "storage";
    if (privacy) privacy.hidden = tab !== "privacy";
    for (const button of this.doc.querySelectorAll<HTMLElement>("[data-settings-tab]")) {
      button.setAttribute("aria-pressed", String(button.dataset.settingsTab === tab));
    }
    const title = this.doc.getElementById("settingsTitle");
    if (title) title.textContent = tab === "privacy" ? "Privacy Settings" : "Created Media Storage";
    if (this.panel) this.panel.scrollTop = 0;
  }

  /** Opens the panel on its Storage tab with the folder field ready for a choice. */
  openStorageSetup(): void {
    this.showTab("storage");
    this.open(true);
    this.focusStorageField();
  }

  wire(): void {
    this.doc.getElementById("driveButton")?.addEventListener("click", () => {
      const opening = !this.isOpen();
      this.open(opening);
      if (opening && this.hooks.storageUnconfigured()) this.focusStorageField();
    });
    this.doc.getElementById("closeSettings")?.addEventListener("click", () => this.open(false));
    for (const button of this.doc.querySelectorAll<HTMLElement>("[data-settings-tab]")) {
      button.addEventListener("click", () => this.showTab(button.dataset.settingsTab ?? "storage"));
    }
    this.doc.querySelector("#storageGate button")?.addEventListener("click", () => this.openStorageSetup());
  }

  // Runs after the frame that focuses the close button, so the folder field keeps the focus.
  private focusStorageField(): void {
    requestAnimationFrame(() => {
      const field = this.doc.getElementById("storagePath");
      if (!field) return;
      const card = field.closest(".settings-card") ?? field;
      scrollIntoViewGently(card);
      field.focus({ preventScroll: true });
    });
  }
}
