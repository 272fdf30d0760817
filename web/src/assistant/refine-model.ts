// The engine's refine loop as the drawer reads it: its tracks, which of them still work, the
// state line above them and the words of each track. Pure. The loop is the engine's own document,
// polled while it runs: it is read once where it arrives, a member an engine left out taking the
// neutral value of its record.
import type { RefineLoop, RefineStep, RefineTrack } from "../generated/commands";
import { isRecord, listWithBlanks, withBlanks } from "../models/blanks";

export interface Track {
  trackId: string;
  model: string;
  iteration: string;
  cap: string;
  state: string;
  failed: string[];
  reasons: string[];
  prompt: string;
  pendingRevision: string;
}

export interface Loop {
  sessionId: string;
  error: string;
  recovered: boolean;
  tracks: Track[];
}

export const TRACK_STATE_LABELS: Readonly<Record<string, string>> = {
  "reading-prompt": "Reading Prompt",
  generating: "Generating",
  "waiting-retry": "Waiting for Queue Retry",
  judging: "Reviewing Image",
  rewriting: "Writing Revision",
  "awaiting-operator": "Waiting for You",
};

export const TERMINAL_STATES: ReadonlySet<string> = new Set(["converged", "capped", "stopped", "failed", "cancelled"]);

const BLANK_LOOP: RefineLoop = Object.freeze({ sessionId: "", error: null, recovered: false, tracks: [] });

const BLANK_TRACK: RefineTrack = Object.freeze({
  trackId: "",
  model: "",
  iteration: 0,
  cap: 0,
  state: "",
  prompt: "",
  pendingRevision: null,
  reasons: [],
  history: [],
});

const BLANK_STEP: RefineStep = Object.freeze({ iteration: 0, prompt: "", failed: [] });

function trackOf(track: RefineTrack): Track {
  const last = listWithBlanks(BLANK_STEP, track.history).at(-1);
  return {
    trackId: track.trackId,
    model: track.model,
    iteration: String(track.iteration),
    cap: String(track.cap),
    state: track.state,
    failed: last ? [...last.failed] : [],
    reasons: [...track.reasons],
    prompt: track.prompt,
    pendingRevision: track.pendingRevision ?? "",
  };
}

/** The `loop` member of a refine command's answer; null when there is none (the newest loop may be none). */
export function loopOf(answer: unknown): Loop | null {
  const found = isRecord(answer) ? answer.loop : undefined;
  if (!isRecord(found)) return null;
  const loop = withBlanks(BLANK_LOOP, found);
  return { sessionId: loop.sessionId, error: loop.error ?? "", recovered: loop.recovered, tracks: listWithBlanks(BLANK_TRACK, loop.tracks).map(trackOf) };
}

/** Whether the newest loop's answer says a loop is still being recovered. */
export const recoveryPendingOf = (answer: unknown): boolean => withBlanks({ recoveryPending: false }, answer).recoveryPending;

export function activeTracks(loop: Loop): Track[] {
  return loop.tracks.filter((track) => !TERMINAL_STATES.has(track.state));
}

export function stateLine(loop: Loop): string {
  if (loop.error) return loop.error;
  const active = activeTracks(loop);
  if (active.some((track) => track.state === "waiting-retry")) return "Recovered · Retry the interrupted queue from Generation Log";
  if (active.length > 0) return `${loop.recovered ? "Recovered · " : ""}${active.length} of ${loop.tracks.length} refining`;
  return "Finished";
}

export function trackStateLabel(state: string): string {
  return TRACK_STATE_LABELS[state] ?? state;
}

/** The text a track offers to edit: its pending revision, else its prompt. */
export function trackText(track: Track): string {
  return track.pendingRevision || track.prompt;
}
