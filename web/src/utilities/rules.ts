// The Utilities rules that need no screen: numeric settings and their bounds, the first reason a
// run cannot start, and when a run's painted mask may be released. Pure.
import { text } from "../models/definition";
import type { GalleryImage } from "../generated/commands";
import { imageModel, queueItemsOf, statusOf, type StatusDocument } from "../create/status-doc";

export type Field = Readonly<Record<string, unknown>>;

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const numeric = (raw: string) => (raw.trim() === "" ? NaN : Number(raw));

/** A typed value as a number: not a number gives the default (as a number) or 0; then clamped. */
export function normaliseNumber(raw: string, field: Field): number {
  let value = numeric(raw);
  if (!Number.isFinite(value)) {
    const fallback = Number(field.default);
    value = field.default !== undefined && field.default !== null && field.default !== "" && Number.isFinite(fallback) ? fallback : 0;
  }
  if (finite(field.min)) value = Math.max(field.min, value);
  if (finite(field.max)) value = Math.min(field.max, value);
  return value;
}

/** A numeric field holds a finite number within its bounds. */
export function numberInRange(raw: string, field: Field): boolean {
  const value = numeric(raw);
  if (!Number.isFinite(value)) return false;
  return !(finite(field.min) && value < field.min) && !(finite(field.max) && value > field.max);
}

export const QUEUE_ACTIVE: ReadonlySet<string> = new Set(["running", "pausing", "paused", "cancelling"]);

export interface RunConditions {
  toolAvailable: boolean;
  sourceHeld: boolean;
  storageReady: boolean;
  queueActive: boolean;
  runUnfinished: boolean;
  descriptionMissing: boolean;
  maskMissing: boolean;
  settingsValid: boolean;
}

/** The first unmet condition's sentence, in the order the button's title gives them; "" when none. */
export function runBlocker(c: RunConditions): string {
  if (!c.toolAvailable) return "Choose an installed, ready utility.";
  if (!c.sourceHeld) return "Choose a source image.";
  if (!c.storageReady) return "Created-media storage must be ready before running a utility.";
  if (c.queueActive) return "Wait for the active queue to finish before running a utility.";
  if (c.runUnfinished) return "Wait for this utility to finish publishing its result.";
  if (c.descriptionMissing) return "Describe the masked edit before running this utility.";
  if (c.maskMissing) return "Paint at least one edit area before running this utility.";
  if (!c.settingsValid) return "Enter utility settings within the shown ranges.";
  return "";
}

const FINISHED: ReadonlySet<string> = new Set(["complete", "failed", "cancelled"]);
const BUSY: ReadonlySet<string> = new Set(["queued", "running", "pausing", "paused", "cancelling", "recovering"]);

/** The recorded outcome of a run: "complete", "failed" or "cancelled"; "" while it has none. */
export function runOutcome(doc: StatusDocument, runId: string): string {
  const outcome = (doc?.terminalOutcomes ?? []).filter((entry) => entry.runId === runId).at(-1);
  return outcome ? outcome.status || "failed" : "";
}

function queueBusy(doc: StatusDocument): boolean {
  if (!doc) return true;
  if (doc.retryAvailable || doc.recoveryPending || BUSY.has(statusOf(doc))) return true;
  return queueItemsOf(doc).some((item) => !FINISHED.has(item.status));
}

function retryOf(doc: StatusDocument, runId: string): boolean {
  if (!doc || (!doc.retryAvailable && !doc.recoveryPending)) return false;
  // The request is the engine's record of what was sent: the run id is one of its open members.
  const request: Readonly<Record<string, unknown>> = doc.request ?? {};
  return (text(request._runId) || text(request.runId)) === runId;
}

/** A run's mask is still needed while the run may yet read it, or retry with it. */
export function maskStillNeeded(doc: StatusDocument, runId: string): boolean {
  const outcome = runOutcome(doc, runId);
  if (!outcome) return queueBusy(doc);
  return (outcome === "failed" || outcome === "cancelled") && retryOf(doc, runId);
}

export const MASK_RETRY_MS = 5_000;

/** Which utility run owns which mask upload, and when each may be released. */
export class MaskReleases {
  private readonly owners = new Map<string, string>();
  private readonly releasing = new Set<string>();
  private readonly notBefore = new Map<string, number>();

  record(runId: string, token: string): void {
    this.owners.set(runId, token);
  }

  tokens(): string[] {
    return [...this.owners.values()];
  }

  /** Releases every mask no longer needed; a failed release waits at least 5 s. */
  release(doc: StatusDocument, discard: (token: string) => Promise<unknown>, now: () => number = Date.now): void {
    for (const [runId, token] of this.owners) {
      if (this.releasing.has(runId) || (this.notBefore.get(runId) ?? 0) > now() || maskStillNeeded(doc, runId)) continue;
      this.releasing.add(runId);
      discard(token).then(
        () => {
          this.owners.delete(runId);
          this.notBefore.delete(runId);
          this.releasing.delete(runId);
        },
        () => {
          this.notBefore.set(runId, now() + MASK_RETRY_MS);
          this.releasing.delete(runId);
        },
      );
    }
  }
}

/** The run's published image: the newest gallery entry of the run and tool, else its named complete outcome. */
export function resultName(doc: StatusDocument, runId: string, tool: string): string {
  if (!doc) return "";
  const gallery = doc.gallery.filter((entry) => entry.runId === runId && imageModel(entry) === tool && entry.name !== "");
  const fromGallery = gallery.reduce<GalleryImage | undefined>((best, entry) => (!best || entry.stamp >= best.stamp ? entry : best), undefined);
  if (fromGallery) return fromGallery.name;
  const outcome = doc.terminalOutcomes.filter((entry) => entry.runId === runId && entry.status === "complete" && entry.name !== "").at(-1);
  return outcome ? outcome.name : "";
}
