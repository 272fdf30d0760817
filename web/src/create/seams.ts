// What the Create composer's later pieces plug in here: the batch and seed summaries, the token
// meter, the queue button and the per-run seeds belong to the batch builder; the Model Manager
// opens from the LoRA chooser. Each entry does nothing until its screen replaces it.
export interface CreateSeams {
  /** Selection or settings changed: redraw the batch summary. */
  updateBatchSummary(): void;
  /** A seed policy changed: redraw the run seed summary. */
  updateRunSeedSummary(): void;
  /** The prompt box changed under the user's hands: redraw the token meter. */
  updateTokenMeter(): void;
  /** Anything the queue button depends on changed. */
  refreshQueueButton(): void;
  /** Forget the seed drawn for a model's next run. */
  forgetDrawnSeed(modelId: string): void;
  /** Open the Model Manager on its LoRAs tab. */
  openModelManagerLoras(): void;
  /** The alias the user gave an installed LoRA, "" for none. */
  loraAlias(installationId: string): string;
  /** The image cache: the data URL kept under the key, else the one `load` fetches. */
  cachedImage(key: string, load: () => Promise<unknown>): Promise<unknown>;
  /** Forgets a cached image. */
  dropCachedImage(key: string): void;
}

const nothing = () => undefined;

export const createSeams: CreateSeams = {
  updateBatchSummary: nothing,
  updateRunSeedSummary: nothing,
  updateTokenMeter: nothing,
  refreshQueueButton: nothing,
  forgetDrawnSeed: nothing,
  openModelManagerLoras: () => {
    const manager = document.getElementById("modelManager");
    if (manager) manager.hidden = false;
  },
  loraAlias: () => "",
  cachedImage: (_key, load) => load(),
  dropCachedImage: nothing,
};
