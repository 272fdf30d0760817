// The four views: exactly one section of class "app-view" is active and displayed.
import type { FrameHooks } from "./hooks";

export const VIEW_NAMES = ["create", "archive", "studio", "utilities"] as const;
export type ViewName = (typeof VIEW_NAMES)[number];

export function utilitiesStatusText(state: { sourceLoaded: boolean; utilityChosen: boolean }): string {
  if (state.sourceLoaded) return "Source ready. The original will not be changed.";
  if (state.utilityChosen) return "Ready.";
  return "Choose a utility to begin.";
}

export class Views {
  constructor(
    private readonly doc: Document,
    private readonly hooks: Pick<FrameHooks, "utilitiesState" | "reloadStyleEngines" | "rebuildUtilitiesMenu">,
  ) {}

  current(): string | null {
    const active = this.doc.querySelector("section.app-view.active");
    return active ? active.id.replace(/View$/, "") : null;
  }

  show(name: string, focusContent = false): void {
    // The Archive picker belongs to Utilities; leaving for another view closes it.
    const picker = this.doc.getElementById("utilityArchivePicker");
    if (name !== "utilities" && picker && !picker.hidden) {
      picker.hidden = true;
      const status = this.doc.getElementById("utilityStatus");
      if (status) status.textContent = utilitiesStatusText(this.hooks.utilitiesState());
    }

    for (const tab of this.doc.querySelectorAll<HTMLElement>("[data-view]")) {
      const chosen = tab.dataset.view === name;
      tab.classList.toggle("active", chosen);
      if (chosen) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    for (const view of this.doc.querySelectorAll<HTMLElement>(".app-view")) view.classList.remove("active");
    const view = this.doc.getElementById(`${name}View`);
    view?.classList.add("active");

    if (name === "studio") this.hooks.reloadStyleEngines();
    if (name === "utilities") this.hooks.rebuildUtilitiesMenu();

    if (focusContent && view) {
      const heading = view.querySelector<HTMLElement>("h1, h2, h3, h4, h5, h6");
      if (heading) {
        heading.setAttribute("tabindex", "-1");
        requestAnimationFrame(() => heading.focus({ preventScroll: true }));
      }
    }
  }

  /** View tabs show their view; the other openers also move focus to the view's heading. */
  wire(): void {
    for (const tab of this.doc.querySelectorAll<HTMLElement>("[data-view]")) {
      tab.addEventListener("click", () => this.show(tab.dataset.view ?? "create"));
    }
    for (const opener of this.doc.querySelectorAll<HTMLElement>("[data-open-view]")) {
      opener.addEventListener("click", () => this.show(opener.dataset.openView ?? "create", true));
    }
  }
}
