// The progress of the model install this screen started, followed by status polls 500 ms apart
// for as long as that install is the active one.
import { errorText, type Bridge } from "../../frame/bridge";
import { clampPercent, showProgress, type ProgressView } from "../../frame/progress-panel";
import { StatusFollower } from "../../frame/status-follower";
import { isRecord, text } from "../../models/definition";

export const STATUS_POLL_MS = 500;

const PANEL = {
  panel: "modelPackageInstallProgress",
  bar: "modelInstallBar",
  percent: "modelInstallPercent",
  phase: "modelInstallPhase",
  detail: "modelInstallDetail",
  cancel: "cancelModelInstall",
};

/** What the panel shows for a status answer. */
export function progressView(status: unknown): ProgressView {
  const s = isRecord(status) ? status : {};
  const cancelling = s.cancelling === true;
  return {
    visible: s.active === true,
    percent: clampPercent(s.percent),
    phase: cancelling ? "Cancelling Installation" : text(s.phase) || "Installing Model",
    detail: cancelling ? "Finishing the current verified file operation, then removing incomplete staging data." : text(s.detail) || "Working…",
    cancelDisabled: cancelling,
  };
}

const STARTING: ProgressView = { visible: true, percent: 0, phase: "Starting", detail: "Preparing package verification", cancelDisabled: false };

export class InstallProgress {
  private readonly follower: StatusFollower;

  constructor(
    private readonly bridge: Bridge,
    private readonly doc: Document,
    private readonly toast: (text: string, error: boolean) => void,
  ) {
    this.follower = new StatusFollower({
      intervalMs: STATUS_POLL_MS,
      fetch: (installId) => bridge.invoke("get_model_install_status", { installId }),
      show: (status) => showProgress(doc, PANEL, progressView(status)),
    });
  }

  /** The install id being followed, "" when none. */
  activeId(): string {
    return this.follower.activeId();
  }

  start(installId: string): void {
    showProgress(this.doc, PANEL, STARTING);
    this.follower.start(installId);
  }

  /** Stops following the install, unless another one is being followed by now. */
  stop(installId: string): void {
    if (!this.follower.stop(installId)) return;
    const panel = this.doc.getElementById(PANEL.panel);
    if (panel) panel.hidden = true;
  }

  /** A poll now; a poll already on its way is joined. */
  pollNow(): Promise<void> {
    return this.follower.pollNow();
  }

  async cancel(): Promise<void> {
    const installId = this.activeId();
    const button = this.doc.getElementById(PANEL.cancel) as HTMLButtonElement | null;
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
}
