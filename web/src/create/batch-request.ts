// The one generation request the Create composer sends: built from the prompt, the selected
// models in order, their settings, seeds and LoRA choices, the input image and, when the Prompt
// Assistant adapted the prompt per model, those prompts with their provenance. Every refusal is
// thrown as an Error with the sentence the user sees.
import type { GenerationRequest } from "../generated/commands";
import { text, type ModelDefinition } from "../models/definition";
import { composeLoraPrompt, type LoraSelection } from "../models/lora-prompt";
import { removeTriggers } from "../models/triggers";
import type { RequestEntry } from "./lora-choice";
import { IMAGE_TO_IMAGE, MAX_SEED, workflowOf, type SeedState, type Settings } from "./model-settings";

export const IMAGE_STRATEGIES: readonly string[] = ["random", "increment", "same"];
export const RUN_STRATEGIES: readonly string[] = ["random-every-model", "shared-per-run", "increment", "restart-base"];

export const BUILD_MESSAGES = Object.freeze({
  noModel: "Select at least one installed model.",
  noPrompt: "Describe what you want to create.",
  strayAdaptation: "An adapted prompt belongs to a model that is no longer selected.",
  noAdaptedPrompt: "Prompt provenance has no matching adapted prompt.",
  runStrategy: "Choose a valid seed strategy between runs.",
  imageStrategy: "Choose a valid seed strategy between images.",
  imageToImage: "Image-to-image runs one supported model at a time.",
  noInputImage: "Choose an input image for image-to-image.",
});

export const emptyAdaptedPrompt = (modelId: string) => `The adapted prompt for ${modelId} is empty.`;
export const modelImageStrategy = (modelId: string) => `Choose a valid seed strategy between images for ${modelId}.`;
export const modelRunStrategy = (modelId: string) => `Choose a valid seed strategy between runs for ${modelId}.`;

/** One per-model prompt the Prompt Assistant proposed and the user applied, with its provenance. */
export type Proposal = Readonly<Record<string, unknown>> & { modelId: string };

export interface AdoptionRecord {
  originalPrompt: string;
  proposals: readonly Proposal[];
  /** The prompt text as it was applied. */
  visiblePrompt: string;
  /** The selected models, their LoRA choices and settings as JSON text when it was applied. */
  context: string;
}

export interface SelectedModel {
  id: string;
  definition: ModelDefinition;
}

export interface BatchInputs {
  selected: readonly SelectedModel[];
  prompt: string;
  settingsOf(modelId: string): Settings;
  seedOf(modelId: string): SeedState;
  /** The seed drawn for this click, for a model whose seed is random. */
  clickSeed(modelId: string): number | undefined;
  loras(modelId: string): readonly RequestEntry[];
  inputImageToken: string;
  /** The Images / Model and Runs fields as typed. */
  imagesPerModel: string;
  runs: string;
  livePreviews: boolean;
  adoption: AdoptionRecord | null;
}

function fail(message: string): never {
  throw new Error(message);
}

const numeric = (raw: string) => (raw.trim() === "" ? NaN : Number(raw));

/** Images per model: rounded, 1..12; anything that is not a number gives 1. */
export function imagesPerModel(raw: string): number {
  const value = Math.round(numeric(raw));
  return Number.isNaN(value) ? 1 : Math.min(12, Math.max(1, value));
}

/** Runs: rounded, 1..20; anything that is not a number, and 0, gives 1. */
export function runCount(raw: string): number {
  const value = Math.round(numeric(raw));
  return Number.isNaN(value) ? 1 : Math.min(20, Math.max(1, value));
}

/** A random seed means a new seed for every image and run, whatever the model's settings say. */
export function strategiesOf(settings: Settings, seed: SeedState): { image: string; run: string } {
  if (seed.random) return { image: "random", run: "random-every-model" };
  return { image: text(settings.imageSeedStrategy), run: text(settings.rerunSeedStrategy) };
}

function seedValue(value: unknown): number {
  const number = typeof value === "number" ? Math.round(value) : NaN;
  return Number.isNaN(number) ? 0 : Math.min(MAX_SEED, Math.max(0, number));
}

/** Adopted prompts by model, and every proposal (the provenance) by model. */
function adoptionMaps(record: AdoptionRecord | null) {
  const prompts = new Map<string, string>();
  const provenance = new Map<string, Proposal>();
  for (const proposal of record?.proposals ?? []) {
    provenance.set(proposal.modelId, proposal);
    if (typeof proposal.prompt === "string") prompts.set(proposal.modelId, proposal.prompt);
  }
  return { prompts, provenance };
}

function promptAdaptation(modelId: string, proposal: Proposal, reviewed: string, record: AdoptionRecord): Record<string, unknown> {
  const adaptation: Record<string, unknown> = {
    schemaVersion: 1,
    modelId,
    originalPrompt: typeof proposal.originalPrompt === "string" ? proposal.originalPrompt : record.originalPrompt,
    direction: text(proposal.direction),
    manifestSha256: proposal.manifestSha256,
    profileId: proposal.profileId,
    profileVersion: proposal.profileVersion,
    selectionBinding: proposal.selectionBinding,
    assistantModelId: proposal.assistantModelId,
    reviewedPrompt: reviewed,
    reviewedValidation: proposal.validation ?? null,
    requirements: Array.isArray(proposal.requirements) ? proposal.requirements : [],
    allowCreative: proposal.allowCreative === true,
  };
  if (proposal.styleReference !== undefined && proposal.styleReference !== null) adaptation.styleReference = proposal.styleReference;
  return adaptation;
}

const selectionsOf = (entries: readonly RequestEntry[]) => entries as readonly LoraSelection[];

export function buildRequest(inputs: BatchInputs): GenerationRequest {
  const { selected, adoption } = inputs;
  if (selected.length === 0) fail(BUILD_MESSAGES.noModel);
  const trimmed = inputs.prompt.trim();
  if (!trimmed) fail(BUILD_MESSAGES.noPrompt);

  const ids = new Set(selected.map((model) => model.id));
  const { prompts: adopted, provenance } = adoptionMaps(adoption);
  if ([...adopted.keys()].some((id) => !ids.has(id))) fail(BUILD_MESSAGES.strayAdaptation);
  if ([...provenance.keys()].some((id) => !adopted.has(id))) fail(BUILD_MESSAGES.noAdaptedPrompt);

  const first = selected[0]!;
  const firstSettings = inputs.settingsOf(first.id);
  const batch = strategiesOf(firstSettings, inputs.seedOf(first.id));
  const batchImage = batch.image || "random";
  const batchRun = batch.run || "random-every-model";
  if (!RUN_STRATEGIES.includes(batchRun)) fail(BUILD_MESSAGES.runStrategy);
  if (!IMAGE_STRATEGIES.includes(batchImage)) fail(BUILD_MESSAGES.imageStrategy);

  for (const model of selected) composeLoraPrompt(model.definition, selectionsOf(inputs.loras(model.id)), trimmed);

  let shared = trimmed;
  for (const model of selected) for (const lora of inputs.loras(model.id)) shared = removeTriggers(shared, lora.triggers);

  const batchNegative = text(firstSettings.negativePrompt).trim();
  const batchOutput = text(firstSettings.outputName).trim();
  const modelQueue = selected.map((model) => {
    const { id, definition } = model;
    const modelPrompt = adopted.has(id) ? adopted.get(id)!.trim() : shared;
    if (!modelPrompt) fail(emptyAdaptedPrompt(id));
    const settings = inputs.settingsOf(id);
    const seed = inputs.seedOf(id);
    const own = strategiesOf(settings, seed);
    const image = own.image || batchImage;
    const run = own.run || batchRun;
    if (!IMAGE_STRATEGIES.includes(image)) fail(modelImageStrategy(id));
    if (!RUN_STRATEGIES.includes(run)) fail(modelRunStrategy(id));

    const fields = definition.fields;
    const entry: Record<string, unknown> = {};
    for (const [name, field] of Object.entries(fields)) {
      if (name === "seed" || !("default" in field)) continue;
      entry[name] = Object.hasOwn(settings, name) ? settings[name] : field.default;
    }
    if (fields.seed) entry.seed = seedValue(seed.random ? inputs.clickSeed(id) : seed.seed);
    const negative = text(settings.negativePrompt).trim();
    entry.negativePrompt = negative || (fields.negativePrompt && "default" in fields.negativePrompt ? text(fields.negativePrompt.default).trim() : batchNegative);
    entry.outputName = text(settings.outputName).trim() || batchOutput;
    entry.imageSeedStrategy = image;
    entry.rerunSeedStrategy = run;
    const proposal = provenance.get(id);
    if (proposal && adoption) entry.promptAdaptation = promptAdaptation(id, proposal, modelPrompt, adoption);
    const loras = inputs.loras(id);
    if (adopted.has(id) || loras.length > 0) {
      const composed = composeLoraPrompt(definition, selectionsOf(loras), modelPrompt);
      entry.prompt = composed.prompt;
      entry.authoredPrompt = modelPrompt;
      entry.loras = composed.loras;
    }
    return { model: id, settings: entry, workflow: workflowOf(settings, definition) };
  });

  const imageToImage = modelQueue.filter((entry) => entry.workflow === IMAGE_TO_IMAGE);
  if (imageToImage.length > 0) {
    if (selected.length !== 1 || imageToImage[0]!.model !== first.id || !first.definition.supportsInputImage) fail(BUILD_MESSAGES.imageToImage);
    if (!inputs.inputImageToken.trim()) fail(BUILD_MESSAGES.noInputImage);
  }

  return {
    model: first.id,
    prompt: shared,
    authoredPrompt: shared,
    ...(adoption ? { sharedSceneBrief: adoption.originalPrompt || trimmed } : {}),
    negativePrompt: batchNegative,
    imageCount: imagesPerModel(inputs.imagesPerModel),
    pictureBookMode: false,
    outputName: batchOutput,
    inputImageToken: imageToImage.length > 0 ? inputs.inputImageToken.trim() : "",
    loras: [],
    runSeed: -1,
    continueOnFailure: true,
    runCount: runCount(inputs.runs),
    rerunSeedStrategy: batchRun,
    imageSeedStrategy: batchImage,
    livePreviews: inputs.livePreviews,
    modelQueue: modelQueue.map(({ model, settings }) => ({ model, settings })),
  };
}

/** The adoption context: what the per-model prompts were adapted for. */
export function adoptionContext(
  selected: readonly SelectedModel[],
  loraChoice: (modelId: string) => unknown,
  settingsOf: (modelId: string) => Settings,
): string {
  return JSON.stringify(
    selected.map(({ id, definition }) => ({ id, definition, lora: loraChoice(id) ?? null, settings: settingsOf(id) })),
  );
}

