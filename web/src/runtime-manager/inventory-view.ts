// Draws the runtime inventory: the summary, the issue list, the collapsible system group and
// the optional runtimes, each runtime a row with its facts and actions. Runtime texts enter the
// page as text only. The focused control keeps the focus across redraws.
import { button, byFocusKey, el, focusedKey } from "../create/dom";
import { formatBytes } from "../media/byte-size";
import {
  capabilityText,
  groupRuntimes,
  isHealthy,
  issueRows,
  rowBadge,
  runtimeLabel,
  runtimeTargetText,
  summaryText,
  systemLine,
  type Groups,
  type Inventory,
  type Runtime,
} from "./inventory";

export interface InventoryActions {
  verify(runtime: Runtime): void;
  /** Repair from the receipt named by the grant; the runtime when the row is one, else null. */
  repair(grant: string, runtime: Runtime | null): void;
  activate(runtime: Runtime): void;
  uninstall(runtime: Runtime): void;
}

function fact(term: string, value: string): HTMLElement {
  return el("div", {}, el("dt", { text: term }), el("dd", { text: value }));
}

export class InventoryView {
  /** The system group stays as the user left it while the dialog redraws. */
  private systemOpen = false;

  constructor(
    private readonly doc: Document,
    private readonly actions: InventoryActions,
  ) {}

  /** Nothing known yet: an empty summary and list. */
  clear(): void {
    this.setSummary("");
    this.showIssues([]);
    this.list()?.replaceChildren();
  }

  /** A message in place of the inventory (start-up still verifying, or the inventory unavailable). */
  message(message: string): void {
    this.setSummary("");
    this.showIssues([]);
    this.list()?.replaceChildren(el("p", { className: "manager-message", text: message }));
  }

  draw(inventory: Inventory): void {
    const list = this.list();
    const dialog = this.doc.getElementById("runtimeManager");
    const focus = dialog ? focusedKey(dialog) : null;
    const groups = groupRuntimes(inventory.runtimes);
    this.setSummary(summaryText(inventory, groups));
    this.showIssues(
      issueRows(inventory).map((issue, index) =>
        el(
          "li",
          { className: "runtime-issue" },
          el("div", { className: "row-text" }, el("strong", { text: issue.message }), el("small", { text: issue.location })),
          issue.repairGrant !== null &&
            this.control("Repair from Receipt", `issue-repair:${index}`, "ghost-button", () => this.actions.repair(issue.repairGrant!, null)),
        ),
      ),
    );
    if (list) {
      const parts: HTMLElement[] = [this.systemGroup(inventory, groups)];
      if (groups.optional.length > 0) parts.push(this.optionalGroup(groups));
      list.replaceChildren(...parts);
    }
    if (focus && dialog) byFocusKey(dialog, focus)?.focus();
  }

  private systemGroup(inventory: Inventory, groups: Groups): HTMLElement {
    const healthy = isHealthy(inventory, groups);
    const group = el(
      "details",
      { className: `runtime-group system ${healthy ? "healthy" : "attention"}` },
      el(
        "summary",
        { attrs: { "data-focus-key": "system-group" } },
        el("span", { className: "row-text" }, el("strong", { text: "System Runtimes" }), el("small", { text: systemLine(groups) })),
        el("span", { className: "status-badge", text: healthy ? "Healthy" : "Repair Required" }),
      ),
      groups.system.length > 0
        ? el("div", { className: "runtime-rows" }, ...groups.system.map((runtime) => this.row(runtime, groups, true)))
        : el("p", { className: "manager-message", text: "Required system runtimes are not installed." }),
    );
    group.open = this.systemOpen;
    group.addEventListener("toggle", () => (this.systemOpen = group.open));
    return group;
  }

  private optionalGroup(groups: Groups): HTMLElement {
    const active = groups.optional.filter((runtime) => runtime.active).length;
    return el(
      "section",
      { className: "runtime-group optional" },
      el("div", { className: "runtime-group-head" }, el("strong", { text: "Optional Runtimes" }), el("small", { text: `${active} active` })),
      el("div", { className: "runtime-rows" }, ...groups.optional.map((runtime) => this.row(runtime, groups, false))),
    );
  }

  private row(runtime: Runtime, groups: Groups, compact: boolean): HTMLElement {
    const active = runtime.active;
    const key = runtime.manifestSha256 || runtimeLabel(runtime);
    const activate = this.control(active ? "Active" : "Activate", `activate:${key}`, "primary-button", () => this.actions.activate(runtime));
    activate.disabled = active || !runtime.supported;
    const uninstall = this.control("Uninstall", `uninstall:${key}`, "ghost-button danger-button", () => this.actions.uninstall(runtime));
    uninstall.disabled = active;
    const badge = rowBadge(runtime, groups);
    return el(
      "article",
      { className: `runtime-row${active ? " active" : ""}${compact ? " compact" : ""}`, attrs: { "data-runtime": runtimeLabel(runtime) } },
      el(
        "div",
        { className: "runtime-row-head" },
        el("div", { className: "row-text" }, el("strong", { text: runtimeLabel(runtime) }), el("small", { text: runtimeTargetText(runtime) })),
        el("span", { className: `status-badge${badge === "Unsupported" ? " incompatible" : ""}`, text: badge }),
      ),
      el(
        "dl",
        { className: "review-facts" },
        fact("Provides", capabilityText(runtime.provides)),
        fact("Requires", capabilityText(runtime.dependencies)),
        fact("Installed Size", formatBytes(runtime.installedBytes)),
      ),
      el(
        "div",
        { className: "row-actions" },
        this.control("Verify", `verify:${key}`, "ghost-button", () => this.actions.verify(runtime)),
        this.control("Repair", `repair:${key}`, "ghost-button", () => this.actions.repair(runtime.deploymentGrant ?? "", runtime)),
        activate,
        uninstall,
      ),
    );
  }

  private control(label: string, focusKey: string, className: string, onClick: () => void): HTMLButtonElement {
    return button(label, { className, attrs: { "data-focus-key": focusKey } }, () => onClick());
  }

  private setSummary(summary: string): void {
    const element = this.doc.getElementById("runtimeInventorySummary");
    if (element) element.textContent = summary;
  }

  private showIssues(items: HTMLElement[]): void {
    const issues = this.doc.getElementById("runtimeIssues");
    if (!issues) return;
    issues.replaceChildren(...items);
    issues.hidden = items.length === 0;
  }

  private list(): HTMLElement | null {
    return this.doc.getElementById("runtimeInventory");
  }
}
