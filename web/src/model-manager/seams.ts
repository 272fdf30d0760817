// What the Model Manager leaves to screens built later: the LoRA library, its installer and the
// LoRA converter (the LoRAs tab), the Runtime Manager, the Image Tools workspace, the Prompt
// Assistant and Style Studio. Each entry answers "nothing loaded, nothing running" or does the
// least that keeps the page usable until its screen replaces it.
import { frame } from "../frame";

export interface ModelManagerSeams {
  /** Starts a LoRA library load (joining a running one); not awaited. */
  refreshLoraLibrary(): void;
  /** The number of LoRA library rows, recovery rows included; null until the library has loaded. */
  loraLibraryCount(): number | null;
  /** Draws the LoRAs tab into the list for the search text. */
  renderLoras(list: HTMLElement, query: string): void;
  /** Shows or hides the LoRA installer (shown only on the LoRAs tab). */
  showLoraInstaller(shown: boolean): void;
  /** Hides the LoRA completion dialog and forgets what it was about. */
  hideLoraCompletion(): void;
  /** Closing: the LoRA installer's pick and install answers become void, its Choose button enabled. */
  resetLoraInstaller(): void;
  loraInstallRunning(): boolean;
  loraConversionRunning(): boolean;
  loraConverterOpen(): boolean;
  closeLoraConverter(): void;
  /** Opens the Runtime Manager above the Model Manager. */
  openRuntimeManager(): void;
  /** Opens a utility model in the Image Tools workspace. */
  openImageTool(modelId: string): void;
  /** Reads the assistant models again (their availability after an assistant install). */
  reloadAssistants(): Promise<void>;
  /** The `assistant` member of the last style-engines answer, or undefined before one. */
  assistantList(): unknown;
  openPromptAssistant(): void;
  /** Style Studio with its analyser set to the tagger and its controls refreshed. */
  openStyleStudioTagger(): void;
}

const nothing = () => undefined;

function element(id: string): HTMLElement | null {
  return document.getElementById(id);
}

export const modelManagerSeams: ModelManagerSeams = {
  refreshLoraLibrary: nothing,
  loraLibraryCount: () => null,
  renderLoras: (list) => {
    const message = document.createElement("p");
    message.className = "manager-message";
    message.textContent = "Loading installed LoRAs…";
    list.replaceChildren(message);
  },
  showLoraInstaller: nothing,
  hideLoraCompletion: () => {
    const dialog = element("loraInstallComplete");
    if (dialog) dialog.hidden = true;
  },
  resetLoraInstaller: nothing,
  loraInstallRunning: () => false,
  loraConversionRunning: () => false,
  loraConverterOpen: () => element("loraConverterDialog")?.hidden === false,
  closeLoraConverter: () => {
    const dialog = element("loraConverterDialog");
    if (dialog) dialog.hidden = true;
  },
  openRuntimeManager: () => {
    const dialog = element("runtimeManager");
    if (dialog) dialog.hidden = false;
  },
  openImageTool: () => frame.views.show("utilities", true),
  reloadAssistants: () => Promise.resolve(),
  assistantList: () => undefined,
  openPromptAssistant: nothing,
  openStyleStudioTagger: () => frame.views.show("studio", true),
};
