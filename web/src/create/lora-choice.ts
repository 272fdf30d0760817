// The per-model LoRA choice: each model's compatible LoRA inventory (loaded in batches), the
// persisted choices, and the rule that trigger words never stay in the prompt box: they are
// stripped whenever a choice changes, and the batch builder adds them back per model.
import { errorText } from "../frame/bridge";
import { STORAGE_KEYS, writeText } from "../frame/storage-keys";
import type { LoraInventories, LoraLibraryRow } from "../generated/commands";
import type { ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { removeTriggers } from "../models/triggers";
import { LoraBatcher } from "./lora-batcher";
import { installationOf, scaleOf, triggersOf, type LoraRecord } from "./lora-records";
import { writeLoraChoices, type LoraChoice } from "./lora-store";

export interface LoraChoiceDeps {
  models(): ModelList;
  selection: Set<string>;
  choices: Map<string, LoraChoice>;
  fetch(models: string[]): Promise<LoraInventories>;
  /** The Create prompt box, "" when absent. */
  readPrompt(): string;
  /** Writes the prompt box back, stores the draft and redraws the token meter. */
  writePrompt(prompt: string): void;
  /** Persists the batch selection. */
  persistSelection(): void;
  redrawChooser(modelId: string): void;
  /** The model card's selected state and check box follow the selection. */
  selectionChanged(modelId: string): void;
  updateBatchSummary(): void;
  refreshQueueButton(): void;
  toast(text: string, error: boolean): void;
}

export interface RequestEntry {
  installationId: string;
  loraId: string;
  scale: number | undefined;
  minimumScale: number | undefined;
  maximumScale: number | undefined;
  triggers: string[];
  useTrigger: boolean;
}

/** The text a failure is shown with: a page error by its message, a native one as it came. */
export function reasonText(error: unknown): string {
  return error instanceof Error ? error.message : errorText(error);
}

export const TRIGGER_UPDATE_FAILED = "Trigger update failed: ";

export class LoraChoices {
  private readonly inventories = new Map<string, readonly LoraLibraryRow[]>();
  private readonly errors = new Map<string, string>();
  private readonly generations = new Map<string, number>();
  private readonly loading = new Map<string, Promise<void>>();
  private readonly batcher: LoraBatcher;

  constructor(private readonly deps: LoraChoiceDeps) {
    this.batcher = new LoraBatcher({
      fetch: (models) => deps.fetch(models),
      generation: (model) => this.generation(model),
      modelName: (model) => displayNameById(deps.models(), model),
    });
  }

  generation(modelId: string): number {
    return this.generations.get(modelId) ?? 0;
  }

  inventory(modelId: string): readonly LoraLibraryRow[] | undefined {
    return this.inventories.get(modelId);
  }

  error(modelId: string): string | undefined {
    return this.errors.get(modelId);
  }

  choice(modelId: string): LoraChoice | undefined {
    return this.deps.choices.get(modelId);
  }

  /** The inventory record of the model's choice, when the choice is in the loaded inventory. */
  chosenRecord(modelId: string): LoraLibraryRow | undefined {
    const choice = this.choice(modelId);
    if (!choice) return undefined;
    return this.inventories.get(modelId)?.find((record) => installationOf(record) === choice.installationId);
  }

  /** Forgets the inventories (every model of the list by default) so that they load afresh. */
  reset(modelIds: Iterable<string> = Object.keys(this.deps.models())): void {
    for (const id of modelIds) {
      this.generations.set(id, this.generation(id) + 1);
      this.loading.delete(id);
      this.inventories.delete(id);
      this.errors.delete(id);
    }
    this.deps.refreshQueueButton();
  }

  /** Loads the model's inventory, joining a load already under way. */
  load(modelId: string): Promise<void> {
    const running = this.loading.get(modelId);
    if (running) return running;
    const load = this.loadNow(modelId).finally(() => {
      if (this.loading.get(modelId) === load) this.loading.delete(modelId);
    });
    this.loading.set(modelId, load);
    return load;
  }

  /** Loads the inventory of every model that has a choice and a LoRA contract. */
  loadChosen(): Promise<void[]> {
    const models = this.deps.models();
    const chosen = [...this.deps.choices.keys()].filter((id) => models[id]?.loraContract !== undefined);
    return Promise.all(chosen.map((id) => this.load(id)));
  }

  private async loadNow(modelId: string): Promise<void> {
    const generation = this.generation(modelId);
    const before = this.choice(modelId);
    const remembered: LoraRecord | undefined = before
      ? this.chosenRecord(modelId) ?? { installationId: before.installationId, loraId: before.loraId, triggers: before.triggers }
      : undefined;
    try {
      const answer = await this.batcher.request(modelId, generation);
      if (answer === null || this.generation(modelId) !== generation) return;
      const inventory = answer;
      this.inventories.set(modelId, inventory);
      this.errors.delete(modelId);
      const choice = this.choice(modelId);
      if (choice) {
        const record = inventory.find((candidate) => installationOf(candidate) === choice.installationId);
        if (!record) {
          this.deps.choices.delete(modelId);
          this.persist();
          this.stripTriggers(remembered ? [remembered] : []);
        } else {
          choice.triggers = triggersOf(record);
          choice.useTrigger = choice.useTrigger && choice.triggers.length > 0;
          this.persist();
          this.stripTriggers();
        }
      }
    } catch (error) {
      if (this.generation(modelId) !== generation) return;
      this.inventories.set(modelId, []);
      this.errors.set(modelId, reasonText(error));
    }
    this.deps.redrawChooser(modelId);
  }

  /**
   * The first problem among the selected models' choices, in selection order, that must stop
   * queueing; "" when there is none.
   */
  queueCheck(selectedModels: Iterable<string>): string {
    for (const id of selectedModels) {
      if (!this.choice(id)) continue;
      const name = displayNameById(this.deps.models(), id);
      if (this.errors.has(id)) return `The selected LoRA for ${name} could not be verified. Retry its LoRA list before queueing.`;
      if (!this.inventories.has(id)) return `Verifying the selected LoRA for ${name}…`;
      if (!this.chosenRecord(id)) return `The selected LoRA for ${name} is no longer installed. Choose another LoRA or No LoRA.`;
    }
    return "";
  }

  /** What the batch builder sends for the model: its one chosen LoRA, or nothing. */
  requestEntry(modelId: string): RequestEntry[] {
    const choice = this.choice(modelId);
    const record = this.chosenRecord(modelId);
    if (!choice || !record) return [];
    const scale = scaleOf(record);
    return [
      {
        installationId: choice.installationId,
        loraId: choice.loraId,
        scale: scale.default,
        minimumScale: scale.minimum,
        maximumScale: scale.maximum,
        triggers: triggersOf(record),
        useTrigger: choice.useTrigger === true,
      },
    ];
  }

  /**
   * Removes from the prompt box the triggers of the given records and of every selected model's
   * current choice. An invalid trigger list stops it with an error toast.
   */
  stripTriggers(extra: readonly LoraRecord[] = []): void {
    const records: unknown[] = extra.map((record) => record.triggers ?? []);
    for (const id of this.deps.selection) {
      const choice = this.choice(id);
      if (choice) records.push(this.chosenRecord(id)?.triggers ?? choice.triggers);
    }
    let prompt = this.deps.readPrompt();
    try {
      for (const triggers of records) prompt = removeTriggers(prompt, triggers);
    } catch (error) {
      this.deps.toast(TRIGGER_UPDATE_FAILED + reasonText(error), true);
      return;
    }
    this.deps.writePrompt(prompt);
  }

  /** Chooses a record for the model (selecting the model too), or no LoRA. */
  choose(modelId: string, record: LoraRecord | null): void {
    const previous = this.chosenRecord(modelId);
    if (record) {
      const triggers = triggersOf(record);
      this.deps.choices.set(modelId, {
        installationId: installationOf(record),
        loraId: typeof record.loraId === "string" ? record.loraId : "",
        useTrigger: record.useTriggerByDefault !== false && triggers.length > 0,
        triggers,
      });
      this.deps.selection.add(modelId);
      this.deps.persistSelection();
    } else {
      this.deps.choices.delete(modelId);
    }
    this.persist();
    this.stripTriggers(previous ? [previous] : []);
    this.deps.redrawChooser(modelId);
    this.deps.selectionChanged(modelId);
    this.deps.updateBatchSummary();
  }

  /** The trigger switch of the chosen row. */
  setUseTrigger(modelId: string, record: LoraRecord, use: boolean): void {
    const choice = this.choice(modelId);
    if (!choice || choice.installationId !== installationOf(record)) return;
    choice.useTrigger = use;
    choice.triggers = triggersOf(record);
    this.persist();
    this.stripTriggers();
    this.deps.redrawChooser(modelId);
    this.deps.updateBatchSummary();
  }

  /** A model left the batch: its choice goes, and so do its trigger words. */
  dropChoice(modelId: string): void {
    const choice = this.choice(modelId);
    if (!choice) return;
    const record = this.chosenRecord(modelId) ?? { triggers: choice.triggers };
    this.deps.choices.delete(modelId);
    this.persist();
    this.stripTriggers([record]);
  }

  /**
   * An installation went away: every model's choice that names it goes, and the trigger words of
   * those choices (else the given ones) leave the prompt.
   */
  dropInstallation(installationId: string, triggers: readonly string[]): void {
    const records: LoraRecord[] = [];
    for (const [id, choice] of [...this.deps.choices]) {
      if (choice.installationId !== installationId) continue;
      const record = this.chosenRecord(id);
      records.push(record ?? { triggers: choice.triggers.length > 0 ? choice.triggers : [...triggers] });
      this.deps.choices.delete(id);
    }
    if (records.length === 0) return;
    this.persist();
    this.stripTriggers(records);
  }

  /** Every choice goes (Unselect All). */
  dropAll(): void {
    const records = [...this.deps.choices.entries()].map(([id, choice]) => this.chosenRecord(id) ?? { triggers: choice.triggers });
    this.deps.choices.clear();
    this.persist();
    this.stripTriggers(records);
  }

  private persist(): void {
    writeLoraChoices(this.deps.choices);
  }
}

/** Writes the Create prompt box back and keeps it as the draft. */
export function writePromptBox(box: HTMLTextAreaElement | null, prompt: string, meter: () => void): void {
  if (box) box.value = prompt;
  writeText(STORAGE_KEYS.promptDraft, prompt);
  meter();
}
