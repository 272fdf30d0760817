// The Runtime Manager's rules that need no page: operation ids, busy answers and the progress
// panel, the inventory's order, groups, health and texts, the issue and inventory-failure wording,
// the package review and its Install rule.
import { describe, expect, it } from "vitest";
import { operationRequestId } from "../../src/frame/ids";
import { isRollbackTargetRefusal } from "../../src/runtime-manager/actions";
import {
  capabilityText,
  groupRuntimes,
  inventoryOf,
  issueMessage,
  issueRows,
  rowBadge,
  runtimeLabel,
  runtimeTargetText,
  summaryText,
  systemLine,
  SYSTEM_RUNTIME_IDS,
  type Runtime,
} from "../../src/runtime-manager/inventory";
import { isBusyAnswer, operationProgressView, type OperationCommand } from "../../src/runtime-manager/operation";
import { inventoryFailure, STORE_NEEDS_SETTLING } from "../../src/runtime-manager/refresh";
import { runtimeInstallEnabled, runtimeReviewView } from "../../src/runtime-manager/review";
import type { CatalogIssue, RuntimePackageReview, RuntimePackageSummary } from "../../src/generated/commands";
import { installedRuntime, runtimeInventory, runtimePackage, runtimeReview, runtimeTarget } from "../records";

const runtime = (runtimeId: string, runtimeVersion: string, extra: Partial<Runtime> = {}): Runtime =>
  installedRuntime({ runtimeId, runtimeVersion, active: true, supported: true, ...extra });

/** Every system runtime, active, at version 1. */
const ALL_SYSTEM = SYSTEM_RUNTIME_IDS.map((id) => runtime(id, "1"));

describe("operation ids", () => {
  const COMMANDS: OperationCommand[] = [
    "get_runtimes",
    "pick_runtime_package",
    "install_runtime_package",
    "verify_installed_runtime",
    "repair_installed_runtime",
    "activate_installed_runtime",
    "rollback_runtime_selection",
    "uninstall_installed_runtime",
    "garbage_collect_runtimes",
  ];

  it("uses the platform's UUID, else the command, the time and random hex, always within the native rule", () => {
    expect(operationRequestId("get_runtimes", { randomUUID: () => "0b5f1c8e-2f4a-4f39-9a61-3c2d1e0f9a7b" })).toBe("0b5f1c8e-2f4a-4f39-9a61-3c2d1e0f9a7b");
    expect(operationRequestId("get_runtimes", {}, () => 1_893_456_000_000, () => 0.5)).toBe("get_runtimes-1893456000000-8");
    expect(operationRequestId("get_runtimes", {}, () => 7, () => 0)).toBe("get_runtimes-7-0");
    for (const command of COMMANDS) {
      for (const random of [0, 1e-9, 0.123456789, 0.9999999999999999]) {
        expect(operationRequestId(command, {}, Date.now, () => random)).toMatch(/^[A-Za-z0-9_-]{1,80}$/);
      }
    }
  });
});

describe("operation answers", () => {
  it.each([
    ["Another runtime operation is already active.", true],
    ["Error: Another runtime operation is already active.", true],
    ["The RUNTIME OPERATION IS STILL FINISHING", true],
    ["The runtime operation status is unavailable.", false],
    ["", false],
  ])("%j is a busy answer: %s", (error, busy) => {
    expect(isBusyAnswer(error)).toBe(busy);
  });

  it("shows the status clamped and rounded, with the fallbacks, and the cancelling state", () => {
    expect(operationProgressView({ active: true, percent: -3 })).toEqual({
      visible: true,
      percent: 0,
      phase: "Working",
      detail: "Verifying signed runtime state…",
      cancelDisabled: false,
    });
    expect(operationProgressView({ active: true, percent: 250, phase: "Hashing", detail: "objects", cancelling: true })).toEqual({
      visible: true,
      percent: 100,
      phase: "Cancelling Runtime Operation",
      detail: "objects",
      cancelDisabled: true,
    });
    expect(operationProgressView({ active: true, percent: "50", phase: "Hashing" })).toMatchObject({ percent: 0, phase: "Hashing" });
    expect(operationProgressView({ active: false, phase: "Hashing" }).visible).toBe(false);
    expect(operationProgressView(null).visible).toBe(false);
  });

  it.each([
    ["runtimeInUse: the runtime is the immediate rollback target", true],
    ["RUNTIMEINUSE (Rollback)", true],
    ["runtimeInUse: a model requires qor-service-core@1", false],
    ["the rollback target cannot be removed", false],
  ])("%j is a refusal for the rollback target: %s", (error, refusal) => {
    expect(isRollbackTargetRefusal(error)).toBe(refusal);
  });
});

describe("runtime texts", () => {
  it("labels a runtime by id and version, else by id, else as unknown", () => {
    expect(runtimeLabel({ runtimeId: "qor-a", runtimeVersion: "1.2" })).toBe("qor-a @ 1.2");
    expect(runtimeLabel({ runtimeId: "qor-a", runtimeVersion: "" })).toBe("qor-a");
    expect(runtimeLabel({ runtimeId: "", runtimeVersion: "1.2" })).toBe("Unknown Runtime");
  });

  it("lists capabilities with their versions, or None", () => {
    expect(capabilityText([{ id: "qor-service-core", version: "1" }, { id: "qnn", version: "" }, { id: "", version: "2" }])).toBe("qor-service-core@1, qnn");
    expect(capabilityText([])).toBe("None");
  });

  it("upper-cases OS and CPU and leaves out what is empty", () => {
    const target = runtimeTarget({ os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn" });
    expect(runtimeTargetText(installedRuntime({ target, pythonAbi: "cp312-win_arm64" }))).toBe("WINDOWS · ARM64 · qualcomm-qnn · cp312-win_arm64");
    expect(runtimeTargetText(installedRuntime({ target: runtimeTarget({ os: "windows" }) }))).toBe("WINDOWS");
    expect(runtimeTargetText(installedRuntime())).toBe("");
  });
});

describe("inventory order and health", () => {
  it("puts active runtimes first, then orders by id and by version with numbers as numbers", () => {
    const groups = groupRuntimes([
      runtime("qor-extra", "1.0.10", { active: false }),
      runtime("qor-extra", "1.0.9", { active: false }),
      runtime("qor-beta", "2", { active: false }),
      runtime("qor-zeta", "1"),
      runtime("qor-alpha", "1"),
    ]);
    expect(groups.optional.map(runtimeLabel)).toEqual(["qor-alpha @ 1", "qor-zeta @ 1", "qor-beta @ 2", "qor-extra @ 1.0.9", "qor-extra @ 1.0.10"]);
    expect(groups.system).toEqual([]);
  });

  type Case = { name: string; runtimes: Runtime[]; registryError?: string; issues?: CatalogIssue[]; summary: string; line: string };
  const older = runtime(SYSTEM_RUNTIME_IDS[0]!, "0.9", { active: false });
  const cases: Case[] = [
    {
      name: "all six active with an older service version and one optional",
      runtimes: [older, ...ALL_SYSTEM, runtime("qor-extra", "1", { active: false })],
      summary: "System Runtimes Healthy · 1 Optional",
      line: "6 active execution environments · 1 older version available for cleanup",
    },
    {
      name: "one system id missing",
      runtimes: ALL_SYSTEM.slice(1),
      summary: "Runtime Repair Required · 5 Verified",
      line: "1 required runtime is missing",
    },
    {
      name: "two system ids missing",
      runtimes: ALL_SYSTEM.slice(2),
      summary: "Runtime Repair Required · 4 Verified",
      line: "2 required runtimes are missing",
    },
    {
      name: "one active but unsupported and one installed but inactive",
      runtimes: [runtime(SYSTEM_RUNTIME_IDS[0]!, "1", { supported: false }), runtime(SYSTEM_RUNTIME_IDS[1]!, "1", { active: false }), ...ALL_SYSTEM.slice(2)],
      summary: "Runtime Repair Required · 6 Verified",
      line: "2 required runtimes are inactive or unsupported",
    },
    {
      name: "everything ready but a registry error",
      runtimes: ALL_SYSTEM,
      registryError: "registry journal is corrupt",
      summary: "Runtime Repair Required · 6 Verified",
      line: "6 active execution environments",
    },
    {
      name: "everything ready but an issue",
      runtimes: ALL_SYSTEM,
      issues: [{ message: "hash mismatch" }],
      summary: "Runtime Repair Required · 6 Verified",
      line: "6 active execution environments",
    },
  ];

  it.each(cases)("$name", ({ runtimes, registryError, issues, summary, line }) => {
    const inventory = inventoryOf(runtimeInventory({ runtimes, registryError: registryError ?? null, issues: issues ?? [], registryGeneration: 3 }));
    const groups = groupRuntimes(inventory.runtimes);
    expect(summaryText(inventory, groups)).toBe(summary);
    expect(systemLine(groups)).toBe(line);
  });

  it("badges the active, the superseded, the unsupported and the merely installed", () => {
    const unsupported = runtime("qor-extra", "2", { active: false, supported: false });
    const installed = runtime("qor-extra", "1", { active: false });
    const active = { ...ALL_SYSTEM[0]!, selectedCapabilities: 3 };
    const groups = groupRuntimes([older, active, ...ALL_SYSTEM.slice(1), unsupported, installed]);
    expect([active, older, unsupported, installed, ALL_SYSTEM[1]!].map((r) => rowBadge(r, groups))).toEqual([
      "Active · 3 Capabilities",
      "Superseded",
      "Unsupported",
      "Installed",
      "Active · 0 Capabilities",
    ]);
    // Without a ready runtime of its id, an older version is no longer superseded by anything.
    const alone = groupRuntimes([older, ...ALL_SYSTEM.slice(1)]);
    expect(rowBadge(older, alone)).toBe("Installed");
    expect(systemLine(alone)).toBe("1 required runtime is inactive or unsupported");
  });

  it("reads no registry generation as 0 and no registry error as none", () => {
    expect([7, null].map((registryGeneration) => inventoryOf(runtimeInventory({ registryGeneration })).registryGeneration)).toEqual([7, 0]);
    expect(inventoryOf(runtimeInventory({ registryError: null, registryGeneration: null }))).toEqual({ runtimes: [], issues: [], registryError: "", registryGeneration: 0 });
  });
});

describe("issues", () => {
  it.each([
    ["Selected runtime is absent from verified catalog: qor-x", "A selected runtime did not pass verification. Your activation choices are preserved; repair the runtime issue below and refresh."],
    ["deployment FILE-COUNT MISMATCH in python/__pycache__", "Unexpected Python cache files were found in this runtime. Restart with the repaired app or use Repair from Receipt."],
    ["payload hash mismatch: bin/x", "This runtime no longer matches its signed receipt. Use Repair from Receipt before running models that depend on it."],
    ["hardlink count changed", "This runtime no longer matches its signed receipt. Use Repair from Receipt before running models that depend on it."],
    ["content object missing", "This runtime no longer matches its signed receipt. Use Repair from Receipt before running models that depend on it."],
    ["Deployment size mismatch", "This runtime no longer matches its signed receipt. Use Repair from Receipt before running models that depend on it."],
    ["mismatch in deployment", "mismatch in deployment"],
    ["registry lock unavailable", "registry lock unavailable"],
    ["  ", "This runtime did not pass verification. Use Repair from Receipt or reinstall it."],
  ])("%j reads %j", (message, shown) => {
    expect(issueMessage(message)).toBe(shown);
  });

  it("lists a registry error first without repair, and offers repair only with a grant", () => {
    const grant = "a".repeat(64);
    const rows = issueRows(
      inventoryOf(
        runtimeInventory({
          registryError: "journal unreadable",
          issues: [
            { message: "hash mismatch", path: "Managed Runtime/qor-x", deploymentGrant: grant },
            { message: "hash mismatch", path: "Managed Runtime/qor-y" },
            { message: "", deploymentGrant: "" },
          ],
        }),
      ),
    );
    expect(rows.map((row) => [row.location, row.repairGrant])).toEqual([
      ["Runtime Selection Registry", null],
      ["Managed Runtime/qor-x", grant],
      ["Managed Runtime/qor-y", null],
      ["Managed Runtime", null],
    ]);
    expect(rows[0]!.message).toBe(issueMessage("selected runtime is absent from verified catalog"));
  });

  it.each([
    ["optional runtime catalog is incomplete (runtime_broker_failed)", true],
    ["optional runtime catalog contains unresolved issues (runtime_broker_failed)", true],
    ["optional runtime registry is damaged (runtime_broker_failed)", false],
    ["The runtime operation was cancelled.", false],
  ])("an inventory failure %j says what to do: %j", (reason, advised) => {
    expect(inventoryFailure(reason)).toBe(advised ? `${reason}. ${STORE_NEEDS_SETTLING}` : reason);
  });
});

describe("package review", () => {
  const review = (extra: Partial<RuntimePackageReview> = {}, pkg: Partial<RuntimePackageSummary> = {}) =>
    runtimeReview({
      reviewToken: "b".repeat(64),
      publisherChannel: "Development",
      package: runtimePackage({
        runtimeId: "qor-extra",
        runtimeVersion: "2.1",
        target: runtimeTarget({ os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn", deviceFamilies: ["snapdragon-x2", ""] }),
        pythonAbi: "cp312-win_arm64",
        publisherKeyId: "QORRUNTIME-ED25519-ab12",
        provides: [{ id: "qor-extra", version: "2" }],
        installedBytes: 3 * 1024 ** 2,
        fileCount: 12,
        licenseCount: 1,
        licenses: [{ component: "Python", file: "LICENSE", name: "PSF-2.0", sourceUrl: "https://www.python.org/psf/license/" }],
        ...pkg,
      }),
      ...extra,
    });

  it("shows the package as the card reads it, with only https licence links", () => {
    expect(runtimeReviewView(review())).toEqual({
      name: "qor-extra @ 2.1",
      target: "WINDOWS · ARM64 · qualcomm-qnn · snapdragon-x2 · cp312-win_arm64",
      publisher: "QORRUNTIME-ED25519-ab12 · Development Channel",
      provides: "qor-extra@2",
      requires: "None",
      size: "3.0 MB",
      files: "12 files · 1 signed license records",
      licenses: [{ component: "Python", name: "PSF-2.0", url: "https://www.python.org/psf/license/" }],
      problems: null,
    });
    const license = (sourceUrl: string) => ({ component: "", file: "", name: "", sourceUrl });
    const plain = runtimeReviewView(
      review({ publisherChannel: "" }, { publisherKeyId: "", fileCount: 0, licenseCount: 0, licenses: [license("javascript:alert(1)"), license("http://example.com/")] }),
    );
    expect(plain).toMatchObject({ publisher: "Unknown · Unknown Channel", files: "0 files · 0 signed license records" });
    expect(plain.licenses).toEqual([
      { component: "Component", name: "License", url: null },
      { component: "Component", name: "License", url: null },
    ]);
  });

  it.each([
    [{ supported: false, supportError: "qor-extra is not in this app's allowlist." }, {}, "qor-extra is not in this app's allowlist."],
    [{ supported: false, compatible: false }, {}, "This runtime is not allowlisted by this app. This runtime is not compatible with this computer."],
    [{ compatible: false, compatibilityError: "Needs a Snapdragon X2." }, { licenses: [] }, "Needs a Snapdragon X2. A runtime package must contain signed license records."],
  ])("joins the problems of %j into one line", (extra: Partial<RuntimePackageReview>, pkg: Partial<RuntimePackageSummary>, line) => {
    expect(runtimeReviewView(review(extra, pkg)).problems).toBe(line);
  });

  it("allows Install only for a supported, compatible, licensed review, ticked, with no operation running", () => {
    const ok = review();
    expect(runtimeInstallEnabled({ review: ok, confirmed: true, operating: false })).toBe(true);
    expect(runtimeInstallEnabled({ review: ok, confirmed: false, operating: false })).toBe(false);
    expect(runtimeInstallEnabled({ review: ok, confirmed: true, operating: true })).toBe(false);
    expect(runtimeInstallEnabled({ review: null, confirmed: true, operating: false })).toBe(false);
    for (const bad of [review({ supported: false }), review({ compatible: false }), review({}, { licenses: [] })]) {
      expect(runtimeInstallEnabled({ review: bad, confirmed: true, operating: false })).toBe(false);
    }
  });
});
