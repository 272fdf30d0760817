// In narrow layouts the composer and the queue panel slide in as sheets: modal while open, inert
// while closed, plain page columns again once the window is wide enough.
import { focusableIn } from "./modal-focus";

export type SheetName = "composer" | "queue";

interface SheetConfig {
  id: string;
  opener: string;
  /** The layout width up to which the panel is a sheet. */
  query: string;
  name: string;
}

const SHEETS: Record<SheetName, SheetConfig> = {
  composer: { id: "composerPanel", opener: "openComposerSheet", query: "(max-width: 820px)", name: "Prompt and model settings" },
  queue: { id: "queuePanel", opener: "openQueueSheet", query: "(max-width: 1280px)", name: "Generation queue and review" },
};

const SHEET_NAMES: SheetName[] = ["composer", "queue"];

export class Sheets {
  private openSheet: SheetName | null = null;
  // The panels' own accessible names, given back when they stop being sheets.
  private readonly plainLabels = new Map<SheetName, string | null>();

  constructor(private readonly doc: Document) {}

  current(): SheetName | null {
    return this.openSheet;
  }

  isSheet(name: SheetName): boolean {
    return window.matchMedia(SHEETS[name].query).matches;
  }

  /** The open sheet, when the layout shows it as one. */
  shownSheet(): SheetName | null {
    return this.openSheet && this.isSheet(this.openSheet) ? this.openSheet : null;
  }

  open(name: SheetName): void {
    this.openSheet = name;
    this.apply();
    if (!this.isSheet(name)) return;
    const panel = this.doc.getElementById(SHEETS[name].id);
    if (!panel) return;
    const prompt = name === "composer" ? this.doc.getElementById("promptInput") : null;
    const target = prompt && focusableIn(panel).includes(prompt) ? prompt : focusableIn(panel).find((e) => e.tagName === "BUTTON");
    target?.focus();
  }

  close(): void {
    this.openSheet = null;
    this.apply();
  }

  apply(): void {
    const shown = this.shownSheet();
    for (const name of SHEET_NAMES) {
      const panel = this.doc.getElementById(SHEETS[name].id);
      if (!panel) continue;
      if (!this.plainLabels.has(name)) this.plainLabels.set(name, panel.getAttribute("aria-label"));
      const sheet = this.isSheet(name);
      const open = sheet && shown === name;
      panel.classList.toggle("sheet-open", open);
      if (open) {
        panel.setAttribute("role", "dialog");
        panel.setAttribute("aria-modal", "true");
        panel.setAttribute("aria-label", SHEETS[name].name);
      } else {
        panel.removeAttribute("role");
        panel.removeAttribute("aria-modal");
        restoreAttribute(panel, "aria-label", this.plainLabels.get(name) ?? null);
      }
      if (sheet && !open) {
        panel.inert = true;
        panel.setAttribute("aria-hidden", "true");
      } else {
        panel.inert = false;
        panel.removeAttribute("aria-hidden");
      }
    }
    const scrim = this.doc.getElementById("mobileSheetScrim");
    if (scrim) {
      scrim.hidden = shown === null;
      if (shown) scrim.setAttribute("data-modal-scrim-for", SHEETS[shown].id);
      else scrim.removeAttribute("data-modal-scrim-for");
    }
  }

  /** Escape closes a shown sheet; true when it did. */
  handleEscape(event: KeyboardEvent): boolean {
    if (event.key !== "Escape" || !this.shownSheet()) return false;
    event.preventDefault();
    this.close();
    return true;
  }

  wire(): void {
    for (const name of SHEET_NAMES) {
      this.doc.getElementById(SHEETS[name].opener)?.addEventListener("click", () => this.open(name));
    }
    this.doc.getElementById("mobileSheetScrim")?.addEventListener("click", () => this.close());
    window.addEventListener("resize", () => this.apply());
    this.apply();
  }
}

function restoreAttribute(element: Element, name: string, value: string | null): void {
  if (value === null) element.removeAttribute(name);
  else element.setAttribute(name, value);
}
