// A LoRA package review as the "Verified LoRA Package" card shows it, the Install rule and the
// install question. Pure: the card is drawn by installer.ts. Everything here is package data,
// shown as text only; the licence address becomes a link only when it is a plain https address.
import type { LoraPackageReview, LoraScale } from "../generated/commands";
import { definitionOf, type ModelList } from "../models/definition";
import { loraLabel } from "../models/lora-label";
import { rankOf } from "../create/lora-records";
import { packageFacts, type PackageFacts } from "../model-manager/install/review";

export type LoraReview = LoraPackageReview;

export const NO_COMPATIBLE_MODEL = "No compatible model installed yet — the LoRA will remain available until one is installed";
export const DORMANT_LINE = "This LoRA can be installed now and will appear automatically when a compatible model is installed.";
export const UNSUPPORTED_LINE = "This LoRA does not expose a supported model interface.";

export interface CompatibilityLine {
  text: string;
  style: "information" | "incompatible";
}

export interface LoraReviewView extends PackageFacts {
  name: string;
  summary: string;
  models: string;
  /** Hidden (null) for a compatible LoRA whose model is installed. */
  compatibility: CompatibilityLine | null;
}

/** The compatible models a review or an install result names. */
export function compatibleModelIds(answer: { readonly compatibleModelIds: readonly string[] }): string[] {
  return answer.compatibleModelIds.filter((id) => id !== "");
}

/** The names of the review's compatible models (a model's `name`, else its id), joined by " + ". */
export function compatibleNames(review: LoraReview, models: ModelList): string {
  return compatibleModelIds(review)
    .map((id) => definitionOf(models, id).name || id)
    .join(" + ");
}

function strength(scale: LoraScale): string {
  return scale.default.toFixed(1);
}

export function loraReviewView(review: LoraReview, models: ModelList): LoraReviewView {
  const { manifest } = review;
  const version = manifest.loraVersion;
  const summary = `${version ? `Version ${version} · ` : ""}${manifest.releaseChannel || "unknown"} · Rank ${rankOf(manifest)} · Strength ${strength(manifest.scale)}`;
  let compatibility: CompatibilityLine | null = null;
  if (!review.compatible) compatibility = { text: review.incompatibleReason || UNSUPPORTED_LINE, style: "incompatible" };
  else if (review.dormant) compatibility = { text: DORMANT_LINE, style: "information" };
  return {
    name: loraLabel({ displayName: manifest.displayName, loraId: manifest.loraId, packageFileName: review.packageFileName }),
    summary,
    models: compatibleNames(review, models) || NO_COMPATIBLE_MODEL,
    ...packageFacts(manifest),
    compatibility,
  };
}

export interface LoraInstallGate {
  review: LoraReview | null;
  publisherConfirmed: boolean;
  licenseConfirmed: boolean;
  installing: boolean;
}

/** A compatible review with both boxes ticked, while no LoRA install of this screen runs. */
export function loraInstallEnabled(gate: LoraInstallGate): boolean {
  return gate.review !== null && gate.review.compatible && gate.publisherConfirmed && gate.licenseConfirmed && !gate.installing;
}

export function loraInstallQuestion(review: LoraReview, models: ModelList): string {
  const { manifest } = review;
  const what = `${manifest.displayName} ${manifest.loraVersion}`;
  const names = compatibleNames(review, models);
  return names ? `Install ${what} for ${names}?` : `Install ${what} now and make it available when a compatible model is installed?`;
}
