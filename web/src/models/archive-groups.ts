// The Archive's "By Model" folders grouped by model family, in the family order.
import { compareText, CATEGORY_ORDER, FAMILY_TABLE } from "./families";
import { isRecord, text } from "./definition";

export interface FolderGroup<T> {
  key: string;
  label: string;
  folders: T[];
}

const RANKED: readonly string[] = [...FAMILY_TABLE.map((family) => family.key), ...CATEGORY_ORDER];

const SEARCHED = ["modelDisplayName", "modelName", "model", "categoryLabel", "category", "familyLabel", "familyKey", "folder"];

export function archiveFamilyGroups<T>(folders: readonly T[], query = ""): FolderGroup<T>[] {
  const needle = query.trim().toLowerCase();
  const fields = (folder: T): Readonly<Record<string, unknown>> => (isRecord(folder) ? folder : {});
  const kept = needle
    ? folders.filter((folder) => SEARCHED.some((name) => text(fields(folder)[name]).toLowerCase().includes(needle)))
    : [...folders];
  const groups = new Map<string, FolderGroup<T>>();
  for (const folder of kept) {
    const f = fields(folder);
    const key = text(f.familyKey) || text(f.category) || "other";
    let group = groups.get(key);
    if (!group) {
      group = { key, label: text(f.familyLabel) || text(f.categoryLabel) || key, folders: [] };
      groups.set(key, group);
    }
    group.folders.push(folder);
  }
  const rank = (key: string) => {
    const at = RANKED.indexOf(key);
    return at < 0 ? RANKED.length : at;
  };
  return [...groups.values()].sort((a, b) => rank(a.key) - rank(b.key) || a.label.localeCompare(b.label) || compareText(a.key, b.key));
}

/** Expanded whenever a search is active; otherwise when the set names the value. */
export function isExpanded(value: string, query: string, expanded: ReadonlySet<string> | readonly string[]): boolean {
  if (query.trim()) return true;
  return expanded instanceof Set ? expanded.has(value) : (expanded as readonly string[]).includes(value);
}
