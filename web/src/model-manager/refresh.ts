// "Refresh Installed Models": the model list read again, with what depends on it brought in step,
// and a toast that counts what is installed and what is ready. A newer refresh wins.
import { errorText } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { modelsOf } from "../models/definition";
import { keepSelectionValid, type ManagerContext } from "./context";
import { refreshCountText } from "./row-text";

const LABEL = "Refresh Installed Models";

export class ModelRefresh {
  private readonly token = new GenerationToken();

  constructor(
    private readonly ctx: ManagerContext,
    private readonly button: () => HTMLButtonElement | null,
  ) {}

  async run(countToast = true): Promise<void> {
    const { ctx } = this;
    if (!ctx.bridge.available) return;
    const control = this.button();
    if (control) {
      control.disabled = true;
      control.textContent = "Refreshing…";
    }
    const token = this.token.begin();
    try {
      const answer = await ctx.bridge.invoke("get_models");
      if (!this.token.isCurrent(token)) return;
      const before = ctx.models();
      const models = modelsOf(answer);
      ctx.setModels(models);
      // Models that went away take their LoRA choices with them (their triggers leave the prompt).
      const gone = Object.keys(before).filter((id) => !Object.hasOwn(models, id));
      for (const id of gone) ctx.composer.lora.dropChoice(id);
      ctx.composer.lora.reset(gone);
      keepSelectionValid(ctx);
      void ctx.composer.lora.loadChosen();
      ctx.composer.list.render();
      ctx.redrawToolsMenu();
      ctx.redrawManager();
      if (countToast) ctx.toast(refreshCountText(models));
    } catch (error) {
      if (this.token.isCurrent(token)) ctx.toast(`Models not refreshed: ${errorText(error)}`, true);
    } finally {
      if (this.token.isCurrent(token) && control) {
        control.disabled = false;
        control.textContent = LABEL;
      }
    }
  }
}
