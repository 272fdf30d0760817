// Per-model generation settings and seed policy, kept for the page's lifetime and read by the
// batch builder for every queued image of that model. The Advanced dialog edits them.
import { text, type ModelDefinition } from "../models/definition";

export type Settings = Record<string, unknown>;

export interface SeedState {
  random: boolean;
  seed: number;
}

export const MAX_SEED = 2_147_483_647;

/** A cryptographically random seed in 0..2,147,483,647. */
export function drawSeed(random: Pick<Crypto, "getRandomValues"> = crypto): number {
  return random.getRandomValues(new Uint32Array(1))[0]! % (MAX_SEED + 1);
}

/** Fills what is missing: schema defaults (never the seed), then the texts and seed strategies. */
export function completeSettings(settings: Settings, definition: ModelDefinition): Settings {
  for (const [name, field] of Object.entries(definition.fields)) {
    if (name === "seed" || !("default" in field) || name in settings) continue;
    settings[name] = field.default;
  }
  settings.outputName ??= "";
  settings.negativePrompt ??= "";
  settings.imageSeedStrategy ??= "increment";
  settings.rerunSeedStrategy ??= "random-every-model";
  return settings;
}

export class ModelSettingsStore {
  private readonly settings = new Map<string, Settings>();
  private readonly seeds = new Map<string, SeedState>();

  constructor(private readonly draw: () => number = () => drawSeed()) {}

  /** The model's settings, completed from its definition on every use. */
  settingsOf(modelId: string, definition: ModelDefinition): Settings {
    let settings = this.settings.get(modelId);
    if (!settings) {
      settings = {};
      this.settings.set(modelId, settings);
    }
    return completeSettings(settings, definition);
  }

  /** The model's seed state, random with a fresh seed on first use. */
  seedOf(modelId: string): SeedState {
    let state = this.seeds.get(modelId);
    if (!state) {
      state = { random: true, seed: this.draw() };
      this.seeds.set(modelId, state);
    }
    return state;
  }

  newSeed(modelId: string): number {
    const state = this.seedOf(modelId);
    state.seed = this.draw();
    return state.seed;
  }

  /** Makes the seed random again, with a new seed. */
  randomizeSeed(modelId: string): void {
    this.seeds.set(modelId, { random: true, seed: this.draw() });
  }

  /** Clear Private Data: no model keeps a negative prompt. */
  clearNegativePrompts(): void {
    for (const settings of this.settings.values()) settings.negativePrompt = "";
  }

  /** Drops the settings and makes the seed random again, with a new seed. */
  reset(modelId: string): void {
    this.settings.delete(modelId);
    this.randomizeSeed(modelId);
  }
}

/** The base seed as typed: rounded, 0 when not a number, inside 0..2,147,483,647. */
export function seedFromInput(raw: string): number {
  const value = raw.trim() === "" ? NaN : Math.round(Number(raw));
  if (!Number.isFinite(value)) return Number.isNaN(value) ? 0 : value > 0 ? MAX_SEED : 0;
  return Math.min(MAX_SEED, Math.max(0, value));
}

const finiteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/**
 * A number field's value as typed: clamped to the bounds that are finite numbers; an entry that
 * is not a number gives the field's default (0 without one).
 */
export function numberFromInput(raw: string, field: Readonly<Record<string, unknown>>): number {
  const value = raw.trim() === "" ? NaN : Number(raw);
  if (!Number.isFinite(value)) return finiteNumber(field.default) ? field.default : 0;
  let clamped = value;
  if (finiteNumber(field.min)) clamped = Math.max(field.min, clamped);
  if (finiteNumber(field.max)) clamped = Math.min(field.max, clamped);
  return clamped;
}

const SMALL_WORDS = new Set(["a", "an", "and", "as", "at", "by", "for", "from", "in", "of", "on", "or", "per", "the", "to", "with"]);

/** Labels and summaries in title case; acronyms and camel-cased words stay as written. */
export function titleCase(value: unknown): string {
  const words = String(value ?? "").replace(/_/g, " ").split(" ").filter(Boolean);
  return words
    .map((word, index) => {
      if (/^[A-Z0-9.+-]+$/.test(word) || /[a-z][A-Z]/.test(word)) return word;
      const lower = word.toLowerCase();
      if (index > 0 && index < words.length - 1 && SMALL_WORDS.has(lower)) return lower;
      return lower.charAt(0).toUpperCase() + lower.slice(1);
    })
    .join(" ");
}

const present = (value: unknown) => value !== undefined && value !== null && value !== "";

/** The summary line of the Advanced dialog. */
export function settingsSummary(settings: Settings, seed: SeedState, definition: ModelDefinition): string {
  const fields = definition.fields;
  const parts: string[] = [];
  if (seed.random) {
    parts.push("Random Seed On");
  } else {
    parts.push(`Base Seed ${seed.seed}`);
    parts.push(`${titleCase(text(settings.imageSeedStrategy).replace(/-/g, " "))} Between Images`);
    parts.push(`${titleCase(settings.rerunSeedStrategy)} Between Runs`);
  }
  const steps = present(settings.steps) ? settings.steps : fields.steps?.default;
  if (present(steps)) parts.push(`${String(steps)} Steps`);
  const cfg = [settings.cfg, settings.guidance, fields.cfg?.default, fields.guidance?.default].find(present);
  if (present(cfg)) parts.push(`CFG ${String(cfg)}`);
  const performance = present(settings.performance) ? settings.performance : fields.performance?.default;
  if (present(performance)) parts.push(titleCase(performance));
  return parts.join(" · ");
}

export const TEXT_TO_IMAGE = "Text to image";
export const IMAGE_TO_IMAGE = "Image to image";

export function workflowOf(settings: Settings, definition: ModelDefinition): string {
  const field = definition.fields.workflow;
  return text(settings.workflow) || text(field?.default) || TEXT_TO_IMAGE;
}
