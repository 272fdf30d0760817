// Installed-LoRA records as the native inventory gives them, read defensively.
import { isRecord, text } from "../models/definition";
import { loraLabel } from "../models/lora-label";

export type LoraRecord = Readonly<Record<string, unknown>>;

export function asRecords(value: unknown): LoraRecord[] {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

export const installationOf = (record: LoraRecord): string => text(record.installationId);

export function triggersOf(record: LoraRecord): string[] {
  return Array.isArray(record.triggers) ? record.triggers.filter((trigger): trigger is string => typeof trigger === "string") : [];
}

export function scaleOf(record: LoraRecord): { default?: number; minimum?: number; maximum?: number } {
  const scale = isRecord(record.scale) ? record.scale : {};
  const number = (value: unknown) => (typeof value === "number" ? value : undefined);
  return { default: number(scale.default), minimum: number(scale.minimum), maximum: number(scale.maximum) };
}

/** The alias the user gave the installation, else the LoRA's own label. */
export function shownName(record: LoraRecord, alias: (installationId: string) => string): string {
  return alias(installationOf(record)).trim() || loraLabel(record);
}

export const versionOf = (record: LoraRecord): string => text(record.version) || "Unversioned";
export const rankOf = (record: LoraRecord): string => {
  const rank = record.rankClass;
  return typeof rank === "number" || (typeof rank === "string" && rank) ? String(rank) : "—";
};
