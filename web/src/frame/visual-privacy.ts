// Visual Privacy: while on, every preview and thumbnail is masked (body class "privacy-mode")
// and the native side is told, so that it can keep its own surfaces in step.
import { errorText, type Bridge } from "./bridge";
import { GenerationToken } from "./generation";
import type { FrameHooks } from "./hooks";
import { namePill } from "./pill-name";
import { STORAGE_KEYS, writeText } from "./storage-keys";
import type { Toast } from "./toast";

const ON = {
  glyph: "⊘",
  title: "Visuals Hidden",
  detail: "Runs continue safely",
  compare: "Show Images",
  announcement: "All media previews and thumbnails are hidden",
};
const OFF = {
  glyph: "◉",
  title: "Visual Privacy",
  detail: "Media Visible",
  compare: "Hide Images",
  announcement: "Media is visible again",
};

export const PRIVACY_SYNC_FAILED = "Visual Privacy was not synchronized: ";

/** Media may be shown exactly when Visual Privacy is off; every screen asks before showing one. */
export function visualsAllowed(body: HTMLElement = document.body): boolean {
  return !body.classList.contains("privacy-mode");
}

export class VisualPrivacy {
  // A refusal rolls back only while no newer change has been made since.
  private readonly changes = new GenerationToken();

  constructor(
    private readonly doc: Document,
    private readonly bridge: Bridge,
    private readonly toast: Toast,
    private readonly hooks: Pick<FrameHooks, "unloadPreviews" | "loadVisiblePreviews" | "refreshCompareIfOpen">,
  ) {}

  isOn(): boolean {
    return !visualsAllowed(this.doc.body);
  }

  set(on: boolean, announce = true, tellNative = true): void {
    const was = this.isOn();
    const token = this.changes.begin();
    const texts = on ? ON : OFF;
    this.doc.body.classList.toggle("privacy-mode", on);

    const button = this.doc.getElementById("privacyButton");
    if (button) {
      button.classList.toggle("active", on);
      button.setAttribute("aria-pressed", String(on));
      setText(button.querySelector(".privacy-glyph"), texts.glyph);
      setText(button.querySelector(".privacy-title"), texts.title);
      setText(button.querySelector(".privacy-detail"), texts.detail);
      namePill(button, "Toggle Visual Privacy");
    }
    const settingsSwitch = this.doc.getElementById("visualPrivacySwitch");
    if (settingsSwitch instanceof HTMLInputElement) settingsSwitch.checked = on;
    const compare = this.doc.getElementById("comparePrivacyButton");
    if (compare) {
      compare.textContent = texts.compare;
      compare.setAttribute("aria-pressed", String(on));
    }
    writeText(STORAGE_KEYS.visualPrivacy, String(on));

    if (tellNative && this.bridge.available) {
      this.bridge.invoke("set_visual_privacy", { enabled: on }).catch((error: unknown) => {
        if (!this.changes.isCurrent(token)) return;
        this.set(was, false, false);
        this.toast.show(PRIVACY_SYNC_FAILED + errorText(error), true);
      });
    }

    if (on) {
      this.hooks.unloadPreviews();
    } else {
      this.hooks.loadVisiblePreviews();
      this.hooks.refreshCompareIfOpen();
    }
    if (announce) this.toast.show(texts.announcement);
  }

  toggle(): void {
    this.set(!this.isOn());
  }
}

function setText(element: Element | null, text: string): void {
  if (element) element.textContent = text;
}
