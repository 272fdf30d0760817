// One keyboard entry for the page: the modal focus manager acts first; Escape then closes an open
// sheet or the first open overlay; Ctrl+Shift+P toggles Visual Privacy; Ctrl with +, -, 0 sets
// the text size.
import type { EscapeOrder } from "./escape-order";
import type { ModalFocusManager } from "./modal-focus";
import type { Sheets } from "./sheets";
import type { TextSize } from "./text-size";
import type { VisualPrivacy } from "./visual-privacy";

export function isPrivacyShortcut(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey">): boolean {
  return event.ctrlKey && event.shiftKey && event.key.toLowerCase() === "p";
}

export interface ShortcutTargets {
  modals: ModalFocusManager;
  sheets: Sheets;
  escapeOrder: EscapeOrder;
  privacy: VisualPrivacy;
  textSize: TextSize;
}

export function wireShortcuts(doc: Document, targets: ShortcutTargets): void {
  doc.addEventListener("keydown", (event) => {
    if (targets.modals.handleKey(event)) return;
    if (event.key === "Escape") {
      if (targets.sheets.handleEscape(event)) return;
      if (targets.escapeOrder.closeFirst()) event.preventDefault();
      return;
    }
    if (isPrivacyShortcut(event)) {
      event.preventDefault();
      targets.privacy.toggle();
      return;
    }
    targets.textSize.handleKey(event);
  });
}
