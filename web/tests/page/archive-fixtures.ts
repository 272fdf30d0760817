// Saved images as the engine reports them, for the Archive, Review and Compare tests: two runs
// that share an image, a video that never shows, model folders and a folder's history.
import type { HistoryImage, MediaMetadata, RunImage, RunsDocument, StorageStatus } from "../../src/generated/commands";
import { models, run, runImage, runModel, runsDoc } from "../records";
import { DEFAULT_ANSWERS } from "./default-answers";
import type { Handlers } from "./mock-bridge";

export const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

export const MODELS = models({
  gradient: { displayName: "Gradient", name: "Stand-in Gradient", available: true, kind: "image", runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" } },
  lantern: { displayName: "Lantern", available: true, kind: "image", category: "anime", categoryLabel: "Anime" },
});

/** Stamps are nanoseconds since 1970. */
export const stamp = (minute: number) => Date.UTC(2030, 0, 1, 0, minute) * 1_000_000;

export const NAMES = {
  first: "gradient/2030-01-01/first.png",
  shared: "gradient/2030-01-01/shared.png",
  newest: "gradient/2030-01-01/newest.png",
  covered: "gradient/2030-01-01/covered/hidden.png",
  video: "gradient/2030-01-01/clip.mp4",
};

/** A saved image as the runs document lists it. */
export const image = (name: string, minute: number, more: Partial<RunImage> = {}): RunImage =>
  runImage({ name, filename: name.split("/").pop()!, stamp: stamp(minute), mediaType: "image", ...more });

/** A saved image as a folder's history lists it. */
export const historyImage = (name: string, minute: number, more: Partial<HistoryImage> = {}): HistoryImage => ({
  name,
  filename: name.split("/").pop()!,
  stamp: stamp(minute),
  mediaType: "image",
  reviewed: false,
  loras: [],
  ...more,
});

export const MARKUP_PROMPT = '<img src=x onerror="window.__pwned = 1">a quiet <b>harbour</b>';

/** Two runs that both list the shared image; the second, newer run also has a video. */
export function twoRuns(): RunsDocument {
  return runsDoc(
    run({
      runId: "r1",
      prompt: "a quiet harbour at dawn",
      stamp: stamp(1),
      runNumber: 1,
      runCount: 1,
      modelCount: 1,
      imageCount: 2,
      models: [runModel({ modelId: "gradient", name: "Stand-in Gradient", images: [image(NAMES.first, 1), image(NAMES.shared, 2)] })],
    }),
    run({
      runId: "r2",
      prompt: "fog over the pier",
      stamp: stamp(3),
      runNumber: 2,
      runCount: 3,
      modelCount: 1,
      imageCount: 3,
      models: [runModel({ modelId: "gradient", images: [image(NAMES.shared, 2), image(NAMES.newest, 3), image(NAMES.video, 4, { mediaType: "video" })] })],
    }),
  );
}

/** A saved image's record; the name and size are the engine's, here the same for every image. */
export const METADATA: MediaMetadata = {
  name: NAMES.first,
  mediaType: "image",
  bytes: 1024,
  reviewed: false,
  missingFields: [],
  complete: true,
  generation: {
    modelId: "gradient",
    prompt: MARKUP_PROMPT,
    negativePrompt: "blur",
    generatedAt: "2030-01-01T00:03:00Z",
    generationSeconds: 4.25,
    settings: { seed: 7, steps: 4 },
  },
  parameters: "Steps: 4",
};

export const READY_STORAGE: StorageStatus = DEFAULT_ANSWERS.get_storage_policy;

export function handlers(runs: RunsDocument = twoRuns(), more: Handlers = {}): Handlers {
  return {
    get_models: { result: { models: MODELS } },
    get_runs: { result: runs },
    get_storage_policy: { result: READY_STORAGE },
    get_recent_image: { result: PNG },
    get_image_metadata: { result: METADATA },
    get_archive_folders: { result: { folders: [] } },
    ...more,
  };
}

/** Media may be shown. */
export const VISIBLE = { "qor-visual-privacy": "false" };
