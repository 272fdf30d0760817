// The runtime inventory as the Runtime Manager reads it: labels, the sorted system and optional
// groups, the health of the selection and the texts the dialog draws. Pure: drawing is
// inventory-view.ts. The native side builds the inventory, so it is read as its record declares.
import type { CatalogIssue, InstalledRuntime, RuntimeInventory, RuntimeRequirement, RuntimeTarget } from "../generated/commands";

export type Runtime = InstalledRuntime;

/** The runtimes the application itself needs, in the order they are listed. */
export const SYSTEM_RUNTIME_IDS: readonly string[] = [
  "qor-service-windows-arm64",
  "qor-qnn247-windows-arm64",
  "qor-qnn248-windows-arm64",
  "qor-qnn249-windows-arm64",
  "qor-torch-media-windows-arm64",
  "qor-mediafoundation-windows-arm64",
];

/** The inventory as the dialog draws it: no registry error and no generation read as "" and 0. */
export interface Inventory {
  runtimes: readonly Runtime[];
  issues: readonly CatalogIssue[];
  registryError: string;
  registryGeneration: number;
}

export const EMPTY_INVENTORY: Inventory = { runtimes: [], issues: [], registryError: "", registryGeneration: 0 };

export function inventoryOf(answer: RuntimeInventory): Inventory {
  return {
    runtimes: answer.runtimes,
    issues: answer.issues,
    registryError: answer.registryError ?? "",
    registryGeneration: answer.registryGeneration ?? 0,
  };
}

export function runtimeLabel(runtime: { readonly runtimeId: string; readonly runtimeVersion: string }): string {
  const { runtimeId: id, runtimeVersion: version } = runtime;
  if (id && version) return `${id} @ ${version}`;
  return id || "Unknown Runtime";
}

/** Capabilities as "id@version" (or the id alone) joined by ", "; "None" for none. */
export function capabilityText(list: readonly RuntimeRequirement[]): string {
  const entries = list.filter((entry) => entry.id !== "").map((entry) => (entry.version ? `${entry.id}@${entry.version}` : entry.id));
  return entries.length > 0 ? entries.join(", ") : "None";
}

/** The target of a runtime or a package: OS and CPU upper-cased, the accelerator, any more parts. */
export function targetText(target: RuntimeTarget, ...more: readonly string[]): string {
  return [target.os.toUpperCase(), target.cpu.toUpperCase(), target.accelerator, ...more].filter((part) => part !== "").join(" · ");
}

export function runtimeTargetText(runtime: Runtime): string {
  return targetText(runtime.target, runtime.pythonAbi);
}

const VERSIONS = new Intl.Collator("en", { numeric: true });

/** Active runtimes first, then by id, then by version with numbers compared as numbers. */
export function compareRuntimes(a: Runtime, b: Runtime): number {
  const active = Number(b.active) - Number(a.active);
  if (active !== 0) return active;
  if (a.runtimeId !== b.runtimeId) return a.runtimeId < b.runtimeId ? -1 : 1;
  return VERSIONS.compare(a.runtimeVersion, b.runtimeVersion);
}

export interface Groups {
  system: Runtime[];
  optional: Runtime[];
  /** Per system id, the runtime in effect: active and not unsupported. */
  ready: ReadonlyMap<string, Runtime>;
  /** System runtimes whose id has a ready runtime other than themselves. */
  superseded: ReadonlySet<Runtime>;
  /** System ids without any runtime. */
  missing: string[];
  /** System ids without a ready runtime (the missing ones among them). */
  unready: string[];
}

export function groupRuntimes(runtimes: readonly Runtime[]): Groups {
  const sorted = [...runtimes].sort(compareRuntimes);
  const isSystem = (runtime: Runtime) => SYSTEM_RUNTIME_IDS.includes(runtime.runtimeId);
  const system = sorted.filter(isSystem);
  const ready = new Map<string, Runtime>();
  for (const id of SYSTEM_RUNTIME_IDS) {
    const found = system.find((runtime) => runtime.runtimeId === id && runtime.active && runtime.supported);
    if (found) ready.set(id, found);
  }
  const superseded = new Set(system.filter((runtime) => {
    const current = ready.get(runtime.runtimeId);
    return current !== undefined && current !== runtime;
  }));
  return {
    system,
    optional: sorted.filter((runtime) => !isSystem(runtime)),
    ready,
    superseded,
    missing: SYSTEM_RUNTIME_IDS.filter((id) => !system.some((runtime) => runtime.runtimeId === id)),
    unready: SYSTEM_RUNTIME_IDS.filter((id) => !ready.has(id)),
  };
}

export function isHealthy(inventory: Inventory, groups: Groups): boolean {
  return groups.unready.length === 0 && inventory.registryError === "" && inventory.issues.length === 0;
}

export function summaryText(inventory: Inventory, groups: Groups): string {
  return isHealthy(inventory, groups)
    ? `System Runtimes Healthy · ${groups.optional.length} Optional`
    : `Runtime Repair Required · ${inventory.runtimes.length} Verified`;
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The line under "System Runtimes". */
export function systemLine(groups: Groups): string {
  if (groups.missing.length > 0) return count(groups.missing.length, "required runtime is missing", "required runtimes are missing");
  if (groups.unready.length > 0) {
    return count(groups.unready.length, "required runtime is inactive or unsupported", "required runtimes are inactive or unsupported");
  }
  const line = `${groups.ready.size} active execution environments`;
  return groups.superseded.size > 0 ? `${line} · ${groups.superseded.size} older version available for cleanup` : line;
}

export function rowBadge(runtime: Runtime, groups: Groups): string {
  if (runtime.active) return `Active · ${runtime.selectedCapabilities} Capabilities`;
  if (groups.superseded.has(runtime)) return "Superseded";
  if (!runtime.supported) return "Unsupported";
  return "Installed";
}

export const SELECTION_NOT_VERIFIED =
  "A selected runtime did not pass verification. Your activation choices are preserved; repair the runtime issue below and refresh.";
export const CACHE_FILES = "Unexpected Python cache files were found in this runtime. Restart with the repaired app or use Repair from Receipt.";
export const RECEIPT_MISMATCH = "This runtime no longer matches its signed receipt. Use Repair from Receipt before running models that depend on it.";
export const NOT_VERIFIED = "This runtime did not pass verification. Use Repair from Receipt or reinstall it.";

/** The manager's technical message of an issue, in the words the user sees. */
export function issueMessage(message: string): string {
  if (/selected runtime is absent from verified catalog/i.test(message)) return SELECTION_NOT_VERIFIED;
  if (/file-count mismatch/i.test(message)) return CACHE_FILES;
  if (/hash mismatch|hardlink|content object|deployment.*mismatch/is.test(message)) return RECEIPT_MISMATCH;
  return message.trim() !== "" ? message : NOT_VERIFIED;
}

export interface IssueRow {
  message: string;
  location: string;
  /** The grant that "Repair from Receipt" repairs with; null when it offers no repair. */
  repairGrant: string | null;
}

/**
 * The issues as listed: a registry error first, as an issue of the selection registry. An issue
 * is located by its path and repaired with its grant; one without a grant offers no repair.
 */
export function issueRows(inventory: Inventory): IssueRow[] {
  const rows: IssueRow[] = [];
  if (inventory.registryError !== "") {
    rows.push({ message: SELECTION_NOT_VERIFIED, location: "Runtime Selection Registry", repairGrant: null });
  }
  for (const issue of inventory.issues) {
    rows.push({
      message: issueMessage(issue.message),
      location: issue.path || "Managed Runtime",
      repairGrant: issue.deploymentGrant || null,
    });
  }
  return rows;
}
