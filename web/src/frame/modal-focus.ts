// One manager for every modal dialog of the page: the topmost open one (last in document order)
// owns the focus, everything beside it is inert, and focus goes back where it came from when it
// closes.
import { focusFallback } from "./focus-fallback";

const MODAL_SELECTOR = '[role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]';
const FOCUSABLE_SELECTOR = "button, a[href], input, select, textarea, [tabindex]";
const CLOSE_CONTROLS = ["#modelManagerDone", "#runtimeManagerDone", "#modelInstallDone", "#loraInstallDone", "#cancelLoraConversion"];

/** Hidden by itself or by an ancestor up to the body. */
export function isConcealed(element: Element): boolean {
  for (let node: Element | null = element; node && node.tagName !== "BODY"; node = node.parentElement) {
    if (node.hasAttribute("hidden") || node.getAttribute("aria-hidden") === "true") return true;
  }
  return false;
}

export function focusableIn(container: Element): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)].filter((element) => {
    if ((element as HTMLButtonElement).disabled) return false;
    if (element instanceof HTMLInputElement && element.type === "hidden") return false;
    if (element.hasAttribute("tabindex") && element.tabIndex < 0) return false;
    for (let node: Element | null = element; node && node !== container; node = node.parentElement) {
      if (node.hasAttribute("hidden")) return false;
    }
    return element.getClientRects().length > 0;
  });
}

export class ModalFocusManager {
  private active: HTMLElement | null = null;
  private inerted: HTMLElement[] = [];
  private readonly returnTo = new Map<HTMLElement, HTMLElement | null>();
  private lastOutside: HTMLElement | null = null;
  private lastFocused: HTMLElement | null = null;
  private focusedBefore: HTMLElement | null = null;
  private observer: MutationObserver | null = null;

  constructor(private readonly doc: Document) {}

  install(): void {
    if (this.observer) return;
    this.observer = new MutationObserver(() => this.recompute());
    this.observer.observe(this.doc.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["hidden", "aria-hidden", "aria-modal", "role"],
    });
    this.doc.addEventListener("focusin", (event) => this.focusMoved(event));
    this.recompute();
  }

  activeModal(): HTMLElement | null {
    return this.active;
  }

  openModals(): HTMLElement[] {
    return [...this.doc.body.querySelectorAll<HTMLElement>(MODAL_SELECTOR)].filter((modal) => !isConcealed(modal));
  }

  recompute(): void {
    const open = this.openModals();
    const next = open.at(-1) ?? null;
    if (next === this.active) return;
    const previous = this.active;
    let restore: HTMLElement | null = null;
    if (previous) {
      this.undoInert();
      if (!open.includes(previous)) restore = this.returnTo.get(previous) ?? null;
    }
    for (const modal of [...this.returnTo.keys()]) if (!open.includes(modal)) this.returnTo.delete(modal);
    this.active = next;
    if (!next) {
      const target = restore && this.usable(restore) ? restore : focusFallback(restore);
      target?.focus();
      return;
    }
    this.applyInert(next);
    if (!this.returnTo.has(next)) this.returnTo.set(next, this.focusOrigin(next));
    if (restore && next.contains(restore) && this.usable(restore)) restore.focus();
    else if (!next.contains(this.doc.activeElement)) this.focusInitial(next);
  }

  /**
   * Tab wraps inside the active modal; Escape clicks its close control. True when the key was
   * used here: for Escape only when the click really closed the modal, so that the page's own
   * Escape handling does not close a second thing on the same key press.
   */
  handleKey(event: KeyboardEvent): boolean {
    const modal = this.active;
    if (!modal || !modal.isConnected) return false;
    if (event.key === "Tab") {
      this.wrapTab(modal, event);
      return true;
    }
    if (event.key !== "Escape") return false;
    const close = this.closeControl(modal);
    if (!close) return false;
    close.click();
    if (!isConcealed(modal) && modal.isConnected && modal.matches(MODAL_SELECTOR)) return false;
    event.preventDefault();
    this.recompute();
    return true;
  }

  private closeControl(modal: HTMLElement): HTMLElement | null {
    const labelled = [...modal.querySelectorAll<HTMLElement>("[aria-label]")].find((element) =>
      (element.getAttribute("aria-label") ?? "").includes("Close"),
    );
    return labelled ?? modal.querySelector<HTMLElement>(".drawer-close") ?? modal.querySelector<HTMLElement>(CLOSE_CONTROLS.join(", "));
  }

  private wrapTab(modal: HTMLElement, event: KeyboardEvent): void {
    const focusable = focusableIn(modal);
    const focused = this.doc.activeElement;
    if (focusable.length === 0) {
      event.preventDefault();
      this.focusModalItself(modal);
      return;
    }
    const first = focusable[0]!;
    const last = focusable.at(-1)!;
    const inside = modal.contains(focused);
    if (event.shiftKey && (!inside || focused === first || focused === modal)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || focused === last)) {
      event.preventDefault();
      first.focus();
    }
  }

  // Where focus was before the modal opened; the opening code may already have moved it inside.
  private focusOrigin(modal: HTMLElement): HTMLElement | null {
    const focused = this.doc.activeElement;
    if (focused instanceof HTMLElement && focused !== this.doc.body && !modal.contains(focused)) return focused;
    if (this.focusedBefore && !modal.contains(this.focusedBefore)) return this.focusedBefore;
    return this.lastOutside;
  }

  private focusMoved(event: FocusEvent): void {
    const target = event.target;
    if (!(target instanceof HTMLElement)) return;
    this.focusedBefore = this.lastFocused;
    this.lastFocused = target;
    if (!target.closest(MODAL_SELECTOR)) this.lastOutside = target;
    if (this.active && !this.active.contains(target)) this.recompute();
    const modal = this.active;
    if (modal && modal.isConnected && !modal.contains(target)) this.focusInitial(modal, false);
  }

  private focusInitial(modal: HTMLElement, preferAutofocus = true): void {
    const auto = preferAutofocus ? modal.querySelector<HTMLElement>("[autofocus]") : null;
    const target = auto && this.usable(auto) ? auto : focusableIn(modal)[0];
    if (target) target.focus();
    else this.focusModalItself(modal);
  }

  private focusModalItself(modal: HTMLElement): void {
    if (!modal.hasAttribute("tabindex")) modal.setAttribute("tabindex", "-1");
    modal.focus();
  }

  private usable(element: HTMLElement): boolean {
    return element.isConnected && !isConcealed(element) && !element.closest("[inert]");
  }

  private applyInert(modal: HTMLElement): void {
    for (let node: HTMLElement | null = modal; node && node !== this.doc.body; node = node.parentElement) {
      const parent: HTMLElement | null = node.parentElement;
      if (!parent) break;
      for (const sibling of Array.from(parent.children)) {
        if (sibling === node || !(sibling instanceof HTMLElement)) continue;
        if (sibling.dataset.modalScrimFor && sibling.dataset.modalScrimFor === modal.id) continue;
        if (sibling.inert) continue;
        sibling.inert = true;
        this.inerted.push(sibling);
      }
    }
  }

  // A panel that closed meanwhile (marked aria-hidden) keeps the inert mark its own code set.
  private undoInert(): void {
    for (const element of this.inerted) {
      if (element.getAttribute("aria-hidden") !== "true") element.inert = false;
    }
    this.inerted = [];
  }
}
