// How an installed LoRA is named, and the LoRA filter the Archive offers over saved images.
import { isRecord, text } from "./definition";

const PACKAGE_SUFFIX = /\.qorlora$/i;

/** The shown name of an installed-LoRA record. */
export function loraLabel(record: unknown): string {
  const r = isRecord(record) ? record : {};
  for (const value of [r.displayName, r.friendlyName, r.name]) {
    const trimmed = text(value).trim();
    if (trimmed && !PACKAGE_SUFFIX.test(trimmed)) return trimmed;
  }
  const source = text(r.loraId) || text(r.packageFileName);
  const built = source
    .replace(/^.*[\\/]/, "")
    .replace(PACKAGE_SUFFIX, "")
    .replace(/[_-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .split(" ")
    .filter(Boolean)
    .map((word) => word[0]!.toUpperCase() + word.slice(1))
    .map((word) => (word === "Lora" ? "LoRA" : word))
    .join(" ");
  return built || "Installed LoRA";
}

export interface FilterOption {
  value: string;
  label: string;
}

export const ALL_LORAS: FilterOption = { value: "all", label: "All LoRAs" };
export const NO_LORA: FilterOption = { value: "none", label: "No LoRA" };

function lorasOf(item: unknown): Readonly<Record<string, unknown>>[] {
  const loras = isRecord(item) ? item.loras : undefined;
  return Array.isArray(loras) ? loras.filter(isRecord) : [];
}

function optionKey(lora: Readonly<Record<string, unknown>>): string | null {
  const installation = text(lora.installationId);
  if (installation) return `installation:${installation}`;
  const loraId = text(lora.loraId);
  return loraId ? `legacy:${loraId}` : null;
}

/** "All LoRAs", "No LoRA" when some item has none, then one option per LoRA by label. */
export function loraFilterOptions(items: readonly unknown[], aliases: Readonly<Record<string, string>>): FilterOption[] {
  const options = new Map<string, string>();
  let withoutLora = false;
  for (const item of items) {
    const loras = lorasOf(item);
    if (loras.length === 0) withoutLora = true;
    for (const lora of loras) {
      const key = optionKey(lora);
      if (!key || options.has(key)) continue;
      const alias = text(aliases[text(lora.installationId)]).trim();
      options.set(key, alias || loraLabel(lora));
    }
  }
  const sorted = [...options].sort(([keyA, a], [keyB, b]) => a.localeCompare(b) || (keyA < keyB ? -1 : keyA > keyB ? 1 : 0));
  const counts = new Map<string, number>();
  for (const [, label] of sorted) counts.set(label, (counts.get(label) ?? 0) + 1);
  const seen = new Map<string, number>();
  const numbered = sorted.map(([value, label]) => {
    if (counts.get(label)! < 2) return { value, label };
    const n = (seen.get(label) ?? 0) + 1;
    seen.set(label, n);
    return { value, label: `${label} (${n})` };
  });
  return [ALL_LORAS, ...(withoutLora ? [NO_LORA] : []), ...numbered];
}

export function loraFilter<T>(items: readonly T[], value: string): T[] {
  if (value === ALL_LORAS.value) return [...items];
  if (value === NO_LORA.value) return items.filter((item) => lorasOf(item).length === 0);
  if (value.startsWith("installation:")) {
    const id = value.slice("installation:".length);
    return items.filter((item) => lorasOf(item).some((lora) => text(lora.installationId) === id));
  }
  const loraId = value.replace(/^legacy:/, "");
  return items.filter((item) => lorasOf(item).some((lora) => !text(lora.installationId) && text(lora.loraId) === loraId));
}
