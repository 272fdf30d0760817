// The Runtime Manager in headless Chromium against a scripted bridge and a fake clock: the
// inventory as drawn, the one runtime operation with its status polls, cancel and banner, the
// busy retry, the actions with their questions, the package review and install, the openers and
// closing, and the engine bring-up that waits while an operation runs.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { InstalledRuntime, RuntimeInventory } from "../../src/generated/commands";
import { installedRuntime, runtimeInventory, runtimePackage, runtimeReview, runtimeTarget } from "../records";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { answerDialogs, shownToast } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const SYSTEM_IDS = [
  "qor-service-windows-arm64",
  "qor-qnn247-windows-arm64",
  "qor-qnn248-windows-arm64",
  "qor-qnn249-windows-arm64",
  "qor-torch-media-windows-arm64",
  "qor-mediafoundation-windows-arm64",
];

const hex = (c: string) => c.repeat(64);

const runtime = (runtimeId: string, runtimeVersion: string, extra: Partial<InstalledRuntime> = {}): InstalledRuntime =>
  installedRuntime({
  runtimeId,
  runtimeVersion,
  active: true,
  supported: true,
  selectedCapabilities: 2,
  provides: [{ id: runtimeId.replace("-windows-arm64", "-core"), version: "1" }],
  dependencies: [],
  installedBytes: 2 * 1024 ** 3,
  target: runtimeTarget({ os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn" }),
  pythonAbi: "cp312-win_arm64",
  deploymentGrant: hex(runtimeVersion === "1.0.9" ? "9" : "1"),
  manifestSha256: hex(runtimeVersion === "1.0.9" ? "e" : "f"),
  ...extra,
  });

const SYSTEM = SYSTEM_IDS.map((id) => runtime(id, "1.0.10", { manifestSha256: hex(String(SYSTEM_IDS.indexOf(id))) }));
const OLDER_SERVICE = runtime(SYSTEM_IDS[0]!, "1.0.9", { active: false });
const OPTIONAL = runtime("qor-extra-windows-arm64", "2", { active: false, manifestSha256: hex("a"), deploymentGrant: hex("b"), dependencies: [{ id: "qor-service-core", version: "1" }] });
const inventory = (runtimes: InstalledRuntime[], extra: Partial<RuntimeInventory> = {}) => runtimeInventory({ runtimes, registryGeneration: 4, ...extra });
const HEALTHY = inventory([OPTIONAL, OLDER_SERVICE, ...SYSTEM]);

const handlers = (more: Handlers = {}): Handlers => ({
  get_runtimes: { result: HEALTHY },
  ...more,
});

/** The dialog as drawn. */
function dialog(page: Page) {
  return page.evaluate(() => {
    const $ = (id: string) => document.getElementById(id)!;
    const texts = (root: Element, selector: string) => [...root.querySelectorAll(selector)].map((e) => e.textContent);
    const system = document.querySelector<HTMLDetailsElement>("#runtimeInventory details.runtime-group");
    const banner = $("runtimeOperationError");
    return {
      shown: !$("runtimeManager").hidden,
      summary: $("runtimeInventorySummary").textContent,
      message: document.querySelector("#runtimeInventory > .manager-message")?.textContent ?? null,
      issues: $("runtimeIssues").hidden ? null : [...$("runtimeIssues").children].map((li) => texts(li, "strong, small, button").join(" | ")),
      system: system && {
        open: system.open,
        mark: system.className,
        head: texts(system.querySelector("summary")!, "strong, small, .status-badge").join(" | "),
        rows: [...system.querySelectorAll(".runtime-row")].map((row) => `${row.querySelector("strong")!.textContent}: ${row.querySelector(".status-badge")!.textContent}`),
        empty: system.querySelector(".manager-message")?.textContent ?? null,
      },
      optional: [...document.querySelectorAll("#runtimeInventory section.runtime-group")].map((group) => texts(group, ".runtime-group-head > *").join(" | ")),
      banner: banner.hidden ? null : `${$("runtimeOperationErrorTitle").textContent} / ${$("runtimeOperationErrorDetail").textContent}`,
      refresh: `${$("refreshRuntimes").textContent}:${($("refreshRuntimes") as HTMLButtonElement).disabled}`,
    };
  });
}

/** One runtime row: its texts, facts and buttons (label and whether disabled). */
function row(page: Page, label: string) {
  return page.evaluate((wanted) => {
    const found = [...document.querySelectorAll<HTMLElement>(".runtime-row")].find((r) => r.dataset.runtime === wanted)!;
    return {
      classes: found.className,
      head: [...found.querySelectorAll(".runtime-row-head strong, .runtime-row-head small, .status-badge")].map((e) => e.textContent),
      facts: [...found.querySelectorAll("dl > div")].map((d) => `${d.querySelector("dt")!.textContent}=${d.querySelector("dd")!.textContent}`),
      buttons: [...found.querySelectorAll("button")].map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""}`),
    };
  }, label);
}

const clickRow = (page: Page, label: string, button: string) =>
  page.evaluate(
    ([wanted, name]) => {
      const found = [...document.querySelectorAll<HTMLElement>(".runtime-row")].find((r) => r.dataset.runtime === wanted)!;
      [...found.querySelectorAll("button")].find((b) => b.textContent === name)!.click();
    },
    [label, button] as const,
  );

function progress(page: Page) {
  return page.evaluate(() => {
    const $ = (id: string) => document.getElementById(id)!;
    if ($("runtimeOperationProgress").hidden) return null;
    return {
      phase: $("runtimeOperationPhase").textContent,
      percent: $("runtimeOperationPercent").textContent,
      bar: ($("runtimeOperationBar") as HTMLProgressElement).value,
      detail: $("runtimeOperationDetail").textContent,
      cancel: ($("cancelRuntimeOperation") as HTMLButtonElement).disabled,
    };
  });
}

const count = async (page: Page, command: Parameters<typeof calls>[1]) => (await calls(page, command)).length;
const focused = (page: Page) => page.evaluate(() => document.activeElement?.id || null);

/** Opens the page, waits for its start-up, and opens the Runtime Manager from the engine chip. */
async function openManager(more: Handlers = {}) {
  const page = await open({ handlers: handlers(more) });
  await expect.poll(() => count(page, "get_models")).toBe(1);
  await page.click("#serviceStatus");
  await expect.poll(async () => (await dialog(page)).shown).toBe(true);
  return page;
}

describe("inventory", () => {
  it("opens from the chip by keyboard and shows the healthy selection, a superseded version and an optional runtime", async () => {
    const page = await open({ handlers: handlers() });
    await expect.poll(() => count(page, "get_models")).toBe(1);
    await page.focus("#serviceStatus");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await dialog(page)).summary).toBe("System Runtimes Healthy · 1 Optional");
    expect(await page.getAttribute("#serviceStatus", "aria-haspopup")).toBe("dialog");
    const [list] = await calls(page, "get_runtimes");
    expect(list!.args).toEqual({ operationId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(await dialog(page)).toMatchObject({
      message: null,
      issues: null,
      system: {
        open: false,
        mark: "runtime-group system healthy",
        head: "System Runtimes | 6 active execution environments · 1 older version available for cleanup | Healthy",
        rows: [...SYSTEM_IDS.map((id) => `${id} @ 1.0.10: Active · 2 Capabilities`).sort(), "qor-service-windows-arm64 @ 1.0.9: Superseded"],
        empty: null,
      },
      optional: ["Optional Runtimes | 0 active"],
      banner: null,
      refresh: "Refresh:false",
    });
    expect(await row(page, "qor-service-windows-arm64 @ 1.0.10")).toEqual({
      classes: "runtime-row active compact",
      head: ["qor-service-windows-arm64 @ 1.0.10", "WINDOWS · ARM64 · qualcomm-qnn · cp312-win_arm64", "Active · 2 Capabilities"],
      facts: ["Provides=qor-service-core@1", "Requires=None", "Installed Size=2.00 GB"],
      buttons: ["Verify", "Repair", "Active (disabled)", "Uninstall (disabled)"],
    });
    expect(await row(page, "qor-extra-windows-arm64 @ 2")).toMatchObject({
      classes: "runtime-row",
      head: ["qor-extra-windows-arm64 @ 2", "WINDOWS · ARM64 · qualcomm-qnn · cp312-win_arm64", "Installed"],
      facts: ["Provides=qor-extra-core@1", "Requires=qor-service-core@1", "Installed Size=2.00 GB"],
      buttons: ["Verify", "Repair", "Activate", "Uninstall"],
    });
    // Closing gives the focus back to the chip.
    await page.keyboard.press("Escape");
    expect((await dialog(page)).shown).toBe(false);
    await expect.poll(() => focused(page)).toBe("serviceStatus");
  });

  it("asks for repair when a system runtime is missing, lists the registry error and repairs an issue from its receipt", async () => {
    const broken = inventory([runtime("qor-extra-windows-arm64", "1", { supported: false, active: false }), ...SYSTEM.slice(1)], {
      registryError: "registry journal is unreadable",
      issues: [
        { message: "payload hash mismatch: python/lib.py", path: "qor-qnn247-windows-arm64 @ 1.0.10", deploymentGrant: hex("c") },
        { message: "registry lock busy", path: "Managed Runtime" },
      ],
    });
    const page = await openManager({ get_runtimes: { result: broken }, repair_installed_runtime: { result: { disposition: "repaired", manifestSha256: hex("c") } } });
    await expect.poll(async () => (await dialog(page)).summary).toBe("Runtime Repair Required · 6 Verified");
    expect(await dialog(page)).toMatchObject({
      issues: [
        "A selected runtime did not pass verification. Your activation choices are preserved; repair the runtime issue below and refresh. | Runtime Selection Registry",
        "This runtime no longer matches its signed receipt. Use Repair from Receipt before running models that depend on it. | qor-qnn247-windows-arm64 @ 1.0.10 | Repair from Receipt",
        "registry lock busy | Managed Runtime",
      ],
      system: { mark: "runtime-group system attention", head: "System Runtimes | 1 required runtime is missing | Repair Required" },
    });
    expect((await row(page, "qor-extra-windows-arm64 @ 1")).head[2]).toBe("Unsupported");
    expect((await row(page, "qor-extra-windows-arm64 @ 1")).buttons).toEqual(["Verify", "Repair", "Activate (disabled)", "Uninstall"]);

    const asked = answerDialogs(page, true);
    await page.click("#runtimeIssues button");
    expect(asked).toEqual(["Repair this managed runtime from its authenticated receipt and content objects?"]);
    await expect.poll(() => shownToast(page)).toBe("this managed runtime was repaired and verified");
    expect((await calls(page, "repair_installed_runtime"))[0]!.args).toEqual({ operationId: expect.any(String), deploymentGrant: hex("c") });
    expect(await count(page, "get_runtimes")).toBe(2);
  });

  it("says so when no system runtime is installed, and keeps the group as the user opened it", async () => {
    const page = await openManager({ get_runtimes: { result: inventory([]) } });
    await expect.poll(async () => (await dialog(page)).summary).toBe("Runtime Repair Required · 0 Verified");
    expect((await dialog(page)).system).toMatchObject({ head: "System Runtimes | 6 required runtimes are missing | Repair Required", empty: "Required system runtimes are not installed.", rows: [] });
    expect((await dialog(page)).optional).toEqual([]);
    await page.click("#runtimeInventory summary");
    await setAnswer(page, "get_runtimes", { result: HEALTHY });
    await page.click("#refreshRuntimes");
    await expect.poll(() => shownToast(page)).toBe("Runtime inventory verified");
    expect((await dialog(page)).system!.open).toBe(true);
  });
});

describe("the runtime operation", () => {
  it("polls its status 400 ms apart, cancels, refuses to close, and keeps the engine bring-up waiting", async () => {
    const page = await openManager({
      get_runtimes: { hold: true },
      get_runtime_operation_status: { result: { active: true, phase: "Listing", detail: "Reading receipts", percent: 37.6, cancelling: false } },
    });
    await expect.poll(() => progress(page)).toEqual({ phase: "Listing", percent: "38%", bar: 37.6, detail: "Reading receipts", cancel: false });
    const [list] = await calls(page, "get_runtimes");
    expect((await calls(page, "get_runtime_operation_status"))[0]!.args).toEqual({ operationId: list!.args.operationId });
    expect((await dialog(page)).refresh).toBe("Refreshing…:true");
    expect(await count(page, "get_runtime_operation_status")).toBe(1);
    await page.clock.runFor(399);
    expect(await count(page, "get_runtime_operation_status")).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => count(page, "get_runtime_operation_status")).toBe(2);
    await setAnswer(page, "get_runtime_operation_status", { error: "The runtime operation status is unavailable." });
    await page.clock.runFor(400);
    await expect.poll(() => count(page, "get_runtime_operation_status")).toBe(3);
    await page.clock.runFor(400);
    await expect.poll(() => count(page, "get_runtime_operation_status")).toBe(4);
    expect((await progress(page))!.phase).toBe("Listing");

    // Closing is refused, by every way out.
    await page.click("#runtimeManagerDone");
    expect(await shownToast(page)).toBe("Finish or cancel the active runtime operation before closing Runtime Manager");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect((await dialog(page)).shown).toBe(true);

    // The engine goes away meanwhile: the bring-up neither reads the models nor starts the engine.
    await setAnswer(page, "get_generation_status", { error: "The engine is not running." });
    await page.clock.runFor(6_000);
    expect(await count(page, "get_models")).toBe(1);
    expect(await count(page, "ensure_backend_running")).toBe(0);

    await setAnswer(page, "get_runtime_operation_status", { result: { active: true, phase: "Listing", percent: 180, cancelling: true } });
    await setAnswer(page, "cancel_runtime_operation", { error: "That runtime operation is no longer active." });
    await page.click("#cancelRuntimeOperation");
    await expect.poll(() => shownToast(page)).toBe("Could not cancel runtime operation: That runtime operation is no longer active.");
    expect((await calls(page, "cancel_runtime_operation"))[0]!.args).toEqual({ operationId: list!.args.operationId });
    await expect.poll(() => progress(page)).toEqual({ phase: "Cancelling Runtime Operation", percent: "100%", bar: 100, detail: "Verifying signed runtime state…", cancel: true });

    await settle(page, "get_runtimes", { error: "The runtime operation was cancelled." });
    await expect.poll(() => dialog(page)).toMatchObject({
      message: "Runtime inventory unavailable: The runtime operation was cancelled.",
      banner: "Verifying installed runtime receipts and registry state failed / The runtime operation was cancelled.",
      refresh: "Refresh:false",
    });
    expect(await shownToast(page)).toBe("Runtimes not refreshed: The runtime operation was cancelled.");
    expect(await progress(page)).toBeNull();
    const polls = await count(page, "get_runtime_operation_status");
    await page.clock.runFor(1_000);
    expect(await count(page, "get_runtime_operation_status")).toBe(polls);
    // With the operation over, the waiting bring-up goes on.
    await expect.poll(() => count(page, "get_models")).toBeGreaterThan(1);

    await page.click("#dismissRuntimeOperationError");
    expect((await dialog(page)).banner).toBeNull();
    await page.click("#runtimeManagerDone");
    expect((await dialog(page)).shown).toBe(false);
  });

  it("says what to do when an unfinished change holds the store, and shows the inventory once Clean Unused Files settled it", async () => {
    const refusal = "optional runtime catalog is incomplete (runtime_broker_failed)";
    const page = await openManager({ get_runtimes: { error: refusal }, garbage_collect_runtimes: { result: { objectsRemoved: 0, bytesReclaimed: 0 } } });
    await expect.poll(async () => (await dialog(page)).message).toBe(
      `Runtime inventory unavailable: ${refusal}. A runtime change did not finish (for example an uninstall that was cancelled or cut short), or an installed runtime no longer verifies. Clean Unused Files first finishes or undoes an unfinished change, and otherwise names what fails; then choose Refresh.`,
    );
    await setAnswer(page, "get_runtimes", { result: HEALTHY });
    answerDialogs(page, true);
    await page.click("#cleanRuntimeFiles");
    await expect.poll(async () => (await dialog(page)).summary).toBe("System Runtimes Healthy · 1 Optional");
    expect((await dialog(page)).message).toBeNull();
  });

  it("shows a busy answer as start-up verification without a banner and asks again 750 ms later while open", async () => {
    const page = await openManager({ get_runtimes: { error: "Runtime operation is still finishing." } });
    await expect.poll(async () => (await dialog(page)).message).toBe("Startup is verifying the signed runtime catalog. Inventory will refresh automatically.");
    expect(await dialog(page)).toMatchObject({ banner: null, summary: "" });
    expect(await shownToast(page)).toBeNull();
    await page.clock.runFor(749);
    expect(await count(page, "get_runtimes")).toBe(1);
    await setAnswer(page, "get_runtimes", { error: "Another runtime operation is already active." });
    await page.clock.runFor(1);
    await expect.poll(() => count(page, "get_runtimes")).toBe(2);
    await page.clock.runFor(750);
    await expect.poll(() => count(page, "get_runtimes")).toBe(3);
    await setAnswer(page, "get_runtimes", { result: HEALTHY });
    await page.clock.runFor(750);
    await expect.poll(async () => (await dialog(page)).summary).toBe("System Runtimes Healthy · 1 Optional");
    expect((await dialog(page)).banner).toBeNull();
    await page.clock.runFor(3_000);
    expect(await count(page, "get_runtimes")).toBe(4);

    // Closed, a pending retry does not run.
    await setAnswer(page, "get_runtimes", { error: "Runtime operation is still finishing." });
    await page.click("#refreshRuntimes");
    await expect.poll(() => count(page, "get_runtimes")).toBe(5);
    await page.click("#runtimeManagerDone");
    await page.clock.runFor(3_000);
    expect(await count(page, "get_runtimes")).toBe(5);
  });
});

describe("actions", () => {
  const EXTRA = "qor-extra-windows-arm64 @ 2";

  it("verifies without a refresh and reports a failed verification", async () => {
    const page = await openManager({ verify_installed_runtime: { result: { manifestSha256: hex("a"), deploymentGrant: hex("b"), status: "verified" } } });
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    await clickRow(page, EXTRA, "Verify");
    await expect.poll(() => shownToast(page)).toBe(`${EXTRA} passed receipt, file, object, and hardlink verification`);
    expect((await calls(page, "verify_installed_runtime"))[0]!.args).toEqual({ operationId: expect.any(String), deploymentGrant: hex("b") });
    expect(await count(page, "get_runtimes")).toBe(1);
    await setAnswer(page, "verify_installed_runtime", { error: "deployment file-count mismatch" });
    await clickRow(page, EXTRA, "Verify");
    await expect.poll(() => shownToast(page)).toBe("Runtime verification failed: deployment file-count mismatch");
    expect((await dialog(page)).banner).toBe(`Verifying ${EXTRA} failed / deployment file-count mismatch`);
  });

  it("shows an activation whose registry generation did not advance as not applied, and a real one as active", async () => {
    const page = await openManager({ activate_installed_runtime: { result: { disposition: "activated", generation: 4, selectionCount: 6, engineRestarted: true } } });
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    const asked = answerDialogs(page, true);
    await clickRow(page, EXTRA, "Activate");
    await expect.poll(() => shownToast(page)).toBe(`${EXTRA} was not activated — the selection did not change.`);
    expect(asked).toEqual([`Activate ${EXTRA}? Its dependency plan will run isolated import health checks before the selection changes.`]);
    expect((await calls(page, "activate_installed_runtime"))[0]!.args).toEqual({ operationId: expect.any(String), manifestSha256: hex("a") });
    expect((await dialog(page)).banner).toBe(
      `${EXTRA} was not activated / The runtime manager reported success, but the registry generation did not advance (still 4). The previous selection is still in effect.`,
    );
    expect(await count(page, "get_runtimes")).toBe(2);

    await setAnswer(page, "activate_installed_runtime", { result: { disposition: "alreadyActive", generation: 4, selectionCount: 6, engineRestarted: true } });
    await clickRow(page, EXTRA, "Activate");
    await expect.poll(() => shownToast(page)).toBe(`${EXTRA} is active and the engine reconnected. The previous selection remains available for Rollback.`);
    expect((await dialog(page)).banner).toBeNull();

    await setAnswer(page, "activate_installed_runtime", { result: { disposition: "activated", generation: 5, selectionCount: 6, engineRestarted: false } });
    await clickRow(page, EXTRA, "Activate");
    await expect.poll(() => shownToast(page)).toBe(`${EXTRA} is selected, but the engine could not reconnect: restart the app before generating`);

    await setAnswer(page, "activate_installed_runtime", { error: "healthGateFailed: import of torch failed" });
    await clickRow(page, EXTRA, "Activate");
    await expect.poll(() => shownToast(page)).toBe("Runtime activation was not applied: healthGateFailed: import of torch failed");
  });

  it("asks the third question for the rollback target and retries with allowRollbackLoss, and only reports any other refusal", async () => {
    const refusal = "runtimeInUse: qor-extra-windows-arm64 is the immediate rollback target";
    const page = await openManager({ uninstall_installed_runtime: { error: refusal } });
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    const asked = answerDialogs(page, true);
    await clickRow(page, EXTRA, "Uninstall");
    await expect.poll(() => count(page, "uninstall_installed_runtime")).toBe(2);
    expect(asked).toEqual([
      `Uninstall ${EXTRA}? Installed models, generated images, and shared content objects will remain. Unused objects require a separate cleanup.`,
      `Confirm Uninstall: remove this inactive deployment of ${EXTRA}?`,
      `${EXTRA} is the immediate Rollback target. Retire that one-step rollback and uninstall it anyway? Model and active-runtime dependencies still cannot be overridden.`,
    ]);
    const [first, second] = await calls(page, "uninstall_installed_runtime");
    expect(first!.args).toEqual({ operationId: expect.any(String), manifestSha256: hex("a"), allowRollbackLoss: false });
    expect(second!.args).toEqual({ operationId: expect.any(String), manifestSha256: hex("a"), allowRollbackLoss: true });
    expect(second!.args.operationId).not.toBe(first!.args.operationId);
    await expect.poll(() => shownToast(page)).toBe(`Runtime not uninstalled: ${refusal}`);

    asked.length = 0;
    await setAnswer(page, "uninstall_installed_runtime", { error: "runtimeInUse: a model requires qor-extra-core@1" });
    await clickRow(page, EXTRA, "Uninstall");
    await expect.poll(() => shownToast(page)).toBe("Runtime not uninstalled: runtimeInUse: a model requires qor-extra-core@1");
    expect(asked).toHaveLength(2);
    expect(await count(page, "uninstall_installed_runtime")).toBe(3);

    await setAnswer(page, "uninstall_installed_runtime", { result: { manifestSha256: hex("a"), retainedObjects: 3 } });
    await clickRow(page, EXTRA, "Uninstall");
    await expect.poll(() => shownToast(page)).toBe(`${EXTRA} was uninstalled. Shared objects remain until explicit cleanup.`);
    expect(await count(page, "get_runtimes")).toBe(2);
  });

  it("sends nothing when a question is answered No", async () => {
    const page = await openManager();
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    answerDialogs(page, false);
    await clickRow(page, EXTRA, "Activate");
    await clickRow(page, EXTRA, "Uninstall");
    await clickRow(page, EXTRA, "Repair");
    await page.click("#rollbackRuntimeSelection");
    await page.click("#cleanRuntimeFiles");
    const commands = (await calls(page)).map((c) => c.command).filter((c) => c.includes("runtime") && c !== "get_runtimes" && c !== "get_runtime_operation_status");
    expect(commands).toEqual([]);
  });

  it("rolls the selection back and cleans unused files, each with a refresh", async () => {
    const page = await openManager({
      rollback_runtime_selection: {
        result: { disposition: "activated", generation: 3, selectionCount: 6, engineRestarted: false, engineRestartError: "The engine did not answer." },
      },
      garbage_collect_runtimes: { result: { objectsRemoved: 12, bytesReclaimed: 3 * 1024 ** 2 } },
    });
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    const asked = answerDialogs(page, true);
    await page.click("#rollbackRuntimeSelection");
    await expect.poll(() => shownToast(page)).toBe("Rollback is selected, but the engine could not reconnect: The engine did not answer.");
    await page.click("#cleanRuntimeFiles");
    await expect.poll(() => shownToast(page)).toBe("Removed 12 unused objects and reclaimed 3.0 MB.");
    expect(asked).toEqual([
      "Restore the immediately preceding verified runtime selection? Current runtime files stay installed.",
      "Clean unused runtime files? Only objects unreferenced by every authenticated installed receipt can be removed.",
    ]);
    expect(await count(page, "get_runtimes")).toBe(3);
    await setAnswer(page, "rollback_runtime_selection", { result: { disposition: "activated", generation: 4, selectionCount: 6, engineRestarted: true } });
    await page.click("#rollbackRuntimeSelection");
    await expect.poll(() => shownToast(page)).toBe("The previous verified runtime selection is active and the engine reconnected");
    await setAnswer(page, "garbage_collect_runtimes", { error: "registry lock unavailable" });
    await page.click("#cleanRuntimeFiles");
    await expect.poll(() => shownToast(page)).toBe("Unused runtime files were not removed: registry lock unavailable");
  });
});

describe("package install", () => {
  const REVIEW = runtimeReview({
    reviewToken: hex("7"),
    publisherChannel: "Development",
    package: runtimePackage({
      runtimeId: "qor-extra-windows-arm64",
      runtimeVersion: "3",
      target: runtimeTarget({ os: "windows", cpu: "arm64", accelerator: "qualcomm-qnn", deviceFamilies: ["snapdragon-x2"] }),
      pythonAbi: "cp312-win_arm64",
      publisherKeyId: "QORRUNTIME-ED25519-0a1b",
      provides: [{ id: "qor-extra-core", version: "3" }],
      dependencies: [{ id: "qor-service-core", version: "1" }],
      installedBytes: 1536 * 1024,
      fileCount: 40,
      licenseCount: 2,
      licenses: [
        { component: "<b>Python</b>", file: "licenses/python.txt", name: "PSF-2.0", sourceUrl: "https://docs.python.org/3/license.html" },
        { component: "", file: "", name: "", sourceUrl: "javascript:alert(1)" },
      ],
    }),
  });

  function card(page: Page) {
    return page.evaluate(() => {
      const $ = (id: string) => document.getElementById(id)!;
      const line = $("runtimePackageCompatibility");
      return {
        shown: !$("runtimePackageReview").hidden,
        facts: ["runtimePackageName", "runtimePackageTarget", "runtimePackagePublisher", "runtimePackageProvides", "runtimePackageRequires", "runtimePackageSize", "runtimePackageFiles"].map(
          (id) => $(id).textContent,
        ),
        licenses: [...$("runtimePackageLicenses").children].map((li) =>
          [...li.childNodes].map((n) => (n instanceof HTMLAnchorElement ? `link ${n.textContent} -> ${n.getAttribute("href")} (${n.rel}, ${n.target})` : n.textContent)).join(" | "),
        ),
        problems: line.hidden ? null : line.textContent,
        ticked: ($("runtimePackagePublisherConfirm") as HTMLInputElement).checked,
        install: ($("installRuntimePackage") as HTMLButtonElement).disabled ? "disabled" : "enabled",
        choose: `${$("chooseRuntimePackage").textContent}:${($("chooseRuntimePackage") as HTMLButtonElement).disabled}`,
      };
    });
  }

  it("reviews a package as text, installs it after the tick and the question, and discards the review", async () => {
    const page = await openManager({ pick_runtime_package: { hold: true }, install_runtime_package: { result: { disposition: "installed", catalogIssues: [], objectsCreated: 40, objectsReused: 0, runtime: runtime("qor-extra-windows-arm64", "3", { active: false }) } } });
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    await page.click("#chooseRuntimePackage");
    expect((await card(page)).choose).toBe("Verifying…:true");
    expect((await calls(page, "pick_runtime_package"))[0]!.args).toEqual({ operationId: expect.any(String) });
    await settle(page, "pick_runtime_package", { result: REVIEW });
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    expect(await card(page)).toEqual({
      shown: true,
      facts: [
        "qor-extra-windows-arm64 @ 3",
        "WINDOWS · ARM64 · qualcomm-qnn · snapdragon-x2 · cp312-win_arm64",
        "QORRUNTIME-ED25519-0a1b · Development Channel",
        "qor-extra-core@3",
        "qor-service-core@1",
        "1.5 MB",
        "40 files · 2 signed license records",
      ],
      licenses: [
        "<b>Python</b> | PSF-2.0 | link Review Authoritative Source -> https://docs.python.org/3/license.html (noreferrer noopener, _blank)",
        "Component | License",
      ],
      problems: null,
      ticked: false,
      install: "disabled",
      choose: "Choose Package:false",
    });
    await page.check("#runtimePackagePublisherConfirm");
    expect((await card(page)).install).toBe("enabled");
    const asked = answerDialogs(page, true);
    await page.click("#installRuntimePackage");
    await expect.poll(() => shownToast(page)).toBe("qor-extra-windows-arm64 @ 3 installed and verified. Choose Activate when ready.");
    expect(asked).toEqual([
      "Install qor-extra-windows-arm64 @ 3? It will be verified again and published in AI Qor Studio's managed runtime store, but it will not become active until you choose Activate.",
    ]);
    expect((await calls(page, "install_runtime_package"))[0]!.args).toEqual({ operationId: expect.any(String), reviewToken: hex("7") });
    expect(await card(page)).toMatchObject({ shown: false, ticked: false, licenses: [], install: "disabled" });
    expect(await count(page, "get_runtimes")).toBe(2);
  });

  it("never allows an unsupported, incompatible or unlicensed package, keeps the card on a cancelled dialog and rejects with its lead", async () => {
    const bad = { ...REVIEW, supported: false, supportError: "qor-extra is not allowlisted.", compatible: false, package: { ...REVIEW.package, licenses: [] } };
    const page = await openManager({ pick_runtime_package: { result: bad } });
    await expect.poll(async () => (await dialog(page)).summary).not.toBe("");
    await page.click("#chooseRuntimePackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    expect(await card(page)).toMatchObject({
      licenses: ["No signed license records were returned."],
      problems: "qor-extra is not allowlisted. This runtime is not compatible with this computer. A runtime package must contain signed license records.",
    });
    await page.check("#runtimePackagePublisherConfirm");
    expect((await card(page)).install).toBe("disabled");

    await setAnswer(page, "pick_runtime_package", { result: null });
    await page.click("#chooseRuntimePackage");
    await expect.poll(() => count(page, "pick_runtime_package")).toBe(2);
    await expect.poll(async () => (await card(page)).choose).toBe("Choose Package:false");
    expect(await card(page)).toMatchObject({ shown: true, ticked: true });

    await setAnswer(page, "pick_runtime_package", { error: "manifest signature verification failed" });
    await page.click("#chooseRuntimePackage");
    await expect.poll(() => shownToast(page)).toBe("Runtime package rejected: manifest signature verification failed");
    expect(await card(page)).toMatchObject({ shown: false, ticked: false, problems: null });
    expect((await dialog(page)).banner).toBe("Choose a package, then its publisher signature and every payload hash will be verified. failed / manifest signature verification failed");

    // Cancel drops the review; so does closing.
    await setAnswer(page, "pick_runtime_package", { result: REVIEW });
    await page.click("#chooseRuntimePackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    await page.check("#runtimePackagePublisherConfirm");
    await page.click("#cancelRuntimePackage");
    expect(await card(page)).toMatchObject({ shown: false, ticked: false, licenses: [], install: "disabled" });
    await page.click("#chooseRuntimePackage");
    await expect.poll(async () => (await card(page)).shown).toBe(true);
    await page.click("#closeRuntimeManager");
    await page.click("#serviceStatus");
    expect((await card(page)).shown).toBe(false);
  });
});

describe("openers", () => {
  it("opens above the Model Manager from Manage Runtimes and gives the focus back to it", async () => {
    const page = await open({ handlers: handlers() });
    await expect.poll(() => count(page, "get_models")).toBe(1);
    await page.click("#openModelManager");
    await page.click("#openRuntimeManager");
    await expect.poll(async () => (await dialog(page)).summary).toBe("System Runtimes Healthy · 1 Optional");
    expect(await page.isVisible("#modelManager")).toBe(true);
    await page.keyboard.press("Escape");
    expect((await dialog(page)).shown).toBe(false);
    expect(await page.isVisible("#modelManager")).toBe(true);
    await expect.poll(() => focused(page)).toBe("openRuntimeManager");
  });

  it("without the desktop app opens empty and calls nothing", async () => {
    const page = await open({ noBridge: true });
    await page.click("#serviceStatus");
    expect(await dialog(page)).toMatchObject({ shown: true, summary: "", message: null, system: null });
    await page.click("#chooseRuntimePackage");
    await page.click("#refreshRuntimes");
    expect(await progress(page)).toBeNull();
    await page.click("#runtimeManagerDone");
    expect((await dialog(page)).shown).toBe(false);
  });
});
