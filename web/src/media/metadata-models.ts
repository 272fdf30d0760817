// What the image details show, as plain values: the Create viewer's panel, the Archive viewer's
// panel and a Compare card, each made from the `get_image_metadata` answer. No element is made
// here; the views draw these models. The answer is read as its record declares; the generation
// record inside it comes from the image file and is read defensively.
import type { MediaMetadata } from "../generated/commands";
import { compareText } from "../models/families";
import { text } from "../models/definition";
import { adaptationFacts } from "./adaptation-facts";
import type { ImageFacts } from "./image-cache";
import {
  factList,
  firstText,
  loraText,
  metadataDate,
  recordOf,
  secondsText,
  valueText,
  type AliasOf,
  type Fact,
  type Fields,
  type ModelIdentity,
} from "./metadata-text";

export const NO_RECORD_NOTE =
  "No embedded AI Qor Studio generation record was found. This file may have been created directly by a model or optimization script.";
export const OLDER_IMAGE_NOTE = "This older image has no embedded generation record. File details remain available.";

/** The embedded generation record, or null for a file without one. */
export function generationOf(payload: MediaMetadata): Fields | null {
  return payload.generation ?? null;
}

/** The names of the fields the record lacks. */
export function missingFieldsOf(payload: MediaMetadata): string[] {
  return payload.missingFields.filter((field) => field !== "");
}

function negativePromptOf(record: Fields): string {
  return text(record.negativePrompt) || text(recordOf(record.settings).negativePrompt);
}

/** The settings not in `skip`, by name in code order, as facts. */
function settingFacts(settings: Fields, skip: ReadonlySet<string>): Fact[] {
  const names = Object.keys(settings)
    .filter((name) => !skip.has(name))
    .sort(compareText);
  return factList(names.map((name) => [name, valueText(settings[name])] as const));
}

export interface CreatePanelContext {
  /** The image's name; "" for none. */
  name: string;
  label: string;
  itemStamp?: unknown;
  identity: ModelIdentity;
  alias: AliasOf;
}

export interface CreatePanelModel {
  embedded: boolean;
  summary: string;
  facts: Fact[];
  note: string;
  missingFields: string[];
  prompt: string;
  negativePrompt: string;
  settings: Fact[];
  adaptation: Fact[];
}

const CREATE_SKIPPED = new Set(["seed", "negativePrompt", "lora", "loras"]);

export function createPanelModel(payload: MediaMetadata, context: CreatePanelContext): CreatePanelModel {
  const record = generationOf(payload);
  const file = context.name || context.label || "Saved image";
  if (!record) {
    return {
      embedded: false,
      summary: "File Only · Settings Cannot Be Reused",
      facts: factList([["File", file], ["Created", metadataDate(undefined, context.itemStamp)]]),
      note: NO_RECORD_NOTE,
      missingFields: [],
      prompt: "",
      negativePrompt: "",
      settings: [],
      adaptation: [],
    };
  }
  const settings = recordOf(record.settings);
  const created = metadataDate(record.generatedAt, context.itemStamp);
  const time = secondsText(record.generationSeconds);
  const seed = firstText(record.seed, settings.seed);
  const model = context.identity.model;
  return {
    embedded: true,
    summary: [model, seed ? `Seed ${seed}` : "", created, time].filter(Boolean).join(" · "),
    facts: [
      ...context.identity.facts,
      ...factList([["Created", created], ["Time to Create", time], ["Engine", valueText(record.engine)], ["File", file]]),
    ],
    note: "",
    missingFields: missingFieldsOf(payload),
    prompt: text(record.prompt),
    negativePrompt: negativePromptOf(record),
    settings: [...factList([["Seed", seed], ["LoRA", loraText(record, context.alias)]]), ...settingFacts(settings, CREATE_SKIPPED)],
    adaptation: adaptationFacts(record),
  };
}

export interface ViewerEntryContext {
  name: string;
  stamp?: unknown;
  identity: ModelIdentity;
  /** The loaded image's width, height and bytes, when known. */
  imageFacts?: ImageFacts;
  previewState: string;
  alias: AliasOf;
  formatBytes(bytes: number): string;
}

export interface ArchiveViewerModel {
  embedded: boolean;
  facts: Fact[];
  prompt: string;
  adaptation: Fact[];
  negativePrompt: string;
  additional: Fact[];
  raw: string;
  note: string;
}

const SHOWN_SETTINGS = new Set([
  "negativePrompt",
  "seed",
  "steps",
  "cfg",
  "guidanceScale",
  "guidance_scale",
  "performance",
  "sampler",
  "samplerName",
  "scheduler",
  "lora",
  "loras",
]);

/** "<index, else 1> of <count>" when a count is recorded. */
function positionText(value: unknown): string {
  const position = recordOf(value);
  const count = valueText(position.count);
  return count ? `${valueText(position.index) || "1"} of ${count}` : "";
}

export function archiveViewerModel(payload: MediaMetadata, context: ViewerEntryContext): ArchiveViewerModel {
  const found = generationOf(payload);
  const record = found ?? {};
  const settings = recordOf(record.settings);
  const { identity, imageFacts } = context;
  const resolution = imageFacts && imageFacts.width > 0 && imageFacts.height > 0 ? `${imageFacts.width} × ${imageFacts.height}` : "";
  return {
    embedded: found !== null,
    facts: factList([
      ["Model", found ? identity.model : ""],
      ["Original Model", found && identity.original !== identity.model ? identity.original : ""],
      ["Model ID", valueText(record.modelId)],
      ["Seed", firstText(record.seed, settings.seed)],
      ["Steps", firstText(settings.steps, record.steps)],
      ["Guidance", firstText(settings.cfg, settings.guidanceScale, settings.guidance_scale, record.guidanceScale, record.guidance_scale)],
      ["Performance", firstText(settings.performance, record.performance)],
      ["Sampler", firstText(settings.sampler, settings.samplerName, record.sampler)],
      ["Scheduler", firstText(settings.scheduler, record.scheduler)],
      ["LoRA", loraText(record, context.alias)],
      ["Engine", valueText(record.engine)],
      ["Resolution", resolution],
      ["Created", metadataDate(record.generatedAt, context.stamp)],
      ["Generation Time", secondsText(record.generationSeconds)],
      ["Sequence", positionText(record.sequence)],
      ["Model Batch", positionText(record.modelQueue)],
      ["File Size", imageFacts ? context.formatBytes(imageFacts.bytes) : ""],
      ["Preview State", context.previewState],
      ["File", context.name],
    ]),
    prompt: text(record.prompt),
    adaptation: adaptationFacts(record),
    negativePrompt: negativePromptOf(record),
    additional: settingFacts(settings, SHOWN_SETTINGS),
    raw: payload.parameters ?? "",
    note: found ? "" : OLDER_IMAGE_NOTE,
  };
}

export interface CompareDetails {
  embedded: boolean;
  facts: Fact[];
  prompt: string;
  negativePrompt: string;
  settings: Fact[];
  missingFields: string[];
}

const COMPARE_SKIPPED = new Set(["seed", "negativePrompt"]);

/** A Compare card's details: who made it, when, how long it took, and every other setting. */
export function compareDetails(payload: MediaMetadata, identity: ModelIdentity): CompareDetails {
  const found = generationOf(payload);
  const record = found ?? {};
  const settings = recordOf(record.settings);
  return {
    embedded: found !== null,
    facts: found
      ? [
          ...identity.facts,
          ...factList([
            ["Seed", firstText(record.seed, settings.seed)],
            ["Created", metadataDate(record.generatedAt)],
            ["Time to Create", secondsText(record.generationSeconds)],
          ]),
        ]
      : [],
    prompt: text(record.prompt),
    negativePrompt: negativePromptOf(record),
    settings: settingFacts(settings, COMPARE_SKIPPED),
    missingFields: found ? missingFieldsOf(payload) : [],
  };
}
