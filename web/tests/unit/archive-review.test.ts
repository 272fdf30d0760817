// The Archive's and Review's readers of the engine's documents: the stored view, Recent Work and
// the run cards, folders and their families, Review's items, groups and filing keys, the filed
// list, and the Compare selection with its automatic choice.
import { describe, expect, it } from "vitest";
import { archiveFamilyGroups } from "../../src/models/archive-groups";
import { concealedCount, folderCount, historyOf, modelFolderOf, subfolderState, withFamilies } from "../../src/archive/folders";
import { readArchiveMode } from "../../src/archive/mode";
import { BLANK_RUN_IMAGE, dropFromRuns, readRuns, recentImages, renameInRuns, runsInView, runTitle } from "../../src/media/runs";
import { CompareSelection, completeRunImages } from "../../src/review/compare-selection";
import { filingKey, readFiled, reviewState } from "../../src/review/review-model";
import type { HistoryImage, RunImage } from "../../src/generated/commands";
import { archiveFolder, mediaHistory, mediaMetadata, models as modelList, run, runImage, runModel, runsDoc } from "../records";

function store(values: Record<string, string>) {
  const map = new Map(Object.entries(values));
  return {
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

const image = (name: string, stamp: number, more: Partial<RunImage> = {}) => runImage({ name, stamp, ...more });

const RUNS = runsDoc(
  run({
    runId: "r1",
    prompt: "harbour",
    stamp: 10,
    runNumber: 1,
    runCount: 1,
    models: [runModel({ modelId: "gradient", name: "Stand-in Gradient", images: [image("m/d/a.png", 1), image("m/d/b.png", 5)] })],
  }),
  run({
    runId: "r2",
    prompt: "pier",
    stamp: 30,
    pinned: true,
    runNumber: 2,
    runCount: 3,
    models: [runModel({ modelId: "lantern", images: [image("m/d/b.png", 5), image("m/d/c.png", 9), image("m/d/v.mp4", 20), image("m/d/w.webm", 21, { mediaType: "video" })] })],
  }),
  run({ models: [runModel({ modelId: "gradient", images: [image("m/d/z.png", 3, { reviewed: true }), image("", 4)] })] }),
);

describe("the Archive's view and its lists", () => {
  it.each([
    [{ "qor-archive-section": "run" }, "run"],
    [{ "qor-archive-section": "recent", "qor-archive-mode": "model" }, "all"],
    [{ "qor-archive-mode": "model" }, "model"],
    [{ "qor-archive-mode": "run" }, "all"],
    [{ "qor-archive-section": "Model" }, "all"],
    [{}, "all"],
  ])("%j opens %s", (values, mode) => {
    expect(readArchiveMode(store(values))).toBe(mode);
  });

  it("lists each saved image once, newest first, without videos, matching names or their first run", () => {
    const names = (query: string) => recentImages(RUNS, query).map((item) => item.name);
    expect(names("")).toEqual(["m/d/c.png", "m/d/b.png", "m/d/z.png", "m/d/a.png"]);
    expect(names(" PIER ")).toEqual(["m/d/c.png"]);
    expect(names("stand-in")).toEqual(["m/d/b.png", "m/d/a.png"]);
    expect(names("a.png")).toEqual(["m/d/a.png"]);
    expect(recentImages(null, "")).toEqual([]);
  });

  it("keeps runs with images for By Run, only pinned ones for Pinned, and titles them", () => {
    expect(runsInView(RUNS, false, "").map((shown) => shown.runId)).toEqual(["r1", "r2", ""]);
    expect(runsInView(RUNS, true, "").map((shown) => shown.runId)).toEqual(["r2"]);
    expect(runsInView(RUNS, false, "r2").map((shown) => shown.runId)).toEqual(["r2"]);
    const models = modelList({ gradient: { displayName: "Gradient" } });
    expect(runTitle(run({ prompt: `  ${"x".repeat(40)} ` }), models)).toBe(`${"x".repeat(38)}…`);
    expect(runTitle(run({ prompt: "x".repeat(38) }), models)).toBe("x".repeat(38));
    expect(runTitle(RUNS.runs[2]!, models)).toBe("Gradient");
    expect(runTitle(run(), models)).toBe("Saved generation");
  });

  it("reads what an engine left out of the runs as the neutral value of their records", () => {
    const runs = readRuns({ runs: [{ runId: "r1", models: [{ images: [{ name: "m/d/a.png", stamp: 2 }, { stamp: 3 }] }, {}] }, "junk"] });
    expect(runs.runs.map((one) => [one.runId, one.prompt, one.models.length])).toEqual([
      ["r1", "", 2],
      ["", "", 0],
    ]);
    expect(runs.runs[0]!.models[0]!.images[0]).toEqual({ ...BLANK_RUN_IMAGE, name: "m/d/a.png", stamp: 2 });
    expect(recentImages(runs, "").map((item) => item.name)).toEqual(["m/d/a.png"]);
    expect(readRuns(null)).toEqual({ runs: [] });
  });

  it("follows a rename and a deletion in the page's copy of the runs", () => {
    const runs = structuredClone(RUNS);
    renameInRuns(runs, "m/d/b.png", "m/d/covered/b.png");
    dropFromRuns(runs, "m/d/a.png");
    expect(recentImages(runs, "").map((item) => item.name)).toEqual(["m/d/c.png", "m/d/covered/b.png", "m/d/z.png"]);
  });
});

describe("model folders", () => {
  it.each([
    ["gradient/2030-01-01/covered", "covered", "gradient/2030-01-01"],
    ["gradient/2030-01-01/Unrated", "unreviewed", "gradient/2030-01-01"],
    ["gradient/2030-01-01", null, "gradient/2030-01-01"],
    ["covered", null, "covered"],
  ])("%s is a %s folder of %s", (path, state, model) => {
    expect(subfolderState(path)).toBe(state);
    expect(modelFolderOf(path)).toBe(model);
  });

  it("counts the hidden images from the concealed count, and a count below zero as none", () => {
    expect(concealedCount(archiveFolder({ concealedCount: 0, coveredCount: 4 }))).toBe(0);
    expect(concealedCount(archiveFolder({ concealedCount: -2, coveredCount: 2 }))).toBe(0);
    expect(folderCount(archiveFolder({ count: -1, unreviewedCount: 3 }), "count")).toBe(0);
    expect(folderCount(archiveFolder({ count: -1, unreviewedCount: 3 }), "unreviewedCount")).toBe(3);
  });

  it("groups folders by their installed model's family, runtime families before categories", () => {
    const models = modelList({
      gradient: { displayName: "Gradient", runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" } },
      ember: { displayName: "Ember", runtimeId: "qor-krea2-snapdragon" },
      lantern: { displayName: "Lantern", category: "anime", categoryLabel: "Anime" },
    });
    const folders = withFamilies(
      [
        archiveFolder({ folder: "lantern/d", model: "lantern" }),
        archiveFolder({ folder: "gone/d", model: "gone" }),
        archiveFolder({ folder: "gradient/d", model: "gradient" }),
        archiveFolder({ folder: "ember/d", model: "ember" }),
      ],
      models,
    );
    expect(archiveFamilyGroups(folders).map((group) => [group.label, group.folders.length])).toEqual([
      ["Krea 2", 1],
      ["SDXL", 1],
      ["Anime", 1],
      ["Other Models", 1],
    ]);
    expect(archiveFamilyGroups(folders, "LANTERN").map((group) => group.label)).toEqual(["Anime"]);
  });

  it("reads a history without videos or unnamed images, and a state folder only when it has a path", () => {
    const shown = (name: string, mediaType = "image"): HistoryImage => ({ name, filename: "", mediaType, loras: [], reviewed: false });
    const history = historyOf(
      mediaHistory({
        images: [{ ...shown("m/d/a.png"), loras: [{ loraId: "ink" }] }, shown("m/d/v.mp4"), shown("m/d/clip", "video"), shown(""), shown("m/d/b.png")],
        covered: { folder: "m/d/covered", count: -2 },
        unreviewed: { folder: "", count: 4 },
      }),
    );
    expect(history.images.map((item) => [item.name, item.loras])).toEqual([
      ["m/d/a.png", [{ loraId: "ink" }]],
      ["m/d/b.png", []],
    ]);
    expect([history.covered, history.unreviewed]).toEqual([{ folder: "m/d/covered", count: 0 }, null]);
  });
});

describe("Review", () => {
  it.each([
    [{ name: "a.png", reviewId: "v1:abc", stamp: 5 }, "id:v1:abc"],
    [{ name: "a.png", reviewId: "v2:abc", stamp: 5 }, "stamp:5"],
    [{ name: "a.png", reviewId: null, stamp: 0 }, "name:a.png"],
  ])("files %j under %s", (item, key) => {
    expect(filingKey(runImage(item))).toBe(key);
  });

  it("groups unfiled images by the run that listed them first, newest run first", () => {
    const state = reviewState(RUNS, new Set(), true);
    expect(state.groups.map((group) => [group.runId, group.runNumber, group.runCount, group.items.map((item) => item.name)])).toEqual([
      ["r2", 2, 3, ["m/d/c.png"]],
      ["r1", 1, 1, ["m/d/b.png", "m/d/a.png"]],
    ]);
    expect(state.countLabel).toBe("3 to Review");
    const filed = reviewState(RUNS, new Set(["stamp:9", "stamp:5", "stamp:1"]), true);
    expect([filed.groups, filed.countLabel]).toEqual([[], "All Filed"]);
    expect(reviewState(RUNS, new Set(), false).signature).not.toBe(state.signature);
  });

  it("reads the filed list defensively", () => {
    expect([...readFiled(store({ "qor-filed-review-images": '["stamp:5", 7, "name:a"]' }))]).toEqual(["stamp:5", "name:a"]);
    expect(readFiled(store({ "qor-filed-review-images": "{broken" })).size).toBe(0);
    expect(readFiled(store({ "qor-filed-review-images": '{"a":1}' })).size).toBe(0);
  });
});

describe("the Compare selection", () => {
  it("holds four images, refuses a fifth, always lets one go, and keeps a renamed image's place", () => {
    const selection = new CompareSelection();
    const outcomes = [1, 2, 3, 4, 5].map((n) => selection.toggle({ name: `m/d/${n}.png` }));
    expect(outcomes).toEqual(["added", "added", "added", "added", "full"]);
    selection.rename("m/d/2.png", "m/d/covered/2.png");
    expect(selection.entries().map((entry) => [entry.name, entry.image.name])).toEqual([
      ["m/d/1.png", "m/d/1.png"],
      ["m/d/covered/2.png", "m/d/covered/2.png"],
      ["m/d/3.png", "m/d/3.png"],
      ["m/d/4.png", "m/d/4.png"],
    ]);
    expect(selection.toggle({ name: "m/d/1.png" })).toBe("removed");
    expect(selection.size).toBe(3);
  });

  it("takes up to four complete images of the first run that has two, counting failures as incomplete", async () => {
    const runs = runsDoc(
      run({ models: [runModel({ images: [image("r1/a.png", 1), image("r1/b.png", 2)] })] }),
      run({ models: [runModel({ images: [1, 2, 3, 4, 5, 6].map((n) => image(`r2/${n}.png`, n)) }), runModel({ images: [image("r2/v.mp4", 9)] })] }),
    );
    const metadata = async (name: string) => {
      if (name === "r1/b.png") throw new Error("gone");
      return mediaMetadata({ name, complete: name !== "r2/2.png" });
    };
    const chosen = await completeRunImages(runs, metadata);
    expect(chosen?.map((item) => item.name)).toEqual(["r2/1.png", "r2/3.png", "r2/4.png", "r2/5.png"]);
    expect(await completeRunImages(runs, async () => mediaMetadata())).toBeNull();
  });
});
