// The top bar keeps every control whole and labelled at every width and text size. When the bar is
// too narrow, the brand drops its words first, then the controls move one by one, in a fixed
// order, into the "More" menu at the end of the bar, and they come back when there is room again.
// The controls themselves move (ids, handlers and state stay theirs), so nothing is shown twice.
import { focusReturnTarget } from "./focus-fallback";

/** The controls that may move, in the order they leave the bar; the privacy switch stays longest. */
export const OVERFLOW_ORDER = ["themeToggle", "textSizeControl", "serviceStatus", "driveButton", "privacyButton"] as const;

export class TopBarFit {
  private menuOpen = false;
  private lastSignature = "";

  constructor(private readonly doc: Document) {}

  private get inner(): HTMLElement | null {
    return this.doc.querySelector<HTMLElement>(".topbar-inner");
  }

  private get actions(): HTMLElement | null {
    return this.doc.querySelector<HTMLElement>(".topbar-actions");
  }

  private get moreButton(): HTMLElement | null {
    return this.doc.getElementById("topbarMoreButton");
  }

  private get menu(): HTMLElement | null {
    return this.doc.getElementById("topbarMoreMenu");
  }

  /** The movable controls in their order in the bar (which is also their order in the menu). */
  private controls(): HTMLElement[] {
    const order = ["driveButton", "serviceStatus", "privacyButton", "textSizeControl", "themeToggle"];
    return order.map((id) => this.doc.getElementById(id)).filter((e): e is HTMLElement => e !== null);
  }

  isMenuOpen(): boolean {
    return this.menuOpen;
  }

  /** The controls that are in the menu now, by id. */
  folded(): string[] {
    return [...(this.menu?.children ?? [])].map((e) => e.id).filter(Boolean);
  }

  openMenu(open = !this.menuOpen): void {
    const menu = this.menu;
    const button = this.moreButton;
    if (!menu || !button) return;
    this.menuOpen = open && !button.hidden;
    menu.hidden = !this.menuOpen;
    button.setAttribute("aria-expanded", String(this.menuOpen));
  }

  /** Closes the menu; focus inside it goes back to its button. */
  closeMenu(): void {
    const focusInside = this.menu?.contains(this.doc.activeElement) === true;
    this.openMenu(false);
    if (focusInside) this.moreButton?.focus();
  }

  /**
   * Lays the bar out again: everything back in the bar, then, while the bar's content is wider than
   * the bar, the next step of the order. Skipped when neither the width nor any label changed.
   */
  fit(force = false): void {
    const inner = this.inner;
    const actions = this.actions;
    const menu = this.menu;
    const button = this.moreButton;
    if (!inner || !actions || !menu || !button) return;
    const controls = this.controls();
    const signature = `${inner.clientWidth}|${controls.map((c) => c.textContent).join("|")}`;
    if (!force && signature === this.lastSignature) return;
    this.lastSignature = signature;

    const focused = this.doc.activeElement instanceof HTMLElement ? this.doc.activeElement : null;
    const anchor = button.parentElement ?? null;
    inner.classList.remove("brand-compact");
    for (const control of controls) actions.insertBefore(control, anchor);
    button.hidden = true;

    const steps: (() => void)[] = [
      () => inner.classList.add("brand-compact"),
      ...OVERFLOW_ORDER.map((id) => () => this.fold(id)),
    ];
    for (const step of steps) {
      if (!this.overflows(inner, actions)) break;
      step();
    }
    if (button.hidden) this.openMenu(false);
    else menu.hidden = !this.menuOpen;
    button.title = this.menuTitle();
    // A moved control loses the focus on the way; it gets it back, or the menu's button does.
    if (focused && this.doc.activeElement !== focused) focusReturnTarget(focused)?.focus({ preventScroll: true });
  }

  private fold(id: string): void {
    const menu = this.menu;
    const control = this.doc.getElementById(id);
    const button = this.moreButton;
    if (!menu || !control || !button) return;
    const order = this.controls();
    const after = [...menu.children].find((child) => order.indexOf(child as HTMLElement) > order.indexOf(control));
    menu.insertBefore(control, after ?? null);
    button.hidden = false;
  }

  /** True when the bar's last group reaches past the bar's inner edge (it is pushed right otherwise). */
  private overflows(inner: HTMLElement, actions: HTMLElement): boolean {
    const box = inner.getBoundingClientRect();
    // Boxes are measured zoomed when the page zooms itself by style, computed lengths are not.
    const scale = inner.offsetWidth > 0 ? box.width / inner.offsetWidth : 1;
    const edge = box.right - parseFloat(getComputedStyle(inner).paddingRight || "0") * scale;
    return actions.getBoundingClientRect().right > edge + 0.5;
  }

  private menuTitle(): string {
    const names: Record<string, string> = {
      driveButton: "Workspace Settings",
      serviceStatus: "AI runtimes",
      privacyButton: "Visual Privacy",
      textSizeControl: "text size",
      themeToggle: "theme",
    };
    const inside = this.folded().map((id) => names[id] ?? id);
    return inside.length ? `More controls: ${inside.join(", ")}` : "More controls";
  }

  /** Refits on every change of the bar's width and of any control's words; the menu's own keys. */
  wire(): void {
    const inner = this.inner;
    if (!inner) return;
    const refit = () => this.fit();
    if (typeof ResizeObserver === "function") new ResizeObserver(refit).observe(inner);
    window.addEventListener("resize", refit);
    const words = new MutationObserver(refit);
    for (const control of this.controls()) words.observe(control, { subtree: true, childList: true, characterData: true });
    void this.doc.fonts?.ready.then(() => this.fit(true));

    this.moreButton?.addEventListener("click", () => this.openMenu());
    // A control used from the menu closes it, except the text size, which may be stepped again.
    this.menu?.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target.closest("button") : null;
      if (target && this.menu?.contains(target)) this.closeMenu();
    });
    this.doc.addEventListener("pointerdown", (event) => {
      if (!this.menuOpen) return;
      const holder = this.doc.querySelector(".topbar-more");
      if (event.target instanceof Node && holder?.contains(event.target)) return;
      this.openMenu(false);
    });
    this.doc.querySelector(".topbar-more")?.addEventListener("focusout", (event) => {
      const next = (event as FocusEvent).relatedTarget;
      const holder = this.doc.querySelector(".topbar-more");
      if (this.menuOpen && next instanceof Node && !holder?.contains(next)) this.openMenu(false);
    });
    this.fit(true);
  }
}
