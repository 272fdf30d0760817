// What the LoRAs tab says about each library row: the filter text, the headings, lines, status
// and actions of installed and recovery rows. Pure: the rows are drawn by rows.ts.
import type { LoraLibraryRow } from "../generated/commands";
import { formatBytes } from "../media/byte-size";
import { installationOf, rankOf } from "../create/lora-records";

/** A row of the library: an installed LoRA, or a recovery entry that names only its problem. */
export type LibraryRow = LoraLibraryRow;

/** How the tab names things: an installation's alias and a model's display label. */
export interface Naming {
  alias(installationId: string): string;
  /** The model's display label, else its id. */
  modelLabel(modelId: string): string;
}

export const LOADING_LORAS = "Loading installed LoRAs…";
export const LIBRARY_ERROR_LEAD = "LoRAs unavailable: ";

export function emptyLibraryText(filtering: boolean): string {
  return filtering ? "No installed LoRAs match this filter." : "No signed LoRA packages are installed.";
}

export const isRecoveryRow = (row: LibraryRow): boolean => row.recoveryIssue === true || (row.recoveryAction ?? "") !== "";

/** The ids of the models a row declares itself compatible with. */
export function compatibleIds(row: LibraryRow): string[] {
  return (row.compatibleModels ?? []).map((model) => model.id).filter((id) => id !== "");
}

/** Everything a search may match in a row, lower-cased. */
export function searchText(row: LibraryRow, naming: Naming): string {
  const installation = installationOf(row);
  return [
    row.packageFileName ?? "",
    row.name,
    installation ? naming.alias(installation) : "",
    installation,
    row.loraId,
    compatibleIds(row).map((id) => naming.modelLabel(id)).join(" "),
  ]
    .join(" ")
    .toLowerCase();
}

export function filterRows(rows: readonly LibraryRow[], query: string, naming: Naming): LibraryRow[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...rows];
  return rows.filter((row) => searchText(row, naming).includes(needle));
}

export type RecoveryButton = { kind: "reinstall"; installationId: string } | { kind: "retry-uninstall"; installationId: string } | null;

export interface RecoveryView {
  heading: string;
  line: string;
  status: string;
  button: RecoveryButton;
}

export function recoveryView(row: LibraryRow, shown: string): RecoveryView {
  const installationId = installationOf(row);
  const action = row.recoveryAction ?? "";
  let button: RecoveryButton = null;
  if (installationId && action === "reinstall-package") button = { kind: "reinstall", installationId };
  else if (installationId && action === "retry-uninstall") button = { kind: "retry-uninstall", installationId };
  return {
    heading: row.name || "LoRA Recovery Required",
    line: installationId ? `Affected LoRA: ${shown}` : "A preserved installation needs attention before it can be used.",
    status: row.error || "Recovery Required",
    button,
  };
}

export interface InstalledView {
  line: string;
  status: string;
  /** The status is a problem (incompatible style). */
  problem: boolean;
  facts: string;
  verify: boolean;
}

export function installedView(row: LibraryRow, naming: Naming): InstalledView {
  const models = compatibleIds(row).map((id) => naming.modelLabel(id));
  const signed = row.packageFileName ? `Signed: ${row.name || row.loraId} ` : "";
  const line = `${signed}${row.version ?? ""} · For ${models.length > 0 ? models.join(" + ") : "Unknown Model"} · Rank ${rankOf(row)}`;
  const error = row.error ?? "";
  return {
    line,
    status: error || (row.verified ? "Verified" : "Signed Receipt"),
    problem: error !== "",
    facts: `${row.files ?? 0} files · ${formatBytes(row.installedBytes ?? 0)}`,
    verify: error === "",
  };
}
