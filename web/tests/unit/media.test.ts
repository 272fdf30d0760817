// Saved-image names and the image cache: preview states read from the state folder, the cache's
// capacity and order, one command call per key in flight, and the size of a data URL.
import { describe, expect, it } from "vitest";
import { Bridge } from "../../src/frame/bridge";
import { DialogGuard } from "../../src/frame/dialog-guard";
import { dataUrlBytes, ImageCache, INVALID_IMAGE_DATA } from "../../src/media/image-cache";
import { LruCache } from "../../src/media/lru";
import { normalizeCacheKey, normalizeMediaName, previewLabel, previewState } from "../../src/media/media-names";

describe("preview states from a saved image's name", () => {
  it.each([
    ["wai-v17/2030-01-01/covered/a.png", "media", "covered"],
    ["wai-v17\\2030-01-01\\Covered\\a.png", "media", "covered"],
    ["wai-v17/covered/a.png", "media", "revealed"],
    ["unsorted/unreviewed/a.png", "media", "unreviewed"],
    ["UNSORTED/nsfw/a.png", "media", "covered"],
    ["wai-v17/2030-01-01/unrated/a.png", "media", "unreviewed"],
    ["wai-v17/2030-01-01/a.png", "media", "revealed"],
    ["wai-v17/2030-01-01/covered", "media", "covered"],
    ["folder/covered/a.png", "style", "covered"],
    ["covered/a.png", "style", "revealed"],
  ] as const)("%s as %s media reads %s", (name, kind, state) => {
    expect(previewState(name, kind)).toBe(state);
  });

  it("labels and normalises the older folder names, also behind a recent key", () => {
    expect(previewLabel("m/d/nsfw/a.png")).toBe("Covered");
    expect(previewLabel("m/d/x/a.png")).toBe("Revealed");
    expect(normalizeMediaName("m\\d\\NSFW\\a.png")).toBe("m/d/covered/a.png");
    expect(normalizeMediaName("m/d/unrated/a.png")).toBe("m/d/unreviewed/a.png");
    expect(normalizeMediaName("m/d/Covered/a.png")).toBe("m/d/Covered/a.png");
    expect(normalizeCacheKey("recent:unsorted/nsfw/a.png")).toBe("recent:unsorted/covered/a.png");
    expect(normalizeCacheKey("active:output:4")).toBe("active:output:4");
  });
});

describe("the image cache", () => {
  function cache(answer: (args: object) => Promise<unknown>, available = true) {
    const calls: object[] = [];
    const native = available
      ? {
          invoke: (_command: string, args?: object) => {
            calls.push(args ?? {});
            return answer(args ?? {});
          },
        }
      : undefined;
    return { calls, images: new ImageCache(new Bridge(native, new DialogGuard())) };
  }

  it("shares one command call between simultaneous requests and serves the cache after", async () => {
    let release!: (url: string) => void;
    const { calls, images } = cache(() => new Promise((resolve) => (release = resolve)));
    const first = images.fetch("get_recent_image", "recent:a.png", { name: "a.png" });
    const second = images.fetch("get_recent_image", "recent:a.png", { name: "a.png" });
    release("data:image/png;base64,AAAA");
    expect(await first).toBe("data:image/png;base64,AAAA");
    expect(await second).toBe("data:image/png;base64,AAAA");
    expect(await images.fetch("get_recent_image", "recent:a.png", { name: "a.png" })).toBe("data:image/png;base64,AAAA");
    expect(calls).toEqual([{ name: "a.png" }]);
  });

  it("refuses an answer that is not an image data URL and caches nothing", async () => {
    const { calls, images } = cache(() => Promise.resolve("<svg/>"));
    await expect(images.fetch("get_active_image", "active:output:1", { kind: "output" })).rejects.toThrow(INVALID_IMAGE_DATA);
    await expect(images.fetch("get_active_image", "active:output:1", { kind: "output" })).rejects.toThrow(INVALID_IMAGE_DATA);
    expect(calls).toHaveLength(2);
  });

  it("answers empty text without the native bridge", async () => {
    const { images } = cache(() => Promise.resolve(""), false);
    expect(await images.fetch("get_recent_image", "recent:a.png", { name: "a.png" })).toBe("");
  });

  it("keeps 24 images, the least recently used going first", async () => {
    const { images } = cache((args) => Promise.resolve(`data:image/png;base64,${(args as { name: string }).name}`));
    for (let i = 0; i < 24; i += 1) await images.fetch("get_recent_image", `recent:${i}`, { name: String(i) });
    await images.fetch("get_recent_image", "recent:0", { name: "0" });
    await images.fetch("get_recent_image", "recent:24", { name: "24" });
    expect(images.images.size).toBe(24);
    expect(images.images.has("recent:0")).toBe(true);
    expect(images.images.has("recent:1")).toBe(false);
    expect(images.metadata.capacity).toBe(128);
    expect(images.facts.capacity).toBe(128);
  });

  it("moves an entry to a new key as the newest", () => {
    const lru = new LruCache<number>(2);
    lru.set("a", 1);
    lru.set("b", 2);
    lru.rename("a", "c");
    lru.set("d", 4);
    expect(lru.keys()).toEqual(["c", "d"]);
  });
});

describe("the byte size of a data URL", () => {
  it.each([
    ["data:image/png;base64,AAAA", 3],
    ["data:image/png;base64,AA==", 1],
    ["data:image/png;base64,AAA=", 2],
    ["data:image/png;base64,", 0],
    ["no comma here", 0],
    ["data:,==", 0],
  ])("%s counts %i bytes", (url, bytes) => {
    expect(dataUrlBytes(url)).toBe(bytes);
  });
});
