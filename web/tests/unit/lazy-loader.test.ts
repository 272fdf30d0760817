import { describe, expect, it } from "vitest";
import { LazyLoader, type WatcherFactory } from "../../src/frame/lazy-loader";

type Target = { name: string; connected: boolean };

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** A scripted viewport: tests say which targets enter and leave it. */
function scriptedViewport() {
  let report!: (target: Target, inView: boolean) => void;
  const observed = new Set<Target>();
  const factory: WatcherFactory<Target> = (changed) => {
    report = changed;
    return { observe: (t) => void observed.add(t), unobserve: (t) => void observed.delete(t) };
  };
  return { factory, observed, enter: (t: Target) => report(t, true), leave: (t: Target) => report(t, false) };
}

function harness(watcher: WatcherFactory<Target> | null) {
  const log: string[] = [];
  const finishers = new Map<string, () => void>();
  const loader = new LazyLoader<Target>(watcher, (t) => t.connected);
  const load = (t: Target) => {
    log.push(`load ${t.name}`);
    return new Promise<void>((resolve) => finishers.set(t.name, resolve));
  };
  const release = (t: Target) => void log.push(`release ${t.name}`);
  const finish = async (name: string) => {
    finishers.get(name)!();
    await flush();
  };
  return { loader, log, load, release, finish };
}

const targets = (...names: string[]) => names.map((name) => ({ name, connected: true }));

describe("lazy loader", () => {
  it("loads at most four at a time, oldest first, and continues as loads settle", async () => {
    const { loader, log, load, release, finish } = harness(null);
    const six = targets("a", "b", "c", "d", "e", "f");
    loader.sync("recent", six, load, release);
    await flush();
    expect(log).toEqual(["load a", "load b", "load c", "load d"]);
    expect([loader.activeCount(), loader.queuedCount()]).toEqual([4, 2]);
    await finish("c");
    expect(log.at(-1)).toBe("load e");
    expect(six.every((t) => loader.isVisible(t))).toBe(true);
  });

  it("loads only targets near the viewport and releases those that leave it", async () => {
    const view = scriptedViewport();
    const { loader, log, load, release, finish } = harness(view.factory);
    const [a, b] = targets("a", "b");
    loader.sync("archive", [a!, b!], load, release);
    await flush();
    expect(log).toEqual([]);
    expect(view.observed.size).toBe(2);
    view.enter(b!);
    await flush();
    expect(log).toEqual(["load b"]);
    view.leave(b!);
    expect(log).toEqual(["load b", "release b"]);
    await finish("b"); // settles after it left: released again, the late image must not stay
    expect(log).toEqual(["load b", "release b", "release b"]);
    expect(loader.isVisible(b!)).toBe(false);
  });

  it("drops entries that a new sync leaves out, and those whose target left the page", async () => {
    const view = scriptedViewport();
    const { loader, log, load, release, finish } = harness(view.factory);
    const [a, b, c] = targets("a", "b", "c");
    loader.sync("review", [a!, b!], load, release);
    loader.sync("style", [c!], load, release);
    view.enter(a!);
    await flush();
    loader.sync("review", [b!], load, release); // a is dropped while loading
    expect(log).toEqual(["load a", "release a"]);
    expect(view.observed.has(a!)).toBe(false);
    await finish("a");
    expect(log).toEqual(["load a", "release a", "release a"]);

    b!.connected = false;
    view.enter(b!);
    await flush();
    expect(log.at(-1)).toBe("release b");
    expect(view.observed.has(b!)).toBe(false);

    loader.clear();
    expect(log.at(-1)).toBe("release c");
    expect([loader.activeCount(), loader.queuedCount(), view.observed.size]).toEqual([0, 0, 0]);
  });

  it("ignores a failed load and takes new functions on a re-sync", async () => {
    const { loader, log, release } = harness(null);
    const [a] = targets("a");
    loader.sync("recent", [a!], () => Promise.reject(new Error("gone")), release);
    await flush();
    expect(loader.activeCount()).toBe(0);
    loader.sync("recent", [a!], (t) => void log.push(`second ${t.name}`), release);
    await flush();
    expect(log).toEqual(["second a"]);
    loader.clear("other");
    expect(log).toEqual(["second a"]);
    loader.clear("recent");
    expect(log).toEqual(["second a", "release a"]);
  });
});
