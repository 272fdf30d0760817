// The Model Manager's rules that need no page: the byte format, the row and count texts, the
// review card's view and Install rule, install ids, the progress panel and the completion texts.
import { describe, expect, it } from "vitest";
import { formatBytes } from "../../src/media/byte-size";
import { completion, joinsBatch } from "../../src/model-manager/install/completion";
import { progressView } from "../../src/model-manager/install/progress";
import { holdReview, httpsUrl, installEnabled, makeInstallId, reviewView } from "../../src/model-manager/install/review";
import { metaLine, packageLine, refreshCountText, statusBadge, tabKind } from "../../src/model-manager/row-text";
import type { ModelInstallResult, ModelManifest, ModelPackageReview, ModelRecord } from "../../src/generated/commands";
import { model, models } from "../records";

/** A `pick_model_bundle` answer as its record has it. */
function review(extra: Partial<ModelPackageReview> = {}, manifest: Partial<ModelManifest> = {}): ModelPackageReview {
  return {
    dormant: false,
    incompatibleReason: null,
    installAllowed: true,
    manifestSha256: "a".repeat(64),
    packageKind: "image",
    publisherTrusted: true,
    reviewToken: "b".repeat(64),
    runtimeSupported: true,
    signatureValid: true,
    manifest: {
      format: "qor-model-package",
      formatVersion: 1,
      packageId: "sketch",
      packageVersion: "1.2.0",
      name: "Sketch",
      releaseChannel: "stable",
      redistribution: "allowed",
      platform: { accelerator: "qualcomm-qnn", cpu: "arm64", deviceFamilies: ["snapdragon-x2"], os: "windows", qnnRuntime: "2.49" },
      runtime: { id: "qor-service-core", version: "1" },
      license: { file: "LICENSE.txt", name: "MIT", sourceUrl: "https://example.com/terms" },
      intakePath: "intake.json",
      installedBytes: 2 * 1024 ** 3,
      files: [],
      publisherKeyId: "QOR-ED25519-77aa",
      ...manifest,
    },
    ...extra,
  };
}

describe("byte format", () => {
  it.each([
    [0, "0 bytes"],
    [-5, "0 bytes"],
    [Number.NaN, "0 bytes"],
    ["12", "0 bytes"],
    [1023, "1023 bytes"],
    [1024 * 1024 - 1, "1048575 bytes"],
    [1024 * 1024, "1.0 MB"],
    [1.25 * 1024 ** 2, "1.3 MB"],
    [1024 ** 3 - 1, "1024.0 MB"],
    [1024 ** 3, "1.00 GB"],
    [2.5 * 1024 ** 3, "2.50 GB"],
  ])("%s shows as %s", (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });
});

describe("row texts", () => {
  it("names the kind, category and engine, and marks a model whose runtime is missing", () => {
    expect(metaLine(model({ kind: "control", categoryLabel: "Edges", engine: "QNN", available: true }))).toBe("Control · Edges · QNN");
    expect(metaLine(model({ kind: "caption", available: false }))).toBe("Image · Other · Local · Installed, Runtime Needed");
    expect(statusBadge(model({ available: false, favorite: true }))).toEqual({ text: "Runtime Needed", incompatible: true });
  });

  it("offers Verify and Repair only with a signed receipt, and no Repair for the data-only utilities", () => {
    expect(packageLine(model({ packageManaged: false }))).toBeNull();
    expect(packageLine(model({ packageManaged: true, packageReceiptSigned: false }))).toEqual({ text: "Legacy AI Model Package · Reinstall to enable Verify and Repair", verify: false, repair: false });
    expect(packageLine(model({ packageManaged: true, packageReceiptSigned: true }))).toEqual({ text: "AI Model Package", verify: true, repair: true });
    for (const id of ["qor-face-restore", "qor-image-utility"]) {
      expect(packageLine(model({ packageManaged: true, packageReceiptSigned: true, packageVersion: "3", runtimeCapability: { id, version: "1" } }))).toEqual({ text: "AI Model Package 3", verify: true, repair: false });
    }
  });

  it("counts installed and ready models, in the singular for one", () => {
    const ready = { available: true, kind: "image" };
    expect(refreshCountText(models({ a: ready }))).toBe("1 ready model loaded");
    expect(refreshCountText({})).toBe("0 ready models loaded");
    expect(
      refreshCountText(
        models({
          a: ready,
          hidden: { ...ready, hidden: true },
          tool: { available: true, kind: "utility" },
          hiddenTool: { available: true, kind: "utility", hidden: true },
          waiting: { available: false, packageManaged: true },
          absent: { available: false },
        }),
      ),
    ).toBe("5 installed; 2 ready to use");
  });

  it("opens any unknown tab as Images", () => {
    expect([tabKind("tool"), tabKind("lora"), tabKind("video"), tabKind(undefined)]).toEqual(["tool", "lora", "image", "image"]);
  });
});

describe("review card", () => {
  it.each([
    ["https://example.com/terms", "https://example.com/terms"],
    [" HTTPS://Example.com/a b ", "https://example.com/a%20b"],
    ["http://example.com/", null],
    ["javascript:alert(1)", null],
    ["data:text/html,hi", null],
    ["https://user:pw@example.com/", null],
    ["/relative", null],
    ["", null],
    [42, null],
  ])("the licence address %j links to %j", (value, link) => {
    expect(httpsUrl(value)).toBe(link);
  });

  it("holds a video package as unsupported and never installable", () => {
    const held = holdReview(review({ packageKind: "video" }));
    expect(held).toMatchObject({ installAllowed: false, runtimeSupported: false, incompatibleReason: "Video workflows are unavailable in this hardware release." });
    expect(installEnabled({ review: held, publisherConfirmed: true, licenseConfirmed: true, installing: false })).toBe(false);
  });

  it("allows Install with both confirmations even without the runtime, never during an install", () => {
    const gate = { review: review({ runtimeSupported: false }), publisherConfirmed: true, licenseConfirmed: true, installing: false };
    expect(installEnabled(gate)).toBe(true);
    expect(installEnabled({ ...gate, licenseConfirmed: false })).toBe(false);
    expect(installEnabled({ ...gate, installing: true })).toBe(false);
    expect(installEnabled({ ...gate, review: null })).toBe(false);
    expect(installEnabled({ ...gate, review: review({ installAllowed: false }) })).toBe(false);
  });

  it("shows a review's manifest, and its reason only when the runtime is unsupported", () => {
    expect(reviewView(review())).toEqual({
      name: "Sketch 1.2.0",
      summary: "ARM64 · QUALCOMM-QNN · STABLE",
      publisher: "QOR-ED25519-77aa",
      licenseName: "MIT",
      licenseUrl: "https://example.com/terms",
      size: "2.00 GB",
      runtime: "qor-service-core 1",
      compatibility: null,
    });
    expect(reviewView(review({ runtimeSupported: false, incompatibleReason: "Needs QNN 2.49." })).compatibility).toBe("Needs QNN 2.49.");
    expect(reviewView(review({ incompatibleReason: "Needs QNN 2.49." })).compatibility).toBeNull();
    // Empty texts of the manifest fall back to the card's own words.
    expect(reviewView(review({}, { name: "", publisherKeyId: "", license: { file: "", name: "", sourceUrl: "" } }))).toMatchObject({
      name: "Unnamed Model 1.2.0",
      publisher: "Unknown",
      licenseName: "License Unavailable",
      licenseUrl: null,
    });
  });

  it("makes an install id from the platform's UUIDs, else from the time and random digits", () => {
    expect(makeInstallId({ randomUUID: () => "0b5f1c8e-2f4a-4f39-9a61-3c2d1e0f9a7b" })).toBe("0b5f1c8e-2f4a-4f39-9a61-3c2d1e0f9a7b");
    const id = makeInstallId({}, () => 1_893_456_000_000, () => 0.5);
    expect(id).toBe("install-1893456000000-8");
    expect(makeInstallId({}, () => 1, () => 0)).toBe("install-1-0");
    expect(makeInstallId({}, () => Date.now(), Math.random).length).toBeLessThanOrEqual(80);
  });
});

describe("progress panel", () => {
  it("clamps the percent, names a cancel in progress and falls back for missing texts", () => {
    expect(progressView({ active: true, percent: -3 })).toEqual({ visible: true, percent: 0, phase: "Installing Model", detail: "Working…", cancelDisabled: false });
    expect(progressView({ active: true, percent: 250, phase: "Copying", detail: "x", cancelling: true })).toMatchObject({
      percent: 100,
      phase: "Cancelling Installation",
      detail: "Finishing the current verified file operation, then removing incomplete staging data.",
      cancelDisabled: true,
    });
    expect(progressView({ active: false }).visible).toBe(false);
    expect(progressView(null).visible).toBe(false);
  });
});

describe("completion dialog texts", () => {
  const result: ModelInstallResult = {
    dormant: false,
    files: 3,
    installedBytes: 1024,
    name: "Model",
    ok: true,
    packageDeleteWarning: null,
    packageDeleted: false,
    packageId: "m",
    packageKind: "image",
    publisherKeyId: "QOR-ED25519-77aa",
    validated: true,
    version: "2",
  };
  const engine = (id: string, kind: string, available: boolean) => ({ id, kind, label: id, available, reason: "" });
  const assistants = {
    runtimeReason: "The assistant runtime is not installed.",
    taggerAvailable: true,
    models: [engine("cap", "caption", true), engine("tag", "tagger", true), engine("off", "caption", false)],
  };

  it("routes each kind of install to where it can be used", () => {
    const route = (answer: Partial<ModelInstallResult>, list: Record<string, Partial<ModelRecord>> = {}) => completion({ ...result, ...answer }, models(list), assistants);
    expect(route({ packageKind: "assistant", packageId: "cap" })).toMatchObject({ route: "assistant", primary: "Use Installed Assistant", usable: true });
    expect(route({ packageKind: "assistant", packageId: "tag" }).route).toBe("tagger");
    expect(route({ packageKind: "assistant", packageId: "off" })).toMatchObject({
      route: "runtimes",
      primary: "Manage Runtimes",
      summary: " is installed, but assistant access could not be verified. The assistant runtime is not installed.",
    });
    expect(route({ packageKind: "video" })).toMatchObject({ route: "video", primary: "View Package Details", summary: " is installed, but video workflows are unavailable in this hardware release." });
    expect(route({}, { m: { available: true, kind: "utility" } })).toMatchObject({ route: "tool", primary: "Use Installed Model" });
    expect(route({}, { m: { available: true, kind: "utility", hidden: true } })).toMatchObject({ route: "details", usable: false });
    const image = route({}, { m: { available: true } });
    expect([image.route, joinsBatch(image)]).toEqual(["create", true]);
    expect(joinsBatch(route({}, { m: { available: true, kind: "control" } }))).toBe(false);
  });

  it("says what happened to the downloaded package and adds the maintenance warning", () => {
    const kept = completion({ ...result, packageKind: "utility", packageDeleteWarning: "The Trash is full.", maintenanceWarning: "Lease not released." }, models({ m: { available: true, kind: "utility" } }), undefined);
    expect(kept.detail).toBe(
      "3 files installed. The signed data-only package passed final validation. The downloaded package was kept because it could not be moved to the Recycle Bin: The Trash is full. Lease not released.",
    );
    const assistant = completion({ ...result, packageKind: "assistant", files: 0, packageDeleted: true }, {}, undefined);
    expect(assistant.detail).toBe("0 files installed. The signed data-only package passed final validation. The downloaded package was moved to the Recycle Bin.");
    expect(assistant.summary).toBe(" is installed, but assistant access could not be verified. Check its runtime in Manage Runtimes.");
    expect(assistant.title).toBe("Model Installed but Unavailable");
  });
});
