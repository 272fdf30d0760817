// A model preference (favourite, hidden, notes, display name) saved one member at a time. The
// engine answers with the whole model list, which every screen that names models draws again.
import { errorText } from "../frame/bridge";
import { isRecord, modelsOf } from "../models/definition";
import { keepSelectionValid, type ManagerContext } from "./context";
import type { PreferenceChange, PreferenceControl } from "./rows";

export async function savePreference(ctx: ManagerContext, control: PreferenceControl, modelId: string, change: PreferenceChange): Promise<void> {
  if (!ctx.bridge.available) return;
  control.disabled = true;
  let answer: unknown;
  try {
    answer = await ctx.bridge.invoke("set_model_preferences", { request: { model: modelId, ...change } });
  } catch (error) {
    control.disabled = false;
    ctx.redrawManager();
    ctx.toast(`Preference not saved: ${errorText(error)}`, true);
    return;
  }
  if (isRecord(answer) && isRecord(answer.models)) ctx.setModels(modelsOf(answer));
  keepSelectionValid(ctx);
  ctx.composer.list.render();
  ctx.redrawToolsMenu();
  ctx.redrawManager();
  ctx.redrawReviewAndArchive();
  ctx.toast("Model preference saved");
}
