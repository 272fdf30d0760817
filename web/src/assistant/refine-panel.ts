// Generate & Refine: the engine runs a loop that generates, judges and proposes a revision for
// each selected model; this panel starts it, polls it every 3 s while a track works, lets the
// user continue with a revision or keep a prompt, stops it, and finds it again after a restart or
// a lost connection (a restore 1.5 s after each failure while the drawer is open, 19 at most).
import { errorText, type Bridge } from "../frame/bridge";
import type { RefineLoopStart } from "../generated/commands";
import { GenerationToken } from "../frame/generation";
import { button, el } from "../create/dom";
import type { ModelList } from "../models/definition";
import { displayNameById } from "../models/names";
import { activeTracks, loopOf, recoveryPendingOf, stateLine, trackStateLabel, trackText, type Loop, type Track } from "./refine-model";

export const POLL_MS = 3_000;
export const RECONNECT_MS = 1_500;
export const RECONNECT_LIMIT = 20;

export const REFINE_TEXT = Object.freeze({
  noInputs: "Choose a model and write a prompt first.",
  reading: "The assistant is reading your prompt…",
  reconnecting: "Reconnecting to saved Refine session…",
  lost: "The saved Refine session could not be recovered.",
  none: "No saved Refine session.",
});

export interface RefineDeps {
  doc: Document;
  bridge: Bridge;
  models(): ModelList;
  /** The selected models' ids in order. */
  selectedIds(): string[];
  workingPrompt(): string;
  assistantModelId(): string;
  /** True while the assistant can run (its last check). */
  assistantAvailable(): boolean;
  drawerOpen(): boolean;
  /** "Use in Create": the text becomes the Create prompt and the working prompt. */
  useInCreate(prompt: string): void;
}

export class RefinePanel {
  private sessionId = "";
  private refining = false;
  private poll: ReturnType<typeof setInterval> | undefined;
  private reconnect: ReturnType<typeof setTimeout> | undefined;
  private failures = 0;
  /** Cleared private data voids every answer still on its way. */
  private readonly epoch = new GenerationToken();

  constructor(private readonly deps: RefineDeps) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  session(): string {
    return this.sessionId;
  }

  isRefining(): boolean {
    return this.refining;
  }

  wire(): void {
    this.$("startRefining")?.addEventListener("click", () => void this.start());
    this.$("stopRefining")?.addEventListener("click", () => void this.stop());
  }

  /** Start Refining: an available assistant, no loop refining, a model and a prompt. */
  refreshStart(): void {
    const start = this.$<HTMLButtonElement>("startRefining");
    if (!start) return;
    start.disabled = !(this.deps.assistantAvailable() && !this.refining && this.deps.selectedIds().length > 0 && this.deps.workingPrompt().trim() !== "");
  }

  private setState(value: string): void {
    const line = this.$("refineState");
    if (line) line.textContent = value;
  }

  private showPanel(shown: boolean): void {
    const panel = this.$("refineSession");
    if (panel) panel.hidden = !shown;
  }

  /** The Max Iterations field as a number; empty, zero or not a number means the engine's default. */
  private cap(): number | undefined {
    const raw = (this.$<HTMLInputElement>("refineMaxIterations")?.value ?? "").trim();
    const value = raw === "" ? NaN : Number(raw);
    return Number.isNaN(value) || value === 0 ? undefined : value;
  }

  async start(): Promise<void> {
    const ids = this.deps.selectedIds();
    const prompt = this.deps.workingPrompt().trim();
    this.showPanel(true);
    if (ids.length === 0 || prompt === "") {
      this.setState(REFINE_TEXT.noInputs);
      return;
    }
    this.refining = true;
    this.refreshStart();
    this.setState(REFINE_TEXT.reading);
    this.$("refineTracks")?.replaceChildren();
    const cap = this.cap();
    const request: RefineLoopStart = {
      assistantModelId: this.deps.assistantModelId(),
      tracks: ids.map((model) => ({ model, prompt })),
      ...(cap === undefined ? {} : { cap }),
    };
    if ((await this.command(() => this.deps.bridge.invoke("start_assistant_loop", { request }))) === false) this.refining = false;
    this.refreshStart();
  }

  /** Draws the loop; polls while a track works, and stops polling once none does. */
  render(loop: Loop): void {
    const active = activeTracks(loop);
    this.refining = active.length > 0;
    this.showPanel(true);
    this.setState(stateLine(loop));
    this.$("refineTracks")?.replaceChildren(...loop.tracks.map((track) => this.track(track)));
    const stop = this.$<HTMLButtonElement>("stopRefining");
    if (stop) stop.disabled = !this.refining;
    if (this.refining) this.startPolling();
    else this.stopPolling();
    this.refreshStart();
  }

  private track(track: Track): HTMLElement {
    const cap = track.cap;
    const name = displayNameById(this.deps.models(), track.model);
    const card = el(
      "article",
      { className: "refine-track" },
      el("strong", { className: "refine-track-title", text: `${name} · Iteration ${track.iteration} of ${cap}` }),
      el("span", { className: "refine-track-state", text: trackStateLabel(track.state) }),
    );
    if (track.failed.length > 0) card.append(el("p", { className: "summary", text: `Not shown: ${track.failed.join(", ")}` }));
    for (const reason of track.reasons) card.append(el("p", { className: "refine-reason sensitive-text", text: reason }));
    const value = trackText(track);
    if (value) {
      const box = el("textarea", { className: "sensitive-text refine-text", attrs: { rows: "3", "aria-label": `Refined prompt for ${name}` } });
      box.value = value;
      const actions = el("div", { className: "refine-actions" }, button("Use in Create", { className: "ghost-button" }, () => this.deps.useInCreate(box.value.trim())));
      if (track.state === "awaiting-operator" && track.pendingRevision) {
        const next: HTMLButtonElement = button("Continue with Revision", { className: "primary-button" }, () => void this.accept(track, box.value, next));
        actions.append(next);
      }
      card.append(box, actions);
    }
    return card;
  }

  private async accept(track: Track, prompt: string, control: HTMLButtonElement): Promise<void> {
    control.disabled = true;
    const request = { sessionId: this.sessionId, trackId: track.trackId, prompt };
    if ((await this.command(() => this.deps.bridge.invoke("accept_assistant_revision", { request }))) === false) control.disabled = false;
  }

  /**
   * Sends one loop command and draws the loop it answers: true when it answered, false (with its
   * sentence in the state line) when it failed, null when private data was cleared meanwhile.
   */
  private async command(call: () => Promise<unknown>): Promise<boolean | null> {
    const epoch = this.epoch.current();
    try {
      const answer = await call();
      if (!this.epoch.isCurrent(epoch)) return null;
      const loop = loopOf(answer);
      if (loop?.sessionId) this.sessionId = loop.sessionId;
      if (loop) this.render(loop);
      return true;
    } catch (error) {
      if (!this.epoch.isCurrent(epoch)) return null;
      this.setState(errorText(error));
      return false;
    }
  }

  private startPolling(): void {
    if (this.poll !== undefined) return;
    this.poll = setInterval(() => void this.pollOnce(), POLL_MS);
  }

  private stopPolling(): void {
    clearInterval(this.poll);
    this.poll = undefined;
  }

  private async pollOnce(): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId) {
      this.stopPolling();
      return;
    }
    try {
      const answer = await this.deps.bridge.invoke("get_assistant_loop", { request: { sessionId } });
      if (this.sessionId !== sessionId) return;
      const loop = loopOf(answer);
      if (loop) this.render(loop);
    } catch {
      if (this.sessionId !== sessionId) return;
      this.setState(REFINE_TEXT.reconnecting);
      this.stopPolling();
      this.scheduleReconnect();
    }
  }

  /** Finds the engine's latest loop; `reconnecting` when this is an attempt after a failure. */
  async restore(reconnecting = false): Promise<void> {
    const epoch = this.epoch.current();
    try {
      const answer = await this.deps.bridge.invoke("get_latest_assistant_loop");
      if (!this.epoch.isCurrent(epoch)) return;
      const loop = loopOf(answer);
      if (loop?.sessionId) {
        this.failures = 0;
        this.cancelReconnect();
        this.sessionId = loop.sessionId;
        this.render(loop);
        return;
      }
      if (recoveryPendingOf(answer)) {
        this.scheduleReconnect();
      } else if (reconnecting && this.sessionId) {
        this.sessionId = "";
        this.refining = false;
        this.stopPolling();
        this.setState(REFINE_TEXT.lost);
        this.refreshStart();
      }
    } catch {
      if (this.epoch.isCurrent(epoch)) this.scheduleReconnect();
    }
  }

  private scheduleReconnect(): void {
    this.failures += 1;
    if (this.failures >= RECONNECT_LIMIT || !this.deps.drawerOpen()) return;
    this.cancelReconnect();
    this.reconnect = setTimeout(() => {
      this.reconnect = undefined;
      void this.restore(true);
    }, RECONNECT_MS);
  }

  cancelReconnect(): void {
    clearTimeout(this.reconnect);
    this.reconnect = undefined;
  }

  /** Entering Generate & Refine starts the reconnect count afresh. */
  resetFailures(): void {
    this.failures = 0;
  }

  async stop(): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId) return;
    await this.command(() => this.deps.bridge.invoke("stop_assistant_loop", { request: { sessionId, afterImage: false } }));
    this.stopPolling();
  }

  /** Private data was cleared: no session, no timers, nothing shown. */
  clear(): void {
    this.epoch.invalidate();
    this.stopPolling();
    this.cancelReconnect();
    this.sessionId = "";
    this.refining = false;
    this.showPanel(false);
    this.$("refineTracks")?.replaceChildren();
    this.setState(REFINE_TEXT.none);
    this.refreshStart();
  }
}
