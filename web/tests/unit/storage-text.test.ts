// How a storage status reads: the absolute-path check, the policy sent, the pill, trust card,
// details, test line and gate for each kind of status.
import { describe, expect, it } from "vitest";
import {
  BLANK_STORAGE_STATUS,
  gateText,
  isAbsolutePath,
  isUnconfigured,
  localCheck,
  pillText,
  policyFromForm,
  readStorageStatus,
  storageDetails,
  testLineFromStatus,
  trustCard,
} from "../../src/settings/storage-text";
import { storageStatus } from "../records";

const ready = storageStatus({ ready: true, state: "ready", root: "/media/a", policy: { storageRoot: "/media/a", mirrorMode: "off" } });
const mirrored = storageStatus({ ...ready, mirrorMode: "strict", mirrorRoot: "/media/b", policy: { storageRoot: "/media/a", mirrorMode: "strict" } });
const unconfigured = storageStatus({ state: "unconfigured", mode: "unconfigured" });
const selection = storageStatus({ state: "ready", selectionRequired: true, detail: "Select the folder you used before." });
const offline = storageStatus({ state: "service-offline", detail: "The engine is starting." });
const missing = storageStatus({ state: "drive-missing", root: "/media/usb" });

describe("the policy form", () => {
  it.each([
    ["/home/me/media", true],
    ["C:\\AIQorvane\\media", true],
    ["\\\\server\\share", true],
    ["media", false],
    ["C:media", false],
    ["", false],
  ])("%s is absolute: %s", (path, absolute) => {
    expect(isAbsolutePath(path)).toBe(absolute);
  });

  it("builds the engine's policy and checks it locally", () => {
    const policy = policyFromForm({ path: " /a ", mirror: true, mirrorPath: " b ", shield: false });
    expect(policy).toEqual({ version: 2, mode: "selected-location", storageRoot: "/a", lockOnDisconnect: false, shieldOnDisconnect: false, mirrorMode: "strict", mirrorRoot: "b" });
    expect(localCheck(policy)).toEqual({ title: "Choose a Mirror Folder", detail: "Select a second folder before enabling mirroring.", tone: "error" });
    expect(localCheck(policyFromForm({ path: "media", mirror: false, mirrorPath: "", shield: true }))?.detail).toBe(
      "Choose an explicit absolute storage path before activation.",
    );
    expect(policyFromForm({ path: "/a", mirror: false, mirrorPath: "/b", shield: true }).mirrorRoot).toBeNull();
  });
});

describe("a status as it arrives", () => {
  it("takes what an engine left out from its record's neutral values, keeping the shield on", () => {
    const status = readStorageStatus({ ready: true, root: "/media/a", mirrorRoot: null, policy: { storageRoot: "/media/a", mirrorRoot: null, shieldOnDisconnect: null } });
    expect(status).toEqual({ ...BLANK_STORAGE_STATUS, ready: true, root: "/media/a", policy: { ...BLANK_STORAGE_STATUS.policy, storageRoot: "/media/a" } });
    expect(status.shieldOnDisconnect && status.policy.shieldOnDisconnect).toBe(true);
    expect(readStorageStatus({ ready: false, state: "unconfigured" }).policy).toEqual(BLANK_STORAGE_STATUS.policy);
    expect(isUnconfigured(readStorageStatus({ policy: "none" }))).toBe(false);
  });

  it.each([null, "ready", [], 1])("refuses %j as unreadable", (answer) => {
    expect(() => readStorageStatus(answer)).toThrow("AI Qor Studio returned an unreadable storage status.");
  });
});

describe("a status as the page shows it", () => {
  it.each([
    ["ready", ready, "Storage Ready", "/media/a", "Storage Ready", "Ready for generation", "/media/a"],
    ["mirrored", mirrored, "Folders Mirrored", "/media/a ⇄ /media/b", "Storage Ready", "Ready for generation", "/media/a ⇄ /media/b"],
    ["unconfigured", unconfigured, "Storage Setup", "Choose where creations are saved", "Storage Setup", "Setup required before generation", "No location selected"],
    ["offline", offline, "Storage Setup", "Available while engine starts", "Storage Setup", "service-offline", "Unavailable"],
    ["unavailable", missing, "Storage Unavailable", "drive-missing", "Storage Unavailable", "drive-missing", "/media/usb"],
  ])("%s", (_case, status, pill, pillDetail, trust, state, storage) => {
    expect(pillText(status)).toEqual({ title: pill, detail: pillDetail });
    expect(trustCard(status).title).toBe(trust);
    expect(storageDetails(status)).toMatchObject({ status: state, storage, protection: "Permissions managed by the operating system" });
  });

  it("gives the trust card's message in order of precedence", () => {
    expect(trustCard(offline).message).toBe("Storage settings remain available while the local app engine starts.");
    expect(trustCard(selection).message).toBe("Select the folder you used before.");
    expect(trustCard(missing).message).toBe("The configured storage location is not currently available.");
    expect(trustCard(ready)).toMatchObject({ icon: "✓", message: "The selected folder is available for generated media." });
  });

  it("writes the test line from a status, with the policy of the one before", () => {
    expect(testLineFromStatus(ready)).toEqual({ title: "Active Storage Is Ready", detail: "/media/a is active.", tone: "ready" });
    expect(testLineFromStatus(mirrored).detail).toBe("Primary and mirror folders is active.");
    expect(testLineFromStatus(storageStatus({ state: "ready", policy: { mode: "unconfigured" } })).title).toBe("Storage Is Not Configured");
    expect(testLineFromStatus(unconfigured)).toMatchObject({ title: "Storage Is Not Configured", tone: "neutral" });
    expect(testLineFromStatus(missing)).toEqual({
      title: "Active Storage Is Unavailable",
      detail: "Reconnect or repair the configured storage before generating.",
      tone: "error",
    });
  });

  it("says on the gate what stops generation", () => {
    expect(gateText(null).title).toBe("Storage Status Is Unavailable");
    expect(gateText(selection)).toMatchObject({ title: "Select Your Existing Storage Folder", action: "Choose Created Media Storage" });
    expect(gateText(unconfigured)).toMatchObject({ title: "Choose Storage for Created Media", note: "Choose a folder on this computer. An external drive is optional." });
    expect(gateText({ ...mirrored, ready: false, state: "mirror-syncing" })).toMatchObject({ title: "Preparing the Storage Mirror", action: "Review Storage Settings" });
    expect(gateText(missing)).toEqual({
      title: "Storage Location Unavailable",
      detail: "Reconnect or repair the configured storage location to continue.",
      note: "The app will not fall back to another disk. Rechecking automatically…",
      action: "Review Storage Settings",
    });
  });
});
