// What the LoRAs tab says about each library row: the filter text, the headings, lines, status
// and actions of installed and recovery rows. Pure: the rows are drawn by rows.ts.
import { formatBytes } from "../media/byte-size";
import { isRecord, text } from "../models/definition";
import { installationOf, rankOf, type LoraRecord } from "../create/lora-records";

export type LibraryRow = LoraRecord;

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

export const isRecoveryRow = (row: LibraryRow): boolean => text(row.recoveryIssue) !== "" || text(row.recoveryAction) !== "";

/** The ids of the models a row declares itself compatible with. */
export function compatibleIds(row: LibraryRow): string[] {
  const models = Array.isArray(row.compatibleModels) ? row.compatibleModels : [];
  return models.filter(isRecord).map((model) => text(model.id)).filter((id) => id !== "");
}

/** Everything a search may match in a row, lower-cased. */
export function searchText(row: LibraryRow, naming: Naming): string {
  const installation = installationOf(row);
  return [
    text(row.packageFileName),
    text(row.name),
    installation ? naming.alias(installation) : "",
    installation,
    text(row.loraId),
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
  const action = text(row.recoveryAction);
  let button: RecoveryButton = null;
  if (installationId && action === "reinstall-package") button = { kind: "reinstall", installationId };
  else if (installationId && action === "retry-uninstall") button = { kind: "retry-uninstall", installationId };
  return {
    heading: text(row.name) || "LoRA Recovery Required",
    line: installationId ? `Affected LoRA: ${shown}` : "A preserved installation needs attention before it can be used.",
    status: text(row.error) || "Recovery Required",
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
  const signed = text(row.packageFileName) ? `Signed: ${text(row.name) || text(row.loraId)} ` : "";
  const line = `${signed}${text(row.version)} · For ${models.length > 0 ? models.join(" + ") : "Unknown Model"} · Rank ${rankOf(row)}`;
  const error = text(row.error);
  const files = typeof row.files === "number" ? row.files : 0;
  return {
    line,
    status: error || (row.verified === true ? "Verified" : "Signed Receipt"),
    problem: error !== "",
    facts: `${files} files · ${formatBytes(row.installedBytes)}`,
    verify: error === "",
  };
}
