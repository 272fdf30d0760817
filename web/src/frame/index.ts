// The frame every screen uses, built once by the start-up when the script starts (the bridge is
// looked up here, once), and its part of the page's start-up.
import { Bridge, lookupNativeInterface } from "./bridge";
import { confirmWithGuard } from "./confirm";
import { DialogGuard } from "./dialog-guard";
import { EscapeOrder } from "./escape-order";
import type { FrameHooks } from "./hooks";
import { intersectionWatcher, LazyLoader } from "./lazy-loader";
import { ModalFocusManager } from "./modal-focus";
import { listenNativeEvents } from "./native-events";
import { FocusShield, SensitiveText } from "./privacy-switches";
import { SettingsPanel } from "./settings-panel";
import { Sheets } from "./sheets";
import { wireShortcuts } from "./shortcuts";
import { readText, readVisualPrivacy, STORAGE_KEYS } from "./storage-keys";
import { TextSize } from "./text-size";
import { Theme } from "./theme";
import { Toast } from "./toast";
import { TopBarFit } from "./topbar-fit";
import { Views } from "./views";
import { VisualPrivacy } from "./visual-privacy";

function input(id: string): HTMLInputElement | null {
  const element = document.getElementById(id);
  return element instanceof HTMLInputElement ? element : null;
}

/** The frame, asking the screens for what the hooks name. */
export function createFrame(hooks: FrameHooks) {
  const guard = new DialogGuard();
  const bridge = new Bridge(lookupNativeInterface(window), guard);
  const toast = new Toast(document.getElementById("toast"));
  const privacy = new VisualPrivacy(document, bridge, toast, hooks);
  const textSizeSelect = document.getElementById("textSize");
  return {
    guard,
    bridge,
    toast,
    privacy,
    confirm: (message: string) => confirmWithGuard(guard, message),
    dialogGuardActive: () => guard.active(),
    textSize: new TextSize(bridge, textSizeSelect instanceof HTMLSelectElement ? textSizeSelect : null),
    theme: new Theme(document.body, document.getElementById("themeToggle")),
    sensitiveText: new SensitiveText(document.body, input("hideSensitiveTextSwitch")),
    focusShield: new FocusShield(input("focusShieldSwitch"), guard, privacy),
    views: new Views(document, hooks),
    settings: new SettingsPanel(document, bridge, hooks),
    sheets: new Sheets(document),
    topBar: new TopBarFit(document),
    modals: new ModalFocusManager(document),
    escapeOrder: new EscapeOrder(document),
    lazy: new LazyLoader<Element>(intersectionWatcher()),
  };
}

export type Frame = ReturnType<typeof createFrame>;

/** Start-up: the window focus listeners of the dialog guard and the focus shield. */
export function listenWindowFocus(frame: Frame): void {
  window.addEventListener("focus", () => frame.guard.windowFocused());
  window.addEventListener("blur", () => frame.focusShield.windowBlurred());
}

/** Start-up: the stored text size (not stored again) and the modal focus manager. */
export function applyTextSizeAndModals(frame: Frame): void {
  frame.textSize.apply(readText(STORAGE_KEYS.uiZoom), false);
  frame.modals.install();
}

/** Start-up: the frame's own handlers and the native events. */
export function wireFrame(frame: Frame): void {
  const { privacy, settings, sensitiveText, textSize, theme, views, sheets, topBar } = frame;
  views.wire();
  settings.wire();
  sheets.wire();
  topBar.wire();
  document.getElementById("themeToggle")?.addEventListener("click", () => theme.toggleTheme());
  document.getElementById("privacyButton")?.addEventListener("click", () => privacy.toggle());
  document.getElementById("comparePrivacyButton")?.addEventListener("click", () => privacy.toggle());
  const privacySwitch = input("visualPrivacySwitch");
  privacySwitch?.addEventListener("change", () => privacy.set(privacySwitch.checked));
  const textSwitch = input("hideSensitiveTextSwitch");
  textSwitch?.addEventListener("change", () => sensitiveText.set(textSwitch.checked));
  // Not stored: every start begins with the shield off, whatever the form kept.
  const shieldSwitch = input("focusShieldSwitch");
  if (shieldSwitch) shieldSwitch.checked = false;
  const select = document.getElementById("textSize");
  select?.addEventListener("change", () => textSize.apply((select as HTMLSelectElement).value));
  frame.escapeOrder.register("topbarMenu", { isOpen: () => topBar.isMenuOpen(), close: () => topBar.closeMenu() });
  frame.escapeOrder.register("settings", { isOpen: () => settings.isOpen(), close: () => settings.open(false) });
  listenNativeEvents(frame.bridge, frame.toast, privacy);
  wireShortcuts(document, frame);
}

/** Start-up: the stored theme. */
export function restoreTheme(frame: Frame): void {
  frame.theme.restore();
}

/** Start-up: the stored Visual Privacy (absent means on), quietly, and the native side is told. */
export function restoreVisualPrivacy(frame: Frame): void {
  frame.privacy.set(readVisualPrivacy(), false, true);
}

/** Start-up: the stored Hide Other Sensitive Text. */
export function restoreSensitiveText(frame: Frame): void {
  frame.sensitiveText.restore();
}
