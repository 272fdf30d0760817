// Clear Private Data: the saved prompt drafts always go from this page; the engine is asked to
// drop the completed Prompt Assistant history, and its failure is reported, not raised.
import { errorText, type Bridge } from "../frame/bridge";
import { emitPageSignal, PAGE_SIGNALS } from "../frame/signals";
import { removeKey, STORAGE_KEYS, writeText } from "../frame/storage-keys";

export const CLEAR_QUESTION =
  "Clear the saved Create prompt draft and completed Prompt Assistant history? Generated media and embedded metadata will remain.";

export interface PrivateDataDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  /** Every model's negative prompt setting is emptied. */
  clearNegativePrompts(): void;
  /** The token meter and the queue button. */
  redrawComposer(): void;
}

const DRAFT_KEYS = [
  STORAGE_KEYS.promptDraft,
  STORAGE_KEYS.negativePromptDraft,
  STORAGE_KEYS.videoPromptDraft,
  STORAGE_KEYS.videoNegativePromptDraft,
] as const;

export class PrivateData {
  constructor(private readonly deps: PrivateDataDeps) {}

  wire(): void {
    this.deps.doc.getElementById("clearPrivateData")?.addEventListener("click", () => void this.clear());
  }

  private status(text: string): void {
    const line = this.deps.doc.getElementById("privateDataStatus");
    if (line) line.textContent = text;
  }

  async clear(): Promise<void> {
    const { doc, bridge, toast } = this.deps;
    if (!this.deps.confirm(CLEAR_QUESTION)) return;
    const control = doc.getElementById("clearPrivateData") as HTMLButtonElement | null;
    if (control) control.disabled = true;
    this.status("Clearing private data…");
    let failure: unknown = null;
    let failed = false;
    if (bridge.available) {
      try {
        await bridge.invoke("clear_private_history");
      } catch (error) {
        failure = error;
        failed = true;
      }
    }
    for (const id of ["promptInput", "modelNegativePrompt"]) {
      const box = doc.getElementById(id);
      if (box instanceof HTMLTextAreaElement || box instanceof HTMLInputElement) {
        box.value = "";
        box.dispatchEvent(new Event("input", { bubbles: true }));
      }
    }
    for (const key of DRAFT_KEYS) removeKey(key);
    writeText(STORAGE_KEYS.privateDraftRecoveryBlocked, "true");
    this.deps.clearNegativePrompts();
    emitPageSignal(PAGE_SIGNALS.privateHistoryCleared);
    this.deps.redrawComposer();
    if (failed) {
      this.status(`Saved drafts were cleared, but Assistant history could not be reached: ${errorText(failure)}`);
      toast("Drafts cleared; Assistant history needs attention", true);
    } else {
      this.status("Saved drafts and completed Prompt Assistant history were cleared.");
      toast("Private drafts and Assistant history cleared");
    }
    if (control) control.disabled = false;
  }
}
