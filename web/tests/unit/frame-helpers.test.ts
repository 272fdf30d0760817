import { describe, expect, it, vi } from "vitest";
import { Bridge, errorText, WINDOW_FAILURE, type NativeInterface } from "../../src/frame/bridge";
import { DialogGuard } from "../../src/frame/dialog-guard";
import { GenerationToken } from "../../src/frame/generation";
import { privacyFromPayload } from "../../src/frame/native-events";
import { SingleFlight } from "../../src/frame/single-flight";

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("generation token", () => {
  it("voids older tokens when a newer task begins or the kind is invalidated", () => {
    const generation = new GenerationToken();
    const first = generation.begin();
    expect(generation.isCurrent(first)).toBe(true);
    const second = generation.begin();
    expect([generation.isCurrent(first), generation.isCurrent(second)]).toEqual([false, true]);
    generation.invalidate();
    expect(generation.isCurrent(second)).toBe(false);
    expect(generation.current()).toBe(second + 1);
  });
});

describe("single-flight runner", () => {
  it("joins a running task, starts it on a later microtask and is free once it settles", async () => {
    const runner = new SingleFlight<number>();
    let calls = 0;
    let finish!: (value: number) => void;
    const task = () => {
      calls += 1;
      return new Promise<number>((resolve) => (finish = resolve));
    };
    const first = runner.run(task);
    expect(calls).toBe(0);
    const joined = runner.run(task);
    expect(joined).toBe(first);
    expect(runner.active()).toBe(true);
    await tick();
    finish(7);
    expect(await joined).toBe(7);
    expect(runner.active()).toBe(false);
    expect(calls).toBe(1);
  });

  it("forgets a failed task so that the next request starts a new one", async () => {
    const runner = new SingleFlight<string>();
    await expect(runner.run(() => Promise.reject("Engine offline."))).rejects.toBe("Engine offline.");
    expect(runner.active()).toBe(false);
    expect(await runner.run(() => "again")).toBe("again");
  });
});

describe("native-dialog guard", () => {
  it("is active while a dialog is open and for 750 ms after the last release", () => {
    let now = 10_000;
    const guard = new DialogGuard(() => now);
    expect(guard.active()).toBe(false);
    const releaseA = guard.take();
    const releaseB = guard.take();
    releaseA();
    releaseA(); // acts once: B still counts
    now += 5_000;
    expect(guard.active()).toBe(true);
    releaseB();
    now += 749;
    expect(guard.active()).toBe(true);
    now += 1;
    expect(guard.active()).toBe(false);
  });

  it("releases pending dialogs when the window regains focus, once", () => {
    let now = 0;
    const guard = new DialogGuard(() => now);
    const release = guard.take();
    guard.releaseOnFocus(release);
    now = 100;
    guard.windowFocused();
    release(); // the late completion does not count down again
    const other = guard.take();
    now = 2_000;
    expect(guard.active()).toBe(true);
    other();
    now = 2_750;
    expect(guard.active()).toBe(false);
  });
});

describe("bridge", () => {
  function nativeLog(answer: (command: string) => Promise<unknown>) {
    const calls: string[] = [];
    const native: NativeInterface = {
      invoke: (command, args) => {
        calls.push(`${command} ${JSON.stringify(args)}`);
        return answer(command);
      },
    };
    return { calls, native };
  }

  it("holds the guard around a dialog command from before the call until it settles", async () => {
    let now = 0;
    const guard = new DialogGuard(() => now);
    let settle!: (value: unknown) => void;
    const { calls, native } = nativeLog(() => new Promise((resolve) => (settle = resolve)));
    const bridge = new Bridge(native, guard);
    const picked = bridge.invoke("pick_storage_folder");
    expect(guard.active()).toBe(true);
    expect(calls).toEqual([]); // the call itself waits for the next microtask
    await tick();
    expect(calls).toEqual(["pick_storage_folder {}"]);
    now = 60_000;
    expect(guard.active()).toBe(true);
    settle("/media");
    expect(await picked).toBe("/media");
    expect(guard.active()).toBe(true); // grace period
    now += 750;
    expect(guard.active()).toBe(false);
  });

  it("passes other commands straight through and rejects with the native sentence unchanged", async () => {
    const guard = new DialogGuard(() => 0);
    const { calls, native } = nativeLog((command) =>
      command === "cancel_generation" ? Promise.reject("Nothing is running.") : Promise.resolve(null),
    );
    const bridge = new Bridge(native, guard);
    const zoom = bridge.invoke("set_ui_zoom", { scale: 1.25 });
    expect(calls).toEqual(['set_ui_zoom {"scale":1.25}']);
    expect(guard.active()).toBe(false);
    await zoom;
    await expect(bridge.invoke("cancel_generation")).rejects.toBe("Nothing is running.");
  });

  it("releases a failed dialog command and one that never answers once focus returns", async () => {
    let now = 0;
    const guard = new DialogGuard(() => now);
    const { native } = nativeLog((command) => (command === "pick_model_bundle" ? Promise.reject("No file.") : new Promise(() => undefined)));
    const bridge = new Bridge(native, guard);
    await expect(bridge.invoke("pick_model_bundle")).rejects.toBe("No file.");
    void bridge.invoke("export_support_bundle");
    await tick();
    now = 10_000;
    expect(guard.active()).toBe(true);
    guard.windowFocused();
    now += 750;
    expect(guard.active()).toBe(false);
  });

  it("without the native side calls nothing and hears nothing", async () => {
    const bridge = new Bridge(undefined, new DialogGuard());
    expect([bridge.available, bridge.canListen]).toEqual([false, false]);
    await expect(bridge.invoke("get_models")).rejects.toBe("Open the desktop app.");
    const handler = vi.fn();
    const unlisten = await bridge.listen("close-blocked", handler);
    unlisten();
    expect(handler).not.toHaveBeenCalled();
    const invokeOnly = new Bridge({ invoke: () => Promise.resolve(1) }, new DialogGuard());
    expect([invokeOnly.available, invokeOnly.canListen]).toEqual([true, false]);
  });
});

describe("failure text", () => {
  it("shows native sentences and the page's own checks, never a browser exception's message", () => {
    expect(errorText("The engine is not running.")).toBe("The engine is not running.");
    expect(errorText(new Error("Select an image first."))).toBe("Error: Select an image first.");
    expect(errorText(new TypeError("Cannot request fullscreen without transient activation."))).toBe(WINDOW_FAILURE);
    expect(errorText(new DOMException("The quota has been exceeded.", "QuotaExceededError"))).toBe(WINDOW_FAILURE);
    expect(errorText(undefined)).toBe("undefined");
  });
});

describe("visual-privacy-changed payload", () => {
  it.each([
    [{ schemaVersion: 1, enabled: false }, false],
    [{ schemaVersion: 1, enabled: true }, true],
    [{ schemaVersion: 1 }, true],
    [null, true],
    ["false", true],
  ])("%j turns privacy %s", (payload, on) => {
    expect(privacyFromPayload(payload)).toBe(on);
  });
});
