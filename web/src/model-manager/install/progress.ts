// The progress of the model install this screen started: one status poll in flight at a time,
// the next one 500 ms after each answer or failure, for as long as that install is the active
// one. Late answers of an earlier install, or of an earlier start, are dropped.
import { setText } from "../../create/dom";
import { errorText, type Bridge } from "../../frame/bridge";
import { GenerationToken } from "../../frame/generation";
import { SingleFlight } from "../../frame/single-flight";
import { isRecord, text } from "../../models/definition";

export const STATUS_POLL_MS = 500;

export interface ProgressView {
  visible: boolean;
  percent: number;
  phase: string;
  detail: string;
  cancelDisabled: boolean;
}

/** What the panel shows for a status answer. */
export function progressView(status: unknown): ProgressView {
  const s = isRecord(status) ? status : {};
  const raw = typeof s.percent === "number" && Number.isFinite(s.percent) ? s.percent : 0;
  const cancelling = s.cancelling === true;
  return {
    visible: s.active === true,
    percent: Math.min(100, Math.max(0, raw)),
    phase: cancelling ? "Cancelling Installation" : text(s.phase) || "Installing Model",
    detail: cancelling ? "Finishing the current verified file operation, then removing incomplete staging data." : text(s.detail) || "Working…",
    cancelDisabled: cancelling,
  };
}

const STARTING: ProgressView = { visible: true, percent: 0, phase: "Starting", detail: "Preparing package verification", cancelDisabled: false };

export class InstallProgress {
  private readonly generation = new GenerationToken();
  private id = "";
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly poll = new SingleFlight<void>();

  constructor(
    private readonly bridge: Bridge,
    private readonly doc: Document,
    private readonly toast: (text: string, error: boolean) => void,
  ) {}

  /** The install id being followed, "" when none. */
  activeId(): string {
    return this.id;
  }

  start(installId: string): void {
    this.generation.begin();
    this.id = installId;
    this.clearTimer();
    this.show(STARTING);
    void this.pollNow();
  }

  /** Stops following the install, unless another one is being followed by now. */
  stop(installId: string): void {
    if (this.id !== installId) return;
    this.generation.invalidate();
    this.clearTimer();
    this.id = "";
    const panel = this.element("modelPackageInstallProgress");
    if (panel) panel.hidden = true;
  }

  /** A poll now; a poll already on its way is joined. */
  pollNow(): Promise<void> {
    return this.poll.run(() => this.pollOnce());
  }

  async cancel(): Promise<void> {
    const installId = this.id;
    const button = this.element("cancelModelInstall") as HTMLButtonElement | null;
    if (!installId) return;
    if (button) button.disabled = true;
    try {
      await this.bridge.invoke("cancel_model_install", { installId });
    } catch (error) {
      this.toast(`Could not cancel installation: ${errorText(error)}`, true);
      if (button) button.disabled = false;
    }
    void this.pollNow();
  }

  private async pollOnce(): Promise<void> {
    const generation = this.generation.current();
    const installId = this.id;
    if (!installId) return;
    let status: unknown;
    let answered = false;
    try {
      status = await this.bridge.invoke("get_model_install_status", { installId });
      answered = true;
    } catch {
      // A failed poll says nothing; the next one follows all the same.
    }
    const current = this.generation.isCurrent(generation) && this.id === installId;
    if (current && answered) this.show(progressView(status));
    // A start that came while this poll ran joined it and still wants its own poll at once.
    if (current) this.schedule(STATUS_POLL_MS);
    else if (this.id) this.schedule(0);
  }

  private schedule(delay: number): void {
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.pollNow();
    }, delay);
  }

  private clearTimer(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private element(id: string): HTMLElement | null {
    return this.doc.getElementById(id);
  }

  private show(view: ProgressView): void {
    const panel = this.element("modelPackageInstallProgress");
    if (!panel) return;
    panel.hidden = !view.visible;
    const percent = Math.round(view.percent);
    const bar = this.element("modelInstallBar");
    if (bar instanceof HTMLProgressElement) bar.value = view.percent;
    setText("modelInstallPercent", `${percent}%`);
    setText("modelInstallPhase", view.phase);
    setText("modelInstallDetail", view.detail);
    const cancel = this.element("cancelModelInstall");
    if (cancel instanceof HTMLButtonElement) cancel.disabled = view.cancelDisabled;
  }
}
