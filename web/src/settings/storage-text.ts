// How a storage-policy status reads across the page: the top-bar pill, the trust card, the
// storage details, the test line and the storage gate, and the one reader every status passes
// through where it arrives. The status is the engine's own document: a member an engine a version
// apart left out takes the neutral value of its record, so the screens read it as declared.
import type { StoragePolicy, StorageStatus } from "../generated/commands";
import { isRecord, withBlanks } from "../models/blanks";

export type Status = StorageStatus;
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

export const UNREADABLE_STORAGE_STATUS = "AI Qor Studio returned an unreadable storage status.";

/**
 * What a missing member reads as. A drive that disconnects shields the previews unless the
 * policy says otherwise, so the shield is on.
 */
export const BLANK_STORAGE_STATUS: Status = Object.freeze({
  ready: false,
  state: "",
  detail: "",
  mode: "",
  root: "",
  mirrorMode: "",
  mirrorRoot: null,
  rollbackAvailable: false,
  selectionRequired: false,
  shieldOnDisconnect: true,
  policy: Object.freeze({ mode: "", storageRoot: "", shieldOnDisconnect: true, mirrorMode: "", mirrorRoot: null }),
});

/** A storage status as it arrived; an answer that is not an object fails like an unreachable engine. */
export function readStorageStatus(answer: unknown): Status {
  if (!isRecord(answer)) throw new Error(UNREADABLE_STORAGE_STATUS);
  const status = withBlanks(BLANK_STORAGE_STATUS, answer);
  return { ...status, policy: withBlanks(BLANK_STORAGE_STATUS.policy, status.policy) };
}

/** The status the page shows while the engine cannot be asked. */
export const offlineStatus = (detail: string, last: Status | null): Status => ({ ...(last ?? BLANK_STORAGE_STATUS), ready: false, state: OFFLINE_STATE, detail });

export function isUnconfigured(status: Status): boolean {
  return status.mode === "unconfigured" || status.policy.mode === "unconfigured" || status.state === "unconfigured" || status.selectionRequired;
}

export const isReady = (status: Status) => status.ready;
export const isOffline = (status: Status) => status.state === OFFLINE_STATE;
export const isStrictMirror = (status: Status) => (status.mirrorMode || status.policy.mirrorMode) === "strict";

const mirrored = (status: Status) => `${status.root} ⇄ ${status.mirrorRoot ?? ""}`;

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

/** The test line a status gives. */
export function testLineFromStatus(status: Status): TestLine {
  const { policy } = status;
  if (isReady(status)) {
    const detail = policy.mirrorMode === "strict" ? "Primary and mirror folders is active." : `${policy.storageRoot} is active.`;
    return { title: "Active Storage Is Ready", detail, tone: "ready" };
  }
  if (policy.mode === "unconfigured" || status.state === "unconfigured") {
    return { title: "Storage Is Not Configured", detail: status.detail || "Reconnect or repair the configured storage before generating.", tone: "neutral" };
  }
  return { title: "Active Storage Is Unavailable", detail: status.detail || "Reconnect or repair the configured storage before generating.", tone: "error" };
}

export function pillText(status: Status): { title: string; detail: string } {
  if (isReady(status)) {
    if (isStrictMirror(status)) return { title: "Folders Mirrored", detail: mirrored(status) };
    return { title: "Storage Ready", detail: status.root || "Available" };
  }
  if (isUnconfigured(status)) return { title: "Storage Setup", detail: "Choose where creations are saved" };
  if (isOffline(status)) return { title: "Storage Setup", detail: "Available while engine starts" };
  return { title: "Storage Unavailable", detail: status.state || "Reconnecting" };
}

export const UNCONFIGURED_MESSAGE =
  "Choose where generated images, metadata, Review, Archive, utility results, and Style Studio content will be saved. App and model files are managed separately.";

export function trustCard(status: Status): { icon: string; title: string; message: string } {
  const ready = isReady(status);
  const title = ready ? "Storage Ready" : isUnconfigured(status) || isOffline(status) ? "Storage Setup" : "Storage Unavailable";
  let message: string;
  if (ready) message = "The selected folder is available for generated media.";
  else if (isOffline(status)) message = "Storage settings remain available while the local app engine starts.";
  else if (status.selectionRequired) message = status.detail;
  else if (isUnconfigured(status)) message = UNCONFIGURED_MESSAGE;
  else message = status.detail || "The configured storage location is not currently available.";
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
      : status.root || "Available"
    : unconfigured
      ? "No location selected"
      : status.root || "Unavailable";
  const state = ready ? "Ready for generation" : unconfigured ? "Setup required before generation" : status.state || "Unavailable";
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
  if (status.selectionRequired) {
    return { title: "Select Your Existing Storage Folder", detail: status.detail, note: "Your saved images have not been moved or deleted.", action };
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
      detail: status.detail || "Both the primary and mirror folders must be available.",
      note: "Reconnect external drives or review the selected folders in Storage Setup.",
      action,
    };
  }
  return {
    title: "Storage Location Unavailable",
    detail: status.detail || "Reconnect or repair the configured storage location to continue.",
    note: "The app will not fall back to another disk. Rechecking automatically…",
    action,
  };
}
