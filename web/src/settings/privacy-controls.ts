// The Privacy Controls the engine applies: hide covered folders, blur every preview, and also
// hide covered folders in the file manager. The switches stay disabled until the engine has been
// read once; each change sends exactly the one member that changed.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import type { PrivacyControls as PrivacyControlsAnswer } from "../generated/commands";

export const CONTROL_SWITCHES = {
  hideCoveredFolders: "hideCoveredFoldersSwitch",
  blurAllPreviews: "blurAllPreviewsSwitch",
  windowsHidden: "windowsHiddenSwitch",
} as const;

export type ControlName = keyof typeof CONTROL_SWITCHES;

export type PrivacyState = PrivacyControlsAnswer;

/** Every switch off: the state until the engine has been read. */
export const NO_CONTROLS: PrivacyState = Object.freeze({ hideCoveredFolders: false, blurAllPreviews: false, windowsHidden: false, hideSensitiveText: false });

export const STATUS = Object.freeze({
  unavailable: "Privacy settings are unavailable. Existing protection is preserved.",
  active: "Privacy settings are active.",
  later: "Privacy settings will load when the app is ready.",
  unchanged: "Privacy setting unchanged: ",
});

/** The switches of an answer, and no other member. */
export function privacyStateOf({ hideCoveredFolders, blurAllPreviews, windowsHidden, hideSensitiveText }: PrivacyControlsAnswer): PrivacyState {
  return { hideCoveredFolders, blurAllPreviews, windowsHidden, hideSensitiveText };
}

export class PrivacyControls {
  private state: PrivacyState = NO_CONTROLS;
  private readonly requests = new GenerationToken();

  constructor(
    private readonly doc: Document,
    private readonly bridge: Bridge,
  ) {}

  private switchOf(name: ControlName): HTMLInputElement | null {
    const element = this.doc.getElementById(CONTROL_SWITCHES[name]);
    return element instanceof HTMLInputElement ? element : null;
  }

  private status(text: string): void {
    const line = this.doc.getElementById("privacyControlsStatus");
    if (line) line.textContent = text;
  }

  current(): PrivacyState {
    return { ...this.state };
  }

  wire(): void {
    for (const name of Object.keys(CONTROL_SWITCHES) as ControlName[]) {
      const control = this.switchOf(name);
      control?.addEventListener("change", () => void this.change(name, control.checked));
    }
  }

  /** Start-up, every window focus and every opening of the panel (with the bridge). */
  async refresh(): Promise<void> {
    if (!this.bridge.available) return;
    const token = this.requests.begin();
    try {
      const answer = await this.bridge.invoke("get_privacy_controls");
      if (!this.requests.isCurrent(token)) return;
      this.show(privacyStateOf(answer));
      this.enable();
      this.status(STATUS.active);
    } catch {
      if (this.requests.isCurrent(token)) this.status(STATUS.later);
    }
  }

  private enable(): void {
    for (const name of Object.keys(CONTROL_SWITCHES) as ControlName[]) {
      const control = this.switchOf(name);
      if (control) control.disabled = false;
    }
  }

  async change(name: ControlName, value: boolean): Promise<void> {
    const previous = this.state;
    const token = this.requests.begin();
    try {
      const answer = await this.bridge.invoke("set_privacy_controls", { request: { [name]: value } });
      if (!this.requests.isCurrent(token)) return;
      this.show(privacyStateOf(answer));
      this.status(STATUS.active);
    } catch (error) {
      if (!this.requests.isCurrent(token)) return;
      this.show(previous);
      this.status(STATUS.unchanged + errorText(error));
    }
  }

  /** The switches and the page-wide marks follow a state. */
  show(state: PrivacyState): void {
    this.state = state;
    for (const name of Object.keys(CONTROL_SWITCHES) as ControlName[]) {
      const control = this.switchOf(name);
      if (control) control.checked = state[name];
    }
    this.doc.body.classList.toggle("privacy-folders", state.hideCoveredFolders);
    this.doc.body.classList.toggle("privacy-all-previews", state.blurAllPreviews);
  }
}
