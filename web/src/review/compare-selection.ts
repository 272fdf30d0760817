// The images chosen for Compare: an ordered map from name to a copy of the image record, at most
// four. It lives for the page; renames and deletions elsewhere keep it in step.
import { text } from "../models/definition";
import type { MediaMetadata } from "../generated/commands";
import { findImage, runImages, runsOf, type Item, type Runs } from "../media/runs";

export const COMPARE_LIMIT = 4;

export type ToggleOutcome = "added" | "removed" | "full";

export class CompareSelection {
  private readonly chosen = new Map<string, Item>();

  get size(): number {
    return this.chosen.size;
  }

  has(name: string): boolean {
    return this.chosen.has(name);
  }

  entries(): { name: string; image: Item }[] {
    return [...this.chosen].map(([name, image]) => ({ name, image }));
  }

  /** Removing always works; a fifth image is refused. */
  toggle(image: Item): ToggleOutcome {
    const name = text(image.name);
    if (this.chosen.delete(name)) return "removed";
    if (this.chosen.size >= COMPARE_LIMIT) return "full";
    this.chosen.set(name, { ...image });
    return "added";
  }

  remove(name: string): boolean {
    return this.chosen.delete(name);
  }

  clear(): void {
    this.chosen.clear();
  }

  /** Replaces the selection (the first four images). */
  replace(images: readonly Item[]): void {
    this.chosen.clear();
    for (const image of images.slice(0, COMPARE_LIMIT)) this.chosen.set(text(image.name), { ...image });
  }

  /** The image took a new name: it keeps its place. */
  rename(from: string, to: string): void {
    if (!this.chosen.has(from) || from === to) return;
    const entries = [...this.chosen].map(([name, image]): [string, Item] => (name === from ? [to, { ...image, name: to }] : [name, image]));
    this.chosen.clear();
    for (const [name, image] of entries) this.chosen.set(name, image);
  }

  /** A new runs document: the records it still lists are taken afresh. */
  update(runs: Runs): void {
    for (const name of [...this.chosen.keys()]) {
      const found = findImage(runs, name);
      if (found) this.chosen.set(name, { ...found });
    }
  }
}

/**
 * The first run, in the runs document's order, with at least two saved images whose metadata
 * says `complete`: up to four of them. A failed metadata read counts as incomplete.
 */
export async function completeRunImages(runs: Runs, metadata: (name: string) => Promise<MediaMetadata>): Promise<Item[] | null> {
  for (const run of runsOf(runs)) {
    const images = runImages(run);
    if (images.length < 2) continue;
    const complete = await Promise.all(
      images.map((image) =>
        metadata(image.name).then(
          (payload) => payload.complete,
          () => false,
        ),
      ),
    );
    const kept = images.filter((_, at) => complete[at]).slice(0, COMPARE_LIMIT);
    if (kept.length >= 2) return kept;
  }
  return null;
}
