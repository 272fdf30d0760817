// The queue's controls: pause or resume after the current image, cancel, retry a recovered
// queue, clear finished tiles, the generation log with its copy button, and the support actions.
import { errorText, type Bridge } from "../frame/bridge";
import { DESKTOP_ONLY } from "../frame/desktop-only";
import { text } from "../models/definition";
import { isActiveStatus, readStatus, statusOf, type StatusDocument } from "./status-doc";

export interface QueueControlDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  confirm(message: string): boolean;
  refreshStatus(): Promise<unknown>;
  clearSubmissionMessage(): void;
  /** Puts text on the clipboard; rejects when it cannot. */
  copy(text: string): Promise<void>;
}

export function clipboardCopy(text: string): Promise<void> {
  const clipboard = globalThis.navigator?.clipboard;
  if (!clipboard?.writeText) return Promise.reject(new Error("The clipboard is not available."));
  return clipboard.writeText(text);
}

/** What a question's command answers when its subject ended while the question was open. */
const ENDED = Symbol("ended");

export const QUEUE_ENDED = "Nothing to cancel: the queue finished while the question was open";
export const RECOVERY_ENDED = "Nothing to retry: the recovered queue is no longer waiting";

/** A recovered queue can be retried: the engine offers it and no run is active. */
const retryOffered = (doc: StatusDocument) => doc !== null && doc.retryAvailable && !isActiveStatus(doc.status);

export class QueueControls {
  private status = "offline";
  private resumable = false;

  constructor(private readonly deps: QueueControlDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  /** Runs a queue command with its button disabled; a success asks for a fresh status. */
  private async run<T>(control: HTMLButtonElement | null, command: () => Promise<T>, success: (answer: T) => string, failure: string): Promise<void> {
    if (control) control.disabled = true;
    try {
      const answer = await command();
      this.deps.toast(success(answer));
      void this.deps.refreshStatus().catch(() => undefined);
    } catch (error) {
      this.deps.toast(failure + errorText(error), true);
    } finally {
      if (control) control.disabled = false;
      this.update(undefined);
    }
  }

  wire(): void {
    const { bridge, confirm } = this.deps;
    const pause = this.$<HTMLButtonElement>("pauseQueue");
    pause?.addEventListener("click", () => {
      if (this.status === "paused") {
        void this.run(pause, () => bridge.invoke("resume_generation"), () => "Queue resumed with the same settings and seeds", "Queue could not resume: ");
      } else {
        void this.run(pause, () => bridge.invoke("pause_generation"), () => "Pause requested — the current image will finish and save first", "Queue could not pause: ");
      }
    });
    // The question stays up as long as the user likes while the queue goes on: a yes acts on the
    // queue as it is once answered, and a subject that ended meanwhile is said to have ended.
    const cancel = this.$<HTMLButtonElement>("cancelGeneration");
    cancel?.addEventListener("click", () => {
      if (!confirm("Cancel the active generation and clear the remaining queue? Finished images stay saved.")) return;
      void this.run(
        cancel,
        async () => ((await this.stillSo((doc) => isActiveStatus(statusOf(doc)))) ? bridge.invoke("cancel_generation") : ENDED),
        (answer) => (answer === ENDED ? QUEUE_ENDED : "Cancellation requested; pending queue will clear automatically"),
        "Could not cancel: ",
      );
    });
    const retry = this.$<HTMLButtonElement>("retryQueue");
    retry?.addEventListener("click", () => {
      if (!confirm("Retry every unfinished model from the recovered queue with the exact saved prompts, settings, and seeds?")) return;
      void this.run(
        retry,
        async () => ((await this.stillSo(retryOffered)) ? bridge.invoke("retry_recovered_queue") : ENDED),
        (answer) => {
          if (answer === ENDED) return RECOVERY_ENDED;
          const count = answer.modelCount;
          return `${count} recovered model${count === 1 ? "" : "s"} queued`;
        },
        "Recovered queue could not be retried: ",
      );
    });
    const clear = this.$<HTMLButtonElement>("clearQueue");
    clear?.addEventListener("click", () => {
      void this.run(
        clear,
        async () => {
          await bridge.invoke("clear_generation_queue");
          this.deps.clearSubmissionMessage();
        },
        () => "Queue cleared — images remain in Review and Archive",
        "Could not clear queue: ",
      );
    });
    this.$("toggleLog")?.addEventListener("click", () => this.toggleLog());
    this.$("copyLog")?.addEventListener("click", () => {
      this.deps.copy(this.$("generationLog")?.textContent ?? "").then(
        () => this.deps.toast("Generation log copied"),
        () => this.deps.toast("Could not copy the log", true),
      );
    });
    for (const control of this.deps.doc.querySelectorAll<HTMLButtonElement>("[data-support-action]")) {
      control.addEventListener("click", () => void this.support(text(control.dataset.supportAction)));
    }
  }

  /**
   * Whether the engine's status, read now, still holds what a question was about. A status that
   * cannot be read says nothing against it: the command then answers for itself.
   */
  private async stillSo(holds: (doc: StatusDocument) => boolean): Promise<boolean> {
    let doc: StatusDocument;
    try {
      doc = readStatus(await this.deps.bridge.invoke("get_generation_status"));
    } catch {
      return true;
    }
    return holds(doc);
  }

  private toggleLog(): void {
    const log = this.$("generationLog");
    const toggle = this.$("toggleLog");
    if (!log || !toggle) return;
    log.hidden = !log.hidden;
    toggle.setAttribute("aria-expanded", String(!log.hidden));
    const copy = this.$("copyLog");
    if (copy) copy.hidden = log.hidden;
  }

  private async support(action: string): Promise<void> {
    const { bridge, toast } = this.deps;
    if (!bridge.available) {
      toast(DESKTOP_ONLY.supportTools);
      return;
    }
    try {
      if (action === "open-logs") {
        await bridge.invoke("open_log_folder");
        toast("Application log folder opened");
      } else if (action === "copy") {
        const diagnostics = await bridge.invoke("get_support_diagnostics");
        // The desktop's clipboard: the page's own needs a user gesture, which has ended by the
        // time the diagnostics are in.
        await bridge.invoke("write_clipboard_text", { text: JSON.stringify(diagnostics, null, 2) });
        toast("Privacy-safe diagnostics copied");
      } else if (action === "export") {
        const result = await bridge.invoke("export_support_bundle");
        if (result.cancelled !== true) toast(`${result.fileName || "Support bundle"} exported`);
      }
    } catch (error) {
      toast(`Support action failed: ${errorText(error)}`, true);
    }
  }

  /** After every status update (undefined: the last one again). */
  update(doc: StatusDocument | undefined): void {
    if (doc !== undefined) {
      this.status = statusOf(doc);
      this.resumable = doc?.queueResumable === true;
      const pausable = doc?.queuePausable === true;
      const retry = this.$("retryQueue");
      if (retry) retry.hidden = !doc?.retryAvailable || isActiveStatus(this.status);
      const pause = this.$("pauseQueue");
      if (pause) pause.hidden = !(pausable || this.resumable);
    }
    const status = this.status;
    const pause = this.$<HTMLButtonElement>("pauseQueue");
    if (pause) {
      pause.textContent = status === "paused" ? "Resume Queue" : status === "pausing" ? "Pausing…" : "Pause After Image";
      pause.disabled = status === "pausing" || (status === "paused" && !this.resumable);
    }
    const cancel = this.$<HTMLButtonElement>("cancelGeneration");
    if (cancel) {
      cancel.hidden = !isActiveStatus(status);
      cancel.disabled = status === "cancelling";
    }
  }
}
