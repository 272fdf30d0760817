// The two further screen-privacy switches of Workspace Settings: Hide Other Sensitive Text
// (stored) and Shield When App Loses Focus (not stored, off at every start).
import type { DialogGuard } from "./dialog-guard";
import { readHideSensitiveText, STORAGE_KEYS, writeText } from "./storage-keys";
import type { VisualPrivacy } from "./visual-privacy";

export class SensitiveText {
  constructor(
    private readonly body: HTMLElement,
    private readonly settingsSwitch: HTMLInputElement | null,
  ) {}

  set(on: boolean): void {
    this.body.classList.toggle("privacy-text", on);
    if (this.settingsSwitch) this.settingsSwitch.checked = on;
    writeText(STORAGE_KEYS.hideSensitiveText, String(on));
  }

  /** Start-up: the class and the switch follow the stored choice; nothing is written back. */
  restore(): void {
    const on = readHideSensitiveText();
    this.body.classList.toggle("privacy-text", on);
    if (this.settingsSwitch) this.settingsSwitch.checked = on;
  }
}

/**
 * Switches Visual Privacy on when the window loses focus to another application, but not when a
 * native dialog of this application took the focus.
 */
export class FocusShield {
  constructor(
    private readonly settingsSwitch: HTMLInputElement | null,
    private readonly guard: DialogGuard,
    private readonly privacy: VisualPrivacy,
  ) {}

  enabled(): boolean {
    return this.settingsSwitch?.checked === true;
  }

  windowBlurred(): void {
    if (this.enabled() && !this.guard.active()) this.privacy.set(true, false);
  }
}
