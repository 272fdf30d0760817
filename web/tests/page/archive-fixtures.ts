// Saved images as the engine reports them, for the Archive, Review and Compare tests: two runs
// that share an image, a video that never shows, model folders and a folder's history.
import type { Answer } from "./mock-bridge";

export const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

export const MODELS = {
  gradient: { displayName: "Gradient", name: "Stand-in Gradient", available: true, kind: "image", runtimeCapability: { id: "qor-sdxl-snapdragon" } },
  lantern: { displayName: "Lantern", available: true, kind: "image", category: "anime", categoryLabel: "Anime" },
};

/** Stamps are nanoseconds since 1970. */
export const stamp = (minute: number) => Date.UTC(2030, 0, 1, 0, minute) * 1_000_000;

export const NAMES = {
  first: "gradient/2030-01-01/first.png",
  shared: "gradient/2030-01-01/shared.png",
  newest: "gradient/2030-01-01/newest.png",
  covered: "gradient/2030-01-01/covered/hidden.png",
  video: "gradient/2030-01-01/clip.mp4",
};

export const image = (name: string, minute: number, more: Record<string, unknown> = {}) => ({
  name,
  filename: name.split("/").pop(),
  stamp: stamp(minute),
  mediaType: "image",
  reviewed: false,
  ...more,
});

export const MARKUP_PROMPT = '<img src=x onerror="window.__pwned = 1">a quiet <b>harbour</b>';

/** Two runs that both list the shared image; the second, newer run also has a video. */
export function twoRuns() {
  return {
    runs: [
      {
        runId: "r1",
        prompt: "a quiet harbour at dawn",
        stamp: stamp(1),
        models: [{ modelId: "gradient", name: "Stand-in Gradient", images: [image(NAMES.first, 1), image(NAMES.shared, 2)] }],
      },
      {
        runId: "r2",
        prompt: "fog over the pier",
        stamp: stamp(3),
        runNumber: 2,
        runCount: 3,
        models: [{ modelId: "gradient", images: [image(NAMES.shared, 2), image(NAMES.newest, 3), image(NAMES.video, 4, { mediaType: "video" })] }],
      },
    ],
  };
}

export const METADATA = {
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

export const READY_STORAGE = { ready: true, state: "ready", root: "/media", shieldOnDisconnect: false, policy: { storageRoot: "/media", mirrorMode: "off", shieldOnDisconnect: false } };

export function handlers(runs: unknown = twoRuns(), more: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    get_models: { result: { models: MODELS } },
    get_generation_status: { result: { status: "idle", gallery: [], queueItems: [] } },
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
