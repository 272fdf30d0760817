// The Model Manager's three tabs: one active at a time, a roving tab index, Left/Right (wrapping)
// and Home/End between them, and a counter on each.
import { tabKeyTarget } from "../frame/tab-keys";
import { listLabel, searchPlaceholder, tabKind, TAB_KINDS, type TabKind } from "./row-text";

/** How a tab was chosen: a pointer click moves focus to the search box, a key leaves it on the tab. */
export type TabActivation = "pointer" | "key";

export class ManagerTabs {
  private current: TabKind = "image";

  constructor(
    private readonly doc: Document,
    private readonly activated: (kind: TabKind, how: TabActivation) => void,
  ) {}

  kind(): TabKind {
    return this.current;
  }

  private buttons(): HTMLButtonElement[] {
    return [...this.doc.querySelectorAll<HTMLButtonElement>("#modelManager [data-model-manager-kind]")];
  }

  /** Makes the tab current and shows it so; nothing else (the caller redraws). */
  set(kind: unknown): void {
    this.current = tabKind(kind);
    for (const tab of this.buttons()) {
      const active = tab.dataset.modelManagerKind === this.current;
      tab.classList.toggle("active", active);
      tab.setAttribute("aria-selected", String(active));
      tab.tabIndex = active ? 0 : -1;
      if (active) this.doc.getElementById("modelManagerPanel")?.setAttribute("aria-labelledby", tab.id);
    }
    const search = this.doc.getElementById("modelManagerSearch");
    if (search instanceof HTMLInputElement) {
      search.placeholder = searchPlaceholder(this.current);
      search.setAttribute("aria-label", searchPlaceholder(this.current));
    }
    this.doc.getElementById("modelManagerList")?.setAttribute("aria-label", listLabel(this.current));
  }

  /** Images and Tools count their unfiltered lists; LoRAs counts the library once it has loaded. */
  setCounts(image: number, tool: number, lora: number | null): void {
    const counts: Record<TabKind, number | null> = { image, tool, lora };
    for (const kind of TAB_KINDS) {
      const badge = this.doc.querySelector<HTMLElement>(`#modelManager [data-model-manager-count="${kind}"]`);
      if (!badge) continue;
      const count = counts[kind];
      badge.textContent = count === null ? "…" : String(count);
      badge.setAttribute("aria-label", count === null ? "Loading installed LoRAs" : `${count} installed`);
    }
  }

  wire(): void {
    const tabs = this.buttons();
    for (const tab of tabs) {
      // A click from Enter or Space carries no pointer detail.
      tab.addEventListener("click", (event) => this.activated(tabKind(tab.dataset.modelManagerKind), event.detail > 0 ? "pointer" : "key"));
      tab.addEventListener("keydown", (event) => {
        const to = tabKeyTarget(event.key, tabs.indexOf(tab), tabs.length);
        if (to < 0) return;
        event.preventDefault();
        const next = tabs[to]!;
        next.focus();
        this.activated(tabKind(next.dataset.modelManagerKind), "key");
      });
    }
  }
}
