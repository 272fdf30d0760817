// The queue button and the status line under it: what blocks a batch now, or what the button
// would queue. Recomputed after prompt, model, LoRA, input-image and storage changes, every
// status update and each submission.
import { isActiveStatus } from "./status-doc";

export type Tone = "ready" | "pending" | "success" | "warning" | "error" | "blocked";

export interface ButtonInputs {
  /** The latest status word; null when no status document is known (counted as offline). */
  status: string | null;
  queueAppendable: boolean;
  storageReady: boolean;
  bridge: boolean;
  pending: boolean;
  selectedModels: number;
  promptFilled: boolean;
  /** The single selected image-to-image model has no input image yet. */
  inputImageMissing: boolean;
  /** The image-to-image guard's sentence, "" when none. */
  imageToImageConflict: string;
  /** The LoRA queue check's sentence, "" when none. */
  loraCheck: string;
  /** Models × images per model × runs. */
  total: number;
}

export interface ButtonState {
  enabled: boolean;
  label: string;
  reason: string;
  tone: Tone;
  blocked: boolean;
  busy: boolean;
}

function blockingRow(input: ButtonInputs, active: boolean): [label: string, reason: string] | null {
  const status = input.status ?? "offline";
  if (input.selectedModels === 0) return ["Select a Model", "Select at least one installed model for this batch."];
  if (!input.promptFilled) return ["Describe Your Image", "Enter a prompt for this batch."];
  if (input.inputImageMissing) return ["Choose an Input Image", "Choose the input image required by the selected workflow."];
  if (input.bridge && !input.storageReady) return ["Storage Unavailable", "Choose storage for created media before adding this batch."];
  if (input.bridge && input.status === null) return ["Connecting…", "Waiting for the app engine to report queue status."];
  if (status === "cancelling") return ["Cancelling…", "Wait for cancellation to finish before adding another batch."];
  if (active && !input.queueAppendable && status === "paused") return ["Resume Before Adding", "Resume the recovered queue before adding another batch."];
  if (active && !input.queueAppendable) return ["Batch Cannot Be Added", "The active operation cannot accept another standard model batch."];
  return null;
}

export function queueButtonState(input: ButtonInputs): ButtonState {
  const active = isActiveStatus(input.status ?? "offline");
  if (input.pending) {
    return {
      enabled: false,
      label: active ? "Adding Batch…" : "Submitting Run…",
      reason: active ? "Submitting this batch behind the active queue." : "Submitting this run to the app engine.",
      tone: "pending",
      blocked: false,
      busy: true,
    };
  }
  const row = blockingRow(input, active);
  if (row) return { enabled: false, label: row[0], reason: row[1], tone: "blocked", blocked: true, busy: false };
  const review = input.imageToImageConflict || input.loraCheck;
  if (review) return { enabled: false, label: "Review Batch Settings", reason: review, tone: "blocked", blocked: true, busy: false };
  const label = `${active ? "Add " : "Queue "}${input.total} ${input.total === 1 ? "Image" : "Images"} ${active ? "+" : "→"}`;
  return {
    enabled: true,
    label,
    reason: active ? "Ready to add another batch behind the active queue." : "",
    tone: "ready",
    blocked: false,
    busy: false,
  };
}

export interface SubmissionMessage {
  text: string;
  tone: Tone;
}

/** The line under the button: a block's reason, else the last submission message, else the reason. */
export function statusLine(state: ButtonState, message: SubmissionMessage | null): SubmissionMessage {
  if (state.blocked) return { text: state.reason, tone: "blocked" };
  if (message && message.text) return message;
  return { text: state.reason, tone: state.tone };
}
