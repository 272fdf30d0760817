// LoRA inventories are asked for in batches: requests made in the same turn share one native
// call of at most 32 models, one batch is in flight at a time, and a request whose model was
// reset meanwhile is answered with null instead of being sent. The answer's map is keyed by the
// models asked for: a model it does not hold fails by its name.
import type { LoraInventories, LoraLibraryRow } from "../generated/commands";

export const LORA_BATCH_SIZE = 32;
export const omittedModel = (name: string) => `The native LoRA inventory omitted ${name}.`;

interface Pending {
  model: string;
  generation: number;
  resolve: (records: readonly LoraLibraryRow[] | null) => void;
  reject: (error: unknown) => void;
}

export interface BatcherDeps {
  /** The native call: `get_loras_for_models` with these ids. */
  fetch(models: string[]): Promise<LoraInventories>;
  /** The model's current generation; a request made under another one is stale. */
  generation(model: string): number;
  /** The name an omission error uses. */
  modelName(model: string): string;
}

export class LoraBatcher {
  private readonly queue: Pending[] = [];
  private inFlight = false;
  private drainScheduled = false;

  constructor(private readonly deps: BatcherDeps) {}

  /** The model's LoRA records, or null when the request went stale before it was sent. */
  request(model: string, generation: number): Promise<readonly LoraLibraryRow[] | null> {
    return new Promise((resolve, reject) => {
      this.queue.push({ model, generation, resolve, reject });
      this.scheduleDrain();
    });
  }

  private scheduleDrain(): void {
    if (this.drainScheduled || this.inFlight || this.queue.length === 0) return;
    this.drainScheduled = true;
    queueMicrotask(() => {
      this.drainScheduled = false;
      this.drain();
    });
  }

  private drain(): void {
    if (this.inFlight || this.queue.length === 0) return;
    const batch: Pending[] = [];
    while (this.queue.length > 0 && batch.length < LORA_BATCH_SIZE) {
      const pending = this.queue.shift()!;
      if (this.deps.generation(pending.model) !== pending.generation) pending.resolve(null);
      else batch.push(pending);
    }
    if (batch.length === 0) {
      this.scheduleDrain();
      return;
    }
    this.inFlight = true;
    let call: Promise<LoraInventories>;
    try {
      call = Promise.resolve(this.deps.fetch(batch.map((pending) => pending.model)));
    } catch (error) {
      call = Promise.reject(error);
    }
    call
      .then(
        (answer) => this.answer(batch, answer),
        (error: unknown) => batch.forEach((pending) => pending.reject(error)),
      )
      .finally(() => {
        this.inFlight = false;
        this.scheduleDrain();
      });
  }

  private answer(batch: Pending[], { lorasByModel }: LoraInventories): void {
    for (const pending of batch) {
      const records = Object.hasOwn(lorasByModel, pending.model) ? lorasByModel[pending.model] : undefined;
      if (records) pending.resolve(records);
      else pending.reject(omittedModel(this.deps.modelName(pending.model)));
    }
  }
}
