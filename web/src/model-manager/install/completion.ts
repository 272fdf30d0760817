// What the completion dialog of a model install says and offers, from the install result and the
// model lists as they stand after the refresh. Pure: the dialog is drawn by completion-dialog.ts.
import type { ModelInstallResult } from "../../generated/commands";
import type { AssistantList } from "../../models/assistant";
import type { ModelDefinition, ModelList } from "../../models/definition";

export type Route = "runtimes" | "assistant" | "tagger" | "video" | "tool" | "create" | "details";

export interface Completion {
  packageId: string;
  /** The installed model's kind: the definition's, else the package's. */
  kind: string;
  assistant: boolean;
  usable: boolean;
  /** The search text for "View Package Details": the definition's name, else the package id. */
  searchName: string;
  title: string;
  name: string;
  summary: string;
  detail: string;
  primary: string;
  route: Route;
}

const DATA_ONLY_KINDS = new Set(["assistant", "utility", "control"]);
const NON_CREATE_KINDS = new Set(["video", "utility", "control"]);


/** What became of the downloaded package file, as both completion dialogs say it. */
export function packageNote(result: { readonly packageDeleteWarning: string | null; readonly packageDeleted: boolean }): string {
  const warning = result.packageDeleteWarning;
  if (warning) return `The downloaded package was kept because it could not be moved to the Recycle Bin: ${warning}`;
  return result.packageDeleted ? "The downloaded package was moved to the Recycle Bin." : "The downloaded package was kept as a backup.";
}

export function completion(result: ModelInstallResult, models: ModelList, assistantList: AssistantList): Completion {
  const { packageId, packageKind } = result;
  const assistant = packageKind === "assistant";
  const engine = assistant ? assistantList?.models.find((model) => model.id === packageId) : undefined;
  const model: ModelDefinition | undefined = !assistant && Object.hasOwn(models, packageId) ? models[packageId] : undefined;
  const entry = engine ?? model;
  const kind = entry?.kind || packageKind;
  const usable = entry !== undefined && entry.available && model?.hidden !== true && kind !== "video";

  let summary: string;
  if (usable) {
    summary = " is installed and ready to use.";
  } else if (assistant) {
    const listReason = assistantList?.runtimeReason ?? "";
    summary = ` is installed, but assistant access could not be verified. ${engine?.reason || listReason || "Check its runtime in Manage Runtimes."}`;
  } else if (kind === "video") {
    summary = " is installed, but video workflows are unavailable in this hardware release.";
  } else {
    summary = " is installed, but one or more trusted runtime files are unavailable.";
  }

  const validation = DATA_ONLY_KINDS.has(packageKind)
    ? "The signed data-only package passed final validation."
    : "The model files and NPU context links passed final validation.";
  let detail = `${result.files} files installed. ${validation} ${packageNote(result)}`;
  if (!usable && !assistant) detail += " The model remains excluded from generation until its runtime passes verification.";
  if (result.maintenanceWarning) detail += ` ${result.maintenanceWarning}`;

  let route: Route;
  if (assistant) route = !usable ? "runtimes" : kind === "caption" ? "assistant" : "tagger";
  else if (kind === "video") route = "video";
  else if (!usable) route = "details";
  else route = kind === "utility" ? "tool" : "create";

  return {
    packageId,
    kind,
    assistant,
    usable,
    searchName: model?.name || packageId,
    title: usable ? "Model Installed and Verified" : "Model Installed but Unavailable",
    name: `${result.name} ${result.version}`.trim(),
    summary,
    detail,
    primary: assistant ? (usable ? "Use Installed Assistant" : "Manage Runtimes") : usable ? "Use Installed Model" : "View Package Details",
    route,
  };
}

/** A usable image model joins the next batch as soon as it is installed. */
export function joinsBatch(done: Completion): boolean {
  return done.usable && !done.assistant && !NON_CREATE_KINDS.has(done.kind);
}
