// Which selected models turn an input image into a new one, and when that blocks a batch.
import type { ModelList } from "../models/definition";
import { IMAGE_TO_IMAGE, workflowOf, type ModelSettingsStore } from "./model-settings";

export const IMAGE_TO_IMAGE_CONFLICT =
  "Image-to-image runs one model at a time. Unselect the other models or switch this model to Text to image in Advanced.";

export function imageToImageModels(selected: Iterable<string>, models: ModelList, settings: ModelSettingsStore): string[] {
  return [...selected].filter((id) => {
    const definition = models[id];
    return definition?.supportsInputImage === true && workflowOf(settings.settingsOf(id, definition), definition) === IMAGE_TO_IMAGE;
  });
}

/** The one selected model, when it is the only one and transforms an image; it needs an input. */
export function singleImageToImageModel(selected: Iterable<string>, models: ModelList, settings: ModelSettingsStore): string | null {
  const ids = [...selected];
  if (ids.length !== 1) return null;
  return imageToImageModels(ids, models, settings)[0] ?? null;
}

export function imageToImageConflict(selected: Iterable<string>, models: ModelList, settings: ModelSettingsStore): string {
  const ids = [...selected];
  return imageToImageModels(ids, models, settings).length > 0 && ids.length !== 1 ? IMAGE_TO_IMAGE_CONFLICT : "";
}
