// The engine's refine loop as the drawer reads it: its tracks, which of them still work, the
// state line above them and the words of each track. Pure.
import { isRecord, text } from "../models/definition";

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

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : []);
const shown = (value: unknown) => (typeof value === "number" || typeof value === "string" ? String(value) : "");

function trackOf(value: Readonly<Record<string, unknown>>): Track {
  const history = Array.isArray(value.history) ? value.history : [];
  const last: unknown = history.at(-1);
  return {
    trackId: text(value.trackId),
    model: text(value.model),
    iteration: shown(value.iteration),
    cap: shown(value.cap),
    state: text(value.state),
    failed: isRecord(last) ? strings(last.failed) : [],
    reasons: strings(value.reasons),
    prompt: text(value.prompt),
    pendingRevision: text(value.pendingRevision),
  };
}

/** The `loop` member of a refine command's answer; null when there is none. */
export function loopOf(answer: unknown): Loop | null {
  const loop = isRecord(answer) ? answer.loop : undefined;
  if (!isRecord(loop)) return null;
  return {
    sessionId: text(loop.sessionId),
    error: text(loop.error),
    recovered: loop.recovered === true,
    tracks: (Array.isArray(loop.tracks) ? loop.tracks : []).filter(isRecord).map(trackOf),
  };
}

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
