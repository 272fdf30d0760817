// Tells a native file dialog from a real loss of focus: while such a dialog is open, and for a
// short grace period after it closes, the window's blur must not switch Visual Privacy on.
export const DIALOG_GRACE_MS = 750;

export class DialogGuard {
  private open = 0;
  private lastRelease = Number.NEGATIVE_INFINITY;
  private readonly pending = new Set<() => void>();

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** Counts one more open dialog; the returned release acts once, whoever calls it first. */
  take(): () => void {
    this.open += 1;
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      this.pending.delete(release);
      this.open = Math.max(0, this.open - 1);
      this.lastRelease = this.now();
    };
    return release;
  }

  /** Also releases when the window regains focus, in case the call's answer comes late. */
  releaseOnFocus(release: () => void): void {
    this.pending.add(release);
  }

  /** The window's "focus" event: every pending release runs. */
  windowFocused(): void {
    const all = [...this.pending];
    this.pending.clear();
    for (const release of all) release();
  }

  active(): boolean {
    return this.open > 0 || this.now() - this.lastRelease < DIALOG_GRACE_MS;
  }
}
