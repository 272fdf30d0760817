// The run queue's rules that need no page: item progress from status and log, time left, the
// status signature and the newest image of a batch, which items show, and the run status line.
import { describe, expect, it } from "vitest";
import { itemProgress, utilityProgress } from "../../src/create/progress";
import { visibleItems } from "../../src/create/queue-items";
import { engineChip, mergeGallery, runLine } from "../../src/create/run-status";
import { belongsTo, BLANK_QUEUE_ITEM, latestBatchImage, readStatus, statusSignature } from "../../src/create/status-doc";
import { durationText, timeLeftText, typicalSeconds } from "../../src/create/time-left";
import { galleryImage, models as modelList, outcome, queueItem as item, run, runImage, runModel, runsDoc, statusDoc as doc, worker } from "../records";

const header = (n: number, of: number) => `[${n}/${of} · model-a] Starting`;

describe("item progress", () => {
  it.each([
    [{ status: "complete", completed: 2, total: 2, steps: 30 }, 100, "Complete · 30 of 30 Steps"],
    [{ status: "complete", completed: 0, total: 3 }, 100, "Complete · 3 of 3"],
    [{ status: "paused", completed: 1, total: 4 }, 25, "Paused · 1 of 4 Images Complete"],
    [{ status: "paused", completed: 0, total: 1 }, 0, "Paused Before Start"],
    [{ status: "cancelling", completed: 1, total: 2 }, 50, "Stopping This Model"],
    [{ status: "cancelled", completed: 2, total: 4 }, 50, "Stopped · 2 of 4 Images Kept"],
    [{ status: "cancelled", completed: 0, total: 4 }, 0, "Removed from Queue"],
    [{ status: "queued", completed: 0, total: 2, steps: 8 }, 0, "Queued · 8 Steps"],
    [{ status: "running", completed: 1, total: 3, phase: "text-encoding" }, 100 / 3, "Image 2 of 3 · Text Encoding"],
    [{ status: "running", completed: 3, total: 3, phase: "vae-decoding" }, 99, "Image 3 of 3 · CPU VAE Decode"],
    [{ status: "queued", completed: 0, total: 3, phase: "waiting-for-npu" }, 0, "Waiting for NPU"],
    [{ status: "running", workflow: "utility", stage: "upscale-tiles", stageCompleted: 2, stageTotal: 8 }, 25, "Upscale Tiles · 2 of 8"],
    [{ status: "running", workflow: "utility", stage: "loading", stageCompleted: 0, stageTotal: 1 }, 1, "Loading"],
    [{ status: "running", workflow: "utility", stage: "loading" }, 3, "Loading"],
    [{ status: "running", workflow: "utility", stage: "complete", stageCompleted: 0, stageTotal: 0 }, 100, "Complete"],
  ])("%j reads %d %% %s", (fields, percent, label) => {
    const progress = itemProgress(doc(), item(fields));
    expect(progress.label).toBe(label);
    expect(progress.percent).toBeCloseTo(percent, 5);
  });

  it("reads the step of the second of three images from the log", () => {
    const status = doc({ logs: [header(1, 3), "step 30/30", header(2, 3), "step 11/30 elapsed=3.0s", "step 12/30 elapsed=3.3s"] });
    const progress = itemProgress(status, item({ status: "running", completed: 1, total: 3, steps: 30 }));
    expect(progress.label).toBe("Image 2 of 3 · Generating · Step 12 of 30");
    expect(progress.percent).toBeCloseTo(46.67, 1);
  });

  it("reads tqdm bars and the Krea block counter, and ignores a step past its end", () => {
    const bar = itemProgress(doc({ logs: ["45%|#####     | 9/20 - 1.2it/s"] }), item({ status: "running", total: 1 }));
    expect(bar.label).toBe("Generating · Step 9 of 20");
    const krea = itemProgress(doc({ logs: ["[krea-progress] step 6 block 12"] }), item({ status: "running", total: 1, steps: 8 }));
    expect(krea.label).toBe("Generating · Step 6 of 8");
    const past = itemProgress(doc({ logs: ["step 9/4"] }), item({ status: "running", total: 1, steps: 4 }));
    expect(past.label).toBe("Starting · 4 Steps");
  });

  it("names the exact HiDream segment of the steps", () => {
    const status = doc({ logs: [header(1, 1), "HiDream exact segment 17 - 32 starting"] });
    const progress = itemProgress(status, item({ status: "running", total: 1, steps: 48 }));
    expect(progress.label).toBe("Generating · Segment 2 of 3 · Steps 17–32 of 48");
    expect(progress.percent).toBeCloseTo((16 / 48) * 100, 5);
  });

  it("waits for the NPU while another model's worker holds it, and follows its own companion lines", () => {
    const workers = (identity: string, logs: string[], role = "exclusive") => doc({ scheduler: { activeWorkers: [worker({ role, outputIdentity: identity })] }, logs });
    const mine = item({ status: "running", total: 1, queueItemId: "q1", name: "Sketch" });
    expect(itemProgress(workers("q2", ["step 2/4"]), mine).label).toBe("Waiting for NPU");
    expect(itemProgress(workers("q1", ["step 2/4"]), mine).label).toBe("Generating · Step 2 of 4");
    const companion = workers("q1", ["[companion · Sketch] step 3/4", "[anchor · Other] step 4/4"], "companion");
    expect(itemProgress(companion, mine).label).toBe("Generating · Step 3 of 4");
  });

  it("reports a utility run by its queue item, its outcome, or as starting", () => {
    const status = doc({
      queueItems: [item({ runId: "u1", status: "queued", workflow: "utility", stage: "loading", stageCompleted: 1, stageTotal: 4 })],
      terminalOutcomes: [outcome({ runId: "u2", status: "cancelled" }), outcome({ runId: "u3" })],
    });
    expect(utilityProgress(status, "u1")).toEqual({ percent: 25, label: "Loading · 1 of 4", status: "running", error: "" });
    expect(utilityProgress(status, "u2")).toEqual({ percent: 0, label: "Cancelled", status: "cancelled", error: "" });
    expect(utilityProgress(status, "u3")).toMatchObject({ label: "Failed", status: "failed" });
    expect(utilityProgress(status, "u4")).toEqual({ percent: 3, label: "Starting utility…", status: "running", error: "" });
  });
});

describe("time left", () => {
  it.each([
    [95, "1 min 35 sec"],
    [3_600, "1 hr"],
    [7_260, "2 hrs 1 min"],
    [3, "5 sec"],
    [88, "1 min 30 sec"],
    [60, "60 sec"],
    [120, "2 min"],
  ])("%d seconds read %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  const runs = (seconds: number[]) => runsDoc(run({ models: [runModel({ modelId: "m", images: seconds.map((generationSeconds) => runImage({ generationSeconds })) })] }));

  it("takes the median of the first eight positive times per model", () => {
    expect(typicalSeconds(runs([10, 0, 30, 20])).get("m")).toBe(20);
    expect(typicalSeconds(runs([4, 2, 8, 6])).get("m")).toBe(5);
    expect(typicalSeconds(runs([1, 1, 1, 1, 1, 1, 1, 1, 100, 100, 100])).get("m")).toBe(1);
  });

  const progress = () => ({ percent: 0, label: "", fraction: 0 });

  it("still estimates images without history or estimate, and adds what it knows", () => {
    const queued = [item({ status: "queued", model: "x", total: 2, completed: 0 })];
    expect(timeLeftText(doc(), queued, null, 0, progress)).toBe("Estimating Time · 2 images still estimating");
    const known = [item({ status: "queued", model: "m", total: 3, completed: 1 }), ...queued];
    expect(timeLeftText(doc(), known, runs([30]), 0, progress)).toBe("About 60 sec left · 2 images still estimating");
    expect(timeLeftText(doc(), [known[0]!], runs([30]), 0, progress)).toBe("About 60 sec left");
  });

  it("learns from the elapsed time of a running item it cannot estimate yet", () => {
    const running = [item({ status: "running", model: "x", total: 1, completed: 0, startedAt: 1_000 })];
    expect(timeLeftText(doc(), running, null, 1_040, progress)).toBe("Learning Estimate · 40 sec elapsed");
  });

  it("projects the running image from the log's step timing", () => {
    const status = doc({ logs: [header(1, 2), "step 2/4 elapsed=10s"] });
    const running = [item({ status: "running", model: "x", total: 2, completed: 0, startedAt: 990 })];
    // 20 s per image: 10 s left of this one and 20 s for the next.
    expect(timeLeftText(status, running, null, 1_000, () => ({ percent: 25, label: "", fraction: 0.5 }))).toBe("About 30 sec left");
  });
});

describe("the status document", () => {
  it("reads what an engine left out of a status as the neutral value of its record", () => {
    const status = readStatus({
      status: "running",
      model: "m",
      queueItems: [{ queueItemId: "q1", status: "running", total: 2 }],
      gallery: [{ name: "m/1.png" }],
      scheduler: {},
      logs: null,
      request: { prompt: "fox", modelQueue: [{ model: "m" }] },
    });
    expect(status).toMatchObject({
      batchCount: 0,
      error: null,
      logs: [],
      npu: { phase: "" },
      scheduler: { activeWorkers: [] },
      queueItems: [{ ...BLANK_QUEUE_ITEM, queueItemId: "q1", status: "running", total: 2 }],
      gallery: [galleryImage({ name: "m/1.png" })],
      request: { model: "", prompt: "fox", modelQueue: [{ model: "m", settings: {} }] },
    });
    // The screens read it as a whole document.
    expect(itemProgress(status, status!.queueItems[0]!).label).toBe("Image 1 of 2 · Starting");
    expect(runLine(status, {}).detail).toBe("m · 0 of 1 complete");
    expect(latestBatchImage(status)).toBeNull();
    expect([readStatus(null), readStatus("idle"), readStatus([])]).toEqual([null, null, null]);
  });

  const gallery = [
    galleryImage({ name: "model-a/d/covered/1.png", stamp: 1, runId: "r1", modelId: "model-a" }),
    galleryImage({ name: "model-b/d/2.png", stamp: 2, runId: "r2", modelId: "model-b" }),
    galleryImage({ name: "model-a/d/3.png", stamp: 3, runId: "r3", modelId: "model-a" }),
  ];

  it("finds the newest image of the running item of the status model", () => {
    const status = doc({
      model: "model-a",
      batchIndex: 2,
      gallery,
      queueItems: [item({ model: "model-a", status: "complete", runId: "r3" }), item({ model: "model-a", status: "running", runId: "r1" })],
    });
    expect(latestBatchImage(status)?.name).toBe("model-a/d/covered/1.png");
    expect(latestBatchImage({ ...status, queueItems: [] })?.name).toBe("model-a/d/3.png");
    expect(latestBatchImage({ ...status, model: null })?.name).toBe("model-a/d/3.png");
    expect(latestBatchImage({ ...status, batchIndex: 0 })).toBeNull();
    expect(latestBatchImage({ ...status, batchIndex: 4 })).toBeNull();
  });

  it("matches images to items by model, name or folder unless their runs differ", () => {
    const owner = (model: string, over: { name?: string; runId?: string } = {}) => ({ runId: "", name: "", model, ...over });
    expect(belongsTo(galleryImage({ name: "x/1.png", modelId: "Model-A" }), owner("model-a"))).toBe(true);
    expect(belongsTo(galleryImage({ name: "x/1.png", model: "Sketch" }), owner("s", { name: "Sketch" }))).toBe(true);
    expect(belongsTo(galleryImage({ name: "out/model-a/1.png" }), owner("model-a"))).toBe(true);
    expect(belongsTo(galleryImage({ name: "model-a/1.png", runId: "r1" }), owner("model-a", { runId: "r2" }))).toBe(false);
    expect(belongsTo(galleryImage({ name: "other/1.png" }), owner("model-a"))).toBe(false);
  });

  it("signs the live image state", () => {
    const status = doc({ status: "complete", model: "m", batchIndex: 1, outputReady: true, outputStamp: 7, gallery: [galleryImage({ name: "m/d/nsfw/a.png", stamp: 9 })] });
    expect(statusSignature(status)).toBe("complete|m|1|output:7||m/d/covered/a.png|9");
    expect(statusSignature(null)).toBe("");
  });

  it("shows unfinished batches, or a made-up item for a running or failed run without items", () => {
    const items = [
      item({ batchNumber: 1, status: "complete" }),
      item({ batchNumber: 2, status: "complete" }),
      item({ batchNumber: 2, status: "queued" }),
      item({ batchNumber: 1, status: "complete" }),
      item({ batchNumber: 3, status: "running" }),
    ];
    const sketch = modelList({ m: { fields: { steps: { type: "number", default: 8 } } } });
    expect(visibleItems(doc({ queueItems: items }), sketch).map(({ index }) => index)).toEqual([1, 2, 4]);
    const [running] = visibleItems(doc({ status: "running", model: "m", batchCompleted: 1, batchCount: 3 }), sketch);
    expect(running).toMatchObject({ item: { model: "m", status: "running", completed: 1, total: 3, steps: 8 }, index: -1 });
    expect(running!.item.seed).toBeUndefined();
    expect(visibleItems(doc({ status: "failed", failedModel: "m" }), {})[0]!.item).toMatchObject({ status: "failed", error: "The run failed", steps: 0 });
    expect(visibleItems(doc(), sketch)).toEqual([]);
  });

  it("keeps the run's images, updating by name or stamp", () => {
    const image = (name: string, stamp: number) => galleryImage({ name, stamp });
    const merged = mergeGallery([image("a", 1), image("b", 0)], [image("a2", 1), image("b", 5), image("c", 0)]);
    expect(merged).toEqual([image("a2", 1), image("b", 5), image("c", 0)]);
  });

  it("reads the run line and the engine chip", () => {
    const models = modelList({ m: { displayName: "Sketch" } });
    expect(runLine(doc({ status: "running", model: "m", batchCompleted: 1, batchCount: 0 }), models)).toEqual({ title: "Generating", detail: "Sketch · 1 of 1 complete", tone: "running" });
    expect(runLine(doc({ status: "running", error: "boom" }), models).title).toBe("Generating");
    expect(runLine(doc({ status: "idle", error: "boom" }), models)).toEqual({ title: "Needs Attention", detail: "boom", tone: "error" });
    expect(runLine(doc({ status: "complete", batchCompleted: 1, mediaType: "video" }), models).detail).toBe("1 video saved");
    expect(runLine(null, models)).toEqual({ title: "App Engine Offline", detail: "Reopen AI Qor Studio to reconnect", tone: "error" });
    const finalizing = doc({ status: "running", scheduler: { activeWorkers: [worker({ role: "utility", runtimeFamily: "krea2-cpu-finalize" })] } });
    expect(engineChip(finalizing).text).toBe("CPU Finalizing · NPU Ready");
    expect(engineChip(doc({ npu: { phase: "waiting" } }))).toMatchObject({ text: "NPU Queued", tone: "warning" });
    expect(engineChip(null)).toMatchObject({ text: "App Offline", tone: "error" });
  });
});
