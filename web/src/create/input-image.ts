// The one input image of the Create screen: picked and uploaded natively, previewed while media
// may be shown, and discarded natively when replaced or cleared. Late answers never overwrite
// a newer pick.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { visualsAllowed } from "../frame/visual-privacy";
import { discardUpload, loadUploaded, uploadTokenOf, NO_IMAGE_TOKEN } from "../media/uploads";
import { setText } from "./dom";
import { reasonText } from "./lora-choice";

export interface InputImageDeps {
  bridge: Bridge;
  toast(text: string, error: boolean): void;
  /** Redraws the card (when shown) and the queue button. */
  redraw(): void;
  /** The image cache: the cached data URL under the key, else the loaded one. */
  cachedImage(key: string, load: () => Promise<unknown>): Promise<unknown>;
  dropCachedImage(key: string): void;
}

export { NO_IMAGE_TOKEN };

export class InputImage {
  private tokenValue = "";
  private previewUrl = "";
  private readonly picks = new GenerationToken();
  private readonly previews = new GenerationToken();
  private picking = false;

  constructor(private readonly deps: InputImageDeps) {}

  /** The upload token the batch builder sends; "" when none. */
  token(): string {
    return this.tokenValue;
  }

  preview(): string {
    return this.previewUrl;
  }

  busy(): boolean {
    return this.picking;
  }

  private message(value: string): void {
    setText("modelImageMessage", value);
  }

  async pick(): Promise<void> {
    const { bridge } = this.deps;
    if (!bridge.available) {
      this.deps.toast("Image selection is available in the desktop app", false);
      return;
    }
    const pick = this.picks.begin();
    this.picking = true;
    this.deps.redraw();
    this.message("Waiting for an image…");
    try {
      const answer = await bridge.invoke("pick_and_upload_image");
      const returned = uploadTokenOf(answer);
      if (answer === null || !this.picks.isCurrent(pick)) {
        if (returned) void this.discard(returned).catch(() => undefined);
        return;
      }
      if (!returned) throw new Error(NO_IMAGE_TOKEN);
      await this.adopt(returned, pick);
      if (!this.picks.isCurrent(pick) || this.tokenValue !== returned) {
        if (this.tokenValue !== returned) void this.discard(returned).catch(() => undefined);
        return;
      }
      await this.loadPreview();
      if (this.picks.isCurrent(pick) && this.tokenValue === returned) this.message("Image stored locally and ready for this run.");
    } catch (error) {
      if (this.picks.isCurrent(pick)) {
        this.message(reasonText(error));
        this.deps.toast(`Image not added: ${reasonText(error)}`, true);
      }
    } finally {
      if (this.picks.isCurrent(pick)) this.picking = false;
      this.deps.redraw();
    }
  }

  private async adopt(token: string, pick: number): Promise<void> {
    if (!this.picks.isCurrent(pick)) {
      void this.discard(token).catch(() => undefined);
      return;
    }
    const old = this.tokenValue;
    this.tokenValue = token;
    this.previewUrl = "";
    this.previews.invalidate();
    this.deps.redraw();
    if (!old || old === token) return;
    try {
      await this.discard(old);
    } catch (error) {
      this.message(`Previous input retained by an active run: ${errorText(error)}`);
    }
  }

  /** Loads the preview of the current token, unless media are hidden. */
  async loadPreview(): Promise<void> {
    const token = this.tokenValue;
    if (!this.deps.bridge.available || !token || !visualsAllowed()) return;
    const attempt = this.previews.begin();
    try {
      const url = await loadUploaded(this.deps.bridge, this.deps.cachedImage, token);
      if (!this.previews.isCurrent(attempt) || this.tokenValue !== token) return;
      this.previewUrl = typeof url === "string" ? url : "";
      this.deps.redraw();
    } catch (error) {
      if (this.previews.isCurrent(attempt) && this.tokenValue === token) this.message(`Input preview unavailable: ${errorText(error)}`);
    }
  }

  clear(): void {
    const pick = this.picks.begin();
    this.picking = false;
    const old = this.tokenValue;
    this.tokenValue = "";
    this.previewUrl = "";
    this.previews.invalidate();
    this.message("");
    this.deps.redraw();
    if (!old || !this.deps.bridge.available) return;
    this.discard(old).catch((error: unknown) => {
      if (this.picks.isCurrent(pick)) this.message(`Input cleared; its active run still owns the temporary copy: ${errorText(error)}`);
    });
  }

  /** Discards an upload natively, and its cached preview. */
  discard(token: string): Promise<unknown> {
    return discardUpload(this.deps.bridge, this.deps.dropCachedImage, token);
  }
}
