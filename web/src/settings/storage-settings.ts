// Workspace Settings' Storage tab and everything that shows the storage state: the policy form
// (choose, test, activate, roll back), the connection badge, the trust card and details, the
// top-bar pill and the storage gate. The engine is the authority on paths and write access; the
// page only refuses relative paths before asking.
import { errorText, type Bridge } from "../frame/bridge";
import { DESKTOP_ONLY } from "../frame/desktop-only";
import { GenerationToken } from "../frame/generation";
import { namePill } from "../frame/pill-name";
import type { SettingsPanel } from "../frame/settings-panel";
import type { VisualPrivacy } from "../frame/visual-privacy";
import type { StoragePolicy } from "../generated/commands";
import {
  gateText,
  isOffline,
  isReady,
  isUnconfigured,
  localCheck,
  offlineStatus,
  pillText,
  policyFromForm,
  readStorageStatus,
  storageDetails,
  testLineFromStatus,
  trustCard,
  UNCHANGED_LINE,
  type PolicyForm,
  type Status,
  type TestLine,
} from "./storage-text";

export interface StorageSettingsDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  privacy: VisualPrivacy;
  panel: SettingsPanel;
  /** The storage loop: paused while a change runs, scheduled again after it; it reads the status. */
  loop: { schedule(): void; pause(): void; read(): Promise<Status> };
  /** The storage ready flag changed or was set again: the queue button and the tools redraw. */
  readyChanged(): void;
}

type Badge = "Connecting" | "Live" | "Offline";

const BADGE_NOTES: Record<Badge, string> = {
  Connecting: "Connecting to AI Qor Studio…",
  Live: "AI Qor Studio is connected and ready.",
  Offline: "AI Qor Studio is reconnecting.",
};

export class StorageSettings {
  private last: Status | null = null;
  // The JSON text of the status shown last and the badge shown now: a poll that brings the same
  // status again changes nothing on the page.
  private shownText = "";
  private shownBadge: Badge | null = null;
  private ready: boolean;
  private offline = false;
  private changing = false;
  private unavailable = false;
  private tested: StoragePolicy | null = null;
  private readonly tests = new GenerationToken();
  private readonly firstLoads = new GenerationToken();
  private readonly changes = new GenerationToken();

  constructor(private readonly deps: StorageSettingsDeps) {
    this.ready = !deps.bridge.available;
  }

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private input(id: string): HTMLInputElement | null {
    const element = this.$(id);
    return element instanceof HTMLInputElement ? element : null;
  }

  isReady(): boolean {
    return this.ready;
  }

  isUnconfigured(): boolean {
    return this.last !== null && isUnconfigured(this.last);
  }

  isKnown(): boolean {
    return this.last !== null;
  }

  changeActive(): boolean {
    return this.changing;
  }

  private form(): PolicyForm {
    return {
      path: this.input("storagePath")?.value ?? "",
      mirror: this.input("storageMirrorSwitch")?.checked === true,
      mirrorPath: this.input("storageMirrorPath")?.value ?? "",
      shield: this.input("shieldOnDisconnectSwitch")?.checked !== false,
    };
  }

  wire(): void {
    for (const id of ["storagePath", "storageMirrorPath"]) this.$(id)?.addEventListener("input", () => this.resetTest());
    for (const id of ["storageMirrorSwitch", "shieldOnDisconnectSwitch"]) this.$(id)?.addEventListener("change", () => this.resetTest());
    this.$("browseStoragePath")?.addEventListener("click", () => void this.browse("storagePath"));
    this.$("browseMirrorPath")?.addEventListener("click", () => void this.browse("storageMirrorPath"));
    this.$("testStoragePolicy")?.addEventListener("click", () => void this.test());
    this.$("activateStoragePolicy")?.addEventListener("click", () => void this.activate());
    this.$("rollbackStoragePolicy")?.addEventListener("click", () => void this.rollback());
  }

  private writeLine(line: TestLine): void {
    const element = this.$("storageTestLine");
    if (!element) return;
    element.dataset.tone = line.tone;
    const title = element.querySelector(".test-title");
    if (title) title.textContent = line.title;
    const detail = element.querySelector(".test-detail");
    if (detail) detail.textContent = line.detail;
  }

  private setDisabled(id: string, disabled: boolean): void {
    const control = this.$<HTMLButtonElement>(id);
    if (control) control.disabled = disabled;
  }

  /** Every edit of the form: whatever was tested no longer describes it. */
  resetTest(): void {
    this.tests.invalidate();
    const field = this.$("storageMirrorField");
    if (field) field.hidden = !this.form().mirror;
    this.setDisabled("activateStoragePolicy", true);
    this.tested = null;
    this.writeLine(UNCHANGED_LINE);
  }

  private badge(state: Badge, error?: string): void {
    this.shownBadge = state;
    const element = this.$("storageConnection");
    if (element) element.dataset.tone = state === "Live" ? "ready" : state === "Offline" ? "error" : "neutral";
    const label = this.$("storageConnectionBadge");
    if (label) label.textContent = state;
    const note = this.$("storageConnectionNote");
    if (note) note.textContent = BADGE_NOTES[state];
    if (state === "Offline") this.writeLine({ title: "AI Qor Studio Is Reconnecting", detail: error ?? "", tone: "error" });
  }

  /** Start-up: the first read of the policy, then the loop every second. */
  async firstLoad(): Promise<void> {
    if (!this.deps.bridge.available) return;
    const token = this.firstLoads.begin();
    this.badge("Connecting");
    try {
      const status = await this.deps.loop.read();
      if (!this.firstLoads.isCurrent(token)) return;
      this.offline = false;
      this.badge("Live");
      this.fill(status);
    } catch (error) {
      if (!this.firstLoads.isCurrent(token)) return;
      this.offline = true;
      this.badge("Offline", errorText(error));
      this.present(offlineStatus(errorText(error), null));
    }
    this.deps.loop.schedule();
  }

  /** A poll answered. */
  answered(status: Status): void {
    if (this.changing) return;
    if (!this.offline && this.shownBadge === "Live" && JSON.stringify(status) === this.shownText) return;
    this.badge("Live");
    if (this.offline) {
      this.writeLine(testLineFromStatus(status));
      this.offline = false;
    }
    this.present(status);
  }

  /** A poll failed. */
  failed(detail: string): void {
    if (this.changing) return;
    this.offline = true;
    this.badge("Offline", detail);
    this.present(offlineStatus(detail, this.last));
  }

  /** A status fills the form with its policy (first load, activation, rollback). */
  private fill(status: Status): void {
    const { policy } = status;
    this.last = status;
    const path = this.input("storagePath");
    if (path && policy.storageRoot) path.value = policy.storageRoot;
    const shield = this.input("shieldOnDisconnectSwitch");
    if (shield) shield.checked = policy.shieldOnDisconnect;
    const mirror = this.input("storageMirrorSwitch");
    if (mirror) mirror.checked = policy.mirrorMode === "strict";
    const mirrorPath = this.input("storageMirrorPath");
    if (mirrorPath) mirrorPath.value = policy.mirrorRoot ?? "";
    const notice = this.$("storageSelectionNotice");
    const selection = status.selectionRequired;
    if (notice) {
      notice.hidden = !selection;
      notice.textContent = selection ? status.detail : "";
    }
    if (selection && path) path.value = "";
    this.resetTest();
    this.setDisabled("rollbackStoragePolicy", !status.rollbackAvailable);
    this.writeLine(testLineFromStatus(status));
    this.present(status);
  }

  /** Shows a status everywhere the page shows storage. */
  present(status: Status): void {
    this.last = status;
    this.shownText = JSON.stringify(status);
    this.ready = isReady(status);
    this.deps.readyChanged();

    const drive = this.$("driveButton");
    if (drive) {
      const pill = pillText(status);
      const title = drive.querySelector(".pill-title");
      if (title) title.textContent = pill.title;
      const detail = drive.querySelector(".pill-detail");
      if (detail) detail.textContent = pill.detail;
      namePill(drive, isUnconfigured(status) ? "Open Storage Setup" : "Open storage and privacy settings");
    }
    const card = trustCard(status);
    const set = (id: string, value: string) => {
      const element = this.$(id);
      if (element) element.textContent = value;
    };
    set("storageTrustIcon", card.icon);
    set("storageTrustTitle", card.title);
    set("storageTrustMessage", card.message);
    const trust = this.$("storageTrustCard");
    if (trust) trust.dataset.tone = this.ready ? "ready" : "warning";
    const privacyTab = this.$("privacySettingsView");
    set("settingsTitle", privacyTab && !privacyTab.hidden ? "Privacy Settings" : "Created Media Storage");
    const details = storageDetails(status);
    set("storageIdentity", details.identity);
    set("storageProtection", details.protection);
    set("storageLocation", details.storage);
    set("storageState", details.status);

    if (!this.ready) {
      this.unavailable = true;
      this.evaluateGate();
      return;
    }
    const gate = this.$("storageGate");
    if (gate) gate.hidden = true;
    if (this.unavailable) {
      this.unavailable = false;
      this.deps.toast("Storage available again — visual privacy remains on");
    }
  }

  /** The "Generation Unavailable" card, for the last status that is not ready. */
  evaluateGate(): void {
    const gate = this.$("storageGate");
    if (!gate) return;
    const status = this.last;
    if (status && isOffline(status)) {
      gate.hidden = true;
      return;
    }
    if (status && !isUnconfigured(status) && status.shieldOnDisconnect && !this.deps.privacy.isOn()) {
      this.deps.privacy.set(true, false);
    }
    const texts = gateText(status);
    const set = (selector: string, value: string) => {
      const element = gate.querySelector(selector);
      if (element) element.textContent = value;
    };
    set(".storage-gate-title", texts.title);
    set(".storage-gate-detail", texts.detail);
    set(".storage-gate-note", texts.note);
    set("button", texts.action);
    gate.hidden = this.deps.panel.isOpen();
  }

  private async browse(field: "storagePath" | "storageMirrorPath"): Promise<void> {
    const { bridge, toast } = this.deps;
    if (!bridge.available) {
      toast(DESKTOP_ONLY.folderSelection);
      return;
    }
    try {
      const folder = await bridge.invoke("pick_storage_folder");
      if (folder === null) return;
      const input = this.input(field);
      if (input) input.value = folder;
      this.resetTest();
    } catch (error) {
      this.writeLine({ title: "Storage Folder Was Not Selected", detail: errorText(error), tone: "error" });
    }
  }

  async test(): Promise<void> {
    const { bridge } = this.deps;
    const policy = policyFromForm(this.form());
    const token = this.tests.begin();
    const asked = JSON.stringify(this.form());
    const refused = localCheck(policy);
    if (refused) {
      this.writeLine(refused);
      this.setDisabled("activateStoragePolicy", true);
      return;
    }
    if (!bridge.available) {
      this.tested = { ...policy };
      this.writeLine({
        title: DESKTOP_ONLY.mockValidation,
        detail: `Path format accepted: ${policy.storageRoot}. The installed app will check availability and write access.`,
        tone: "ready",
      });
      this.setDisabled("activateStoragePolicy", false);
      return;
    }
    this.writeLine({ title: "Testing Configuration…", detail: "Checking folder availability and write access.", tone: "neutral" });
    const current = () => this.tests.isCurrent(token) && JSON.stringify(this.form()) === asked;
    try {
      const result = await bridge.invoke("test_storage_policy", { policy });
      if (!current()) return;
      if (!result.ok) {
        this.writeLine({ title: "Configuration Did Not Pass", detail: result.detail || result.state, tone: "error" });
        return;
      }
      this.tested = result.policy;
      const root = result.root || result.policy.storageRoot;
      this.writeLine({ title: "Configuration Test Passed", detail: `Writable folder available at ${root}. No setting has changed yet.`, tone: "ready" });
      this.setDisabled("activateStoragePolicy", false);
    } catch (error) {
      if (!current()) return;
      this.writeLine({ title: "Configuration Test Failed", detail: errorText(error), tone: "error" });
    }
  }

  /** Starts an activation or rollback: the loop pauses, both buttons wait. */
  private beginChange(): number {
    const token = this.changes.begin();
    this.changing = true;
    this.firstLoads.invalidate();
    this.deps.loop.pause();
    this.setDisabled("activateStoragePolicy", true);
    this.setDisabled("rollbackStoragePolicy", true);
    return token;
  }

  private endChange(token: number): void {
    if (!this.changes.isCurrent(token)) return;
    this.changing = false;
    this.setDisabled("rollbackStoragePolicy", !this.last?.rollbackAvailable);
    this.deps.loop.schedule();
  }

  async activate(): Promise<void> {
    const { bridge, toast, confirm } = this.deps;
    if (!bridge.available) {
      toast(DESKTOP_ONLY.prototypeStorage);
      return;
    }
    if (this.tested === null) return;
    if (!confirm("Activate this tested storage policy? The current policy will be kept as a rollback copy.")) return;
    if (this.changing) return;
    const policy = this.tested;
    const token = this.beginChange();
    try {
      const status = await bridge.invoke("activate_storage_policy", { policy });
      if (this.changes.isCurrent(token)) {
        this.fill(readStorageStatus(status));
        toast("Storage policy activated");
      }
    } catch (error) {
      if (this.changes.isCurrent(token)) this.writeLine({ title: "Activation Failed Safely", detail: errorText(error), tone: "error" });
    } finally {
      this.endChange(token);
    }
  }

  async rollback(): Promise<void> {
    const { bridge, toast, confirm } = this.deps;
    if (!bridge.available || this.changing) return;
    if (!confirm("Restore the previous working storage policy?")) return;
    const token = this.beginChange();
    try {
      await bridge.invoke("rollback_storage_policy");
      const status = await this.deps.loop.read();
      if (this.changes.isCurrent(token)) {
        this.fill(status);
        toast("Previous storage policy restored");
      }
    } catch (error) {
      if (this.changes.isCurrent(token)) this.writeLine({ title: "Rollback Was Not Applied", detail: errorText(error), tone: "error" });
    } finally {
      this.endChange(token);
    }
  }
}
