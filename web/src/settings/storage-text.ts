// How a storage-policy status reads across the page: the top-bar pill, the trust card, the
// storage details, the test line and the storage gate. Pure: the status crosses the bridge
// unchecked, so every field is read defensively.
import type { StoragePolicy } from "../generated/commands";
import { isRecord, text } from "../models/definition";

export type Status = Readonly<Record<string, unknown>>;
export type LineTone = "ready" | "error" | "neutral";

export interface TestLine {
  title: string;
  detail: string;
  tone: LineTone;
}

/** A policy the form describes: a selected folder, never locked on a disconnect. */
export type Policy = StoragePolicy & { version: 2; mode: "selected-location"; lockOnDisconnect: false };

export interface PolicyForm {
  path: string;
  mirror: boolean;
  mirrorPath: string;
  shield: boolean;
}

export const OFFLINE_STATE = "service-offline";
export const PATH_NOT_ABSOLUTE = "Choose an explicit absolute storage path before activation.";
export const MIRROR_NOT_ABSOLUTE = "Select a second folder before enabling mirroring.";

export const policyOf = (status: Status): Status => (isRecord(status.policy) ? status.policy : {});

export function isUnconfigured(status: Status): boolean {
  return status.mode === "unconfigured" || policyOf(status).mode === "unconfigured" || status.state === "unconfigured" || status.selectionRequired === true;
}

export const isReady = (status: Status) => status.ready === true;
export const isOffline = (status: Status) => status.state === OFFLINE_STATE;
export const isStrictMirror = (status: Status) => (text(status.mirrorMode) || text(policyOf(status).mirrorMode)) === "strict";

const mirrored = (status: Status) => `${text(status.root)} ⇄ ${text(status.mirrorRoot)}`;

/** The policy the form describes, as the engine takes it. */
export function policyFromForm(form: PolicyForm): Policy {
  return {
    version: 2,
    mode: "selected-location",
    storageRoot: form.path.trim(),
    lockOnDisconnect: false,
    shieldOnDisconnect: form.shield,
    mirrorMode: form.mirror ? "strict" : "off",
    mirrorRoot: form.mirror ? form.mirrorPath.trim() : null,
  };
}

/** A drive letter with ":\", a path from the root "/", or a network path "\\". */
export function isAbsolutePath(path: string): boolean {
  return /^[A-Za-z]:\\/.test(path) || path.startsWith("/") || path.startsWith("\\\\");
}

/** The local check before the engine is asked; null when the form may be tested. */
export function localCheck(policy: Policy): TestLine | null {
  if (!isAbsolutePath(policy.storageRoot)) return { title: "Configuration Did Not Pass", detail: PATH_NOT_ABSOLUTE, tone: "error" };
  if (policy.mirrorMode === "strict" && !isAbsolutePath(policy.mirrorRoot ?? "")) return { title: "Choose a Mirror Folder", detail: MIRROR_NOT_ABSOLUTE, tone: "error" };
  return null;
}

export const UNCHANGED_LINE: TestLine = {
  title: "Current Policy Remains Unchanged",
  detail: "Test this choice before activation. A working rollback copy is kept automatically.",
  tone: "neutral",
};

/** The test line a status gives; its policy, else the policy of the status before. */
export function testLineFromStatus(status: Status, previous: Status | null): TestLine {
  const policy = isRecord(status.policy) ? status.policy : previous ? policyOf(previous) : {};
  if (isReady(status)) {
    const detail = text(policy.mirrorMode) === "strict" ? "Primary and mirror folders is active." : `${text(policy.storageRoot)} is active.`;
    return { title: "Active Storage Is Ready", detail, tone: "ready" };
  }
  if (policy.mode === "unconfigured" || status.state === "unconfigured") {
    return { title: "Storage Is Not Configured", detail: text(status.detail) || "Reconnect or repair the configured storage before generating.", tone: "neutral" };
  }
  return { title: "Active Storage Is Unavailable", detail: text(status.detail) || "Reconnect or repair the configured storage before generating.", tone: "error" };
}

export function pillText(status: Status): { title: string; detail: string } {
  if (isReady(status)) {
    if (isStrictMirror(status)) return { title: "Folders Mirrored", detail: mirrored(status) };
    return { title: "Storage Ready", detail: text(status.root) || "Available" };
  }
  if (isUnconfigured(status)) return { title: "Storage Setup", detail: "Choose where creations are saved" };
  if (isOffline(status)) return { title: "Storage Setup", detail: "Available while engine starts" };
  return { title: "Storage Unavailable", detail: text(status.state) || "Reconnecting" };
}

export const UNCONFIGURED_MESSAGE =
  "Choose where generated images, metadata, Review, Archive, utility results, and Style Studio content will be saved. App and model files are managed separately.";

export function trustCard(status: Status): { icon: string; title: string; message: string } {
  const ready = isReady(status);
  const title = ready ? "Storage Ready" : isUnconfigured(status) || isOffline(status) ? "Storage Setup" : "Storage Unavailable";
  let message: string;
  if (ready) message = "The selected folder is available for generated media.";
  else if (isOffline(status)) message = "Storage settings remain available while the local app engine starts.";
  else if (status.selectionRequired === true) message = text(status.detail);
  else if (isUnconfigured(status)) message = UNCONFIGURED_MESSAGE;
  else message = text(status.detail) || "The configured storage location is not currently available.";
  return { icon: ready ? "✓" : "!", title, message };
}

/** Data Protection on Linux: the folder's own permissions, nothing the app manages. */
export const DATA_PROTECTION = "Permissions managed by the operating system";

export function storageDetails(status: Status): { identity: string; protection: string; storage: string; status: string } {
  const unconfigured = isUnconfigured(status);
  const ready = isReady(status);
  const storage = ready
    ? isStrictMirror(status)
      ? mirrored(status)
      : text(status.root) || "Available"
    : unconfigured
      ? "No location selected"
      : text(status.root) || "Unavailable";
  const state = ready ? "Ready for generation" : unconfigured ? "Setup required before generation" : text(status.state) || "Unavailable";
  return { identity: unconfigured ? "Not configured" : "Selected folder", protection: DATA_PROTECTION, storage, status: state };
}

export interface GateText {
  title: string;
  detail: string;
  note: string;
  action: string;
}

/** The storage gate's texts for a status that is not ready (null: no status known). */
export function gateText(status: Status | null): GateText {
  if (!status) {
    return {
      title: "Storage Status Is Unavailable",
      detail: "Open Storage Setup to review where generated media will be saved.",
      note: "The app will not choose or change a storage location automatically.",
      action: "Review Storage Settings",
    };
  }
  const action = isUnconfigured(status) ? "Choose Created Media Storage" : "Review Storage Settings";
  if (status.selectionRequired === true) {
    return { title: "Select Your Existing Storage Folder", detail: text(status.detail), note: "Your saved images have not been moved or deleted.", action };
  }
  if (isUnconfigured(status)) {
    return {
      title: "Choose Storage for Created Media",
      detail:
        "Choose where generated images, metadata, Review, Archive, utility results, and Style Studio content will be saved. App and imported model files are managed separately.",
      note: "Choose a folder on this computer. An external drive is optional.",
      action,
    };
  }
  if (isStrictMirror(status)) {
    return {
      title: status.state === "mirror-syncing" ? "Preparing the Storage Mirror" : "Check Both Storage Folders",
      detail: text(status.detail) || "Both the primary and mirror folders must be available.",
      note: "Reconnect external drives or review the selected folders in Storage Setup.",
      action,
    };
  }
  return {
    title: "Storage Location Unavailable",
    detail: text(status.detail) || "Reconnect or repair the configured storage location to continue.",
    note: "The app will not fall back to another disk. Rechecking automatically…",
    action,
  };
}
