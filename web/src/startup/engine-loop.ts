// The status loop and the engine bring-up. The page learns everything about generation by
// polling: a status poll about once a second, and when the engine cannot be reached, a bring-up
// through the native side. One timer serves both; every scheduling step cancels it first.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { readText, STORAGE_KEYS } from "../frame/storage-keys";
import { SingleFlight } from "../frame/single-flight";
import { readRuns, type Runs } from "../media/runs";
import { modelsOf, type ModelList } from "../models/definition";
import { bringUpFailure, setEngineChip, setRunStatus, VERIFYING } from "../create/engine-chip";
import { ACTIVE_STATUSES, readStatus, type StatusDocument } from "../create/status-doc";
import { engineState } from "./engine-state";

export const DELAYS = Object.freeze({
  poll: 1_000,
  afterFailedPoll: 250,
  runtimeOperation: 1_000,
  bringUpInProgress: 1_000,
  afterEngineStart: 150,
  afterFailedStart: 3_000,
});

/** What the loop hands on to the screens, each applying its part. */
export interface EngineLoopScreens {
  /** A status document arrived, or none (the engine is offline). */
  applyStatus(document: StatusDocument): void;
  /** Forget the current status document (the model list could not be fetched). */
  clearStatusDocument(): void;
  /** The Create controls before a model list is fetched. */
  updateCreateControls(): void;
  /** A new runs document: Compare selection, queue, Create viewer, Archive view. */
  refreshCompareSelection(): void;
  refreshQueue(): void;
  refreshCreateViewer(): void;
  refreshArchiveView(): void;
  /** The Archive's model folders; not awaited. */
  refreshArchiveFolders(): void;
  /** Style Studio's saved-style folders. */
  refreshStyleFolders(): void;
  /** True while a runtime operation runs: the bring-up waits and does not touch the engine. */
  runtimeOperationActive(): boolean;
}

export interface EngineLoopDeps {
  bridge: Bridge;
  screens: EngineLoopScreens;
  /** A new model list: the Create model list, the stored LoRA choices, the Utilities menu. */
  modelsLoaded(models: ModelList): void;
  /** Style Studio's assistant engines. */
  reloadStyleEngines(): void;
  /** Puts a prompt into the Create prompt box and keeps it as the draft. */
  restorePrompt(prompt: string): void;
}

/** The gallery's [name, stamp] pairs as JSON text. */
export function gallerySignature(status: StatusDocument): string {
  return JSON.stringify((status?.gallery ?? []).map((image) => [image.name, image.stamp]));
}

function galleryNames(status: StatusDocument): string[] {
  return (status?.gallery ?? []).map((image) => image.name).filter(Boolean);
}

/** Every image name the runs document lists, videos too. */
function runImageNames(runs: Runs): Set<string> {
  const names = new Set<string>();
  for (const run of runs?.runs ?? []) for (const model of run.models) for (const image of model.images) names.add(image.name);
  return names;
}

export class EngineLoop {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private bringingUp = false;
  private readonly runsToken = new GenerationToken();
  private readonly modelsToken = new GenerationToken();
  private readonly poll = new SingleFlight<void>();

  constructor(private readonly deps: EngineLoopDeps) {}

  private schedule(step: () => unknown, delay: number): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void step();
    }, delay);
  }

  /** Runs the status poll now; a poll already running is joined. */
  refreshStatus(): Promise<void> {
    return this.poll.run(() => this.pollOnce());
  }

  private async pollOnce(): Promise<void> {
    const { bridge, screens } = this.deps;
    let failed = false;
    try {
      const status = readStatus(await bridge.invoke("get_generation_status"));
      const previous = engineState.lastStatus;
      const current = status ? status.status : "";
      engineState.lastStatus = current;
      screens.applyStatus(status);

      const signature = gallerySignature(status);
      if (signature !== engineState.gallerySignature) {
        if (signature === "[]") {
          engineState.gallerySignature = signature;
        } else {
          await this.refreshRunsFor(status, signature);
          screens.refreshArchiveFolders();
        }
      }
      // A run has ended, or the engine answers again after being offline.
      if (previous !== null && previous !== current && !ACTIVE_STATUSES.has(current)) {
        await this.refreshRunsFor(status, signature);
        screens.refreshArchiveFolders();
      }
    } catch {
      engineState.lastStatus = "offline";
      failed = true;
      try {
        screens.applyStatus(null);
      } catch {
        // The offline state is shown as well as it can be; the loop goes on.
      }
    }
    if (failed) this.schedule(() => this.bringUp(), DELAYS.afterFailedPoll);
    else this.schedule(() => this.refreshStatus(), DELAYS.poll);
  }

  /** A runs document that lags behind the gallery leaves the signature, so the next poll asks again. */
  private async refreshRunsFor(status: StatusDocument, signature: string): Promise<void> {
    const runs = await this.refreshRuns();
    if (runs === undefined) return;
    const names = runImageNames(runs);
    if (galleryNames(status).every((name) => names.has(name))) engineState.gallerySignature = signature;
  }

  /** Fetches and applies the runs document; nothing on failure or when a newer refresh started. */
  async refreshRuns(): Promise<Runs | undefined> {
    const { bridge, screens } = this.deps;
    const token = this.runsToken.begin();
    let runs: Runs;
    try {
      runs = readRuns(await bridge.invoke("get_runs"));
    } catch {
      return undefined;
    }
    if (!this.runsToken.isCurrent(token)) return undefined;
    engineState.runs = runs;
    this.restoreActivePrompt(runs);
    screens.refreshCompareSelection();
    screens.refreshQueue();
    screens.refreshCreateViewer();
    screens.refreshArchiveView();
    return runs;
  }

  // While a generation runs, its prompt comes back into an empty Create prompt, unless the user
  // cleared private data since.
  private restoreActivePrompt(runs: Runs): void {
    if (!ACTIVE_STATUSES.has(engineState.lastStatus ?? "")) return;
    const prompt = runs?.runs.at(-1)?.prompt ?? "";
    if (!prompt) return;
    if (readText(STORAGE_KEYS.promptDraft) !== null) return;
    if (readText(STORAGE_KEYS.privateDraftRecoveryBlocked) === "true") return;
    this.deps.restorePrompt(prompt);
  }

  /** Fetches the model list and refreshes everything; brings the engine up when it is not there. */
  async bringUp(): Promise<void> {
    const { bridge, screens } = this.deps;
    if (!bridge.available || this.waitForRuntimeOperation()) return;
    screens.updateCreateControls();
    const token = this.modelsToken.begin();
    let answer: ModelList;
    try {
      answer = modelsOf(await bridge.invoke("get_models"));
    } catch (error) {
      await this.startEngine(error);
      return;
    }
    if (!this.modelsToken.isCurrent(token)) return;
    engineState.models = answer;
    this.deps.modelsLoaded(engineState.models);
    void this.refreshStatus();
    void this.refreshRuns();
    screens.refreshArchiveFolders();
    this.deps.reloadStyleEngines();
    screens.refreshStyleFolders();
  }

  /** While a runtime operation runs the engine is left alone: the bring-up tries again later. */
  private waitForRuntimeOperation(): boolean {
    if (!this.deps.screens.runtimeOperationActive()) return false;
    this.schedule(() => this.bringUp(), DELAYS.runtimeOperation);
    return true;
  }

  private async startEngine(modelsError: unknown): Promise<void> {
    const { bridge, screens } = this.deps;
    // A runtime operation may have begun while the model list was asked for.
    if (this.waitForRuntimeOperation()) return;
    screens.clearStatusDocument();
    setRunStatus("Ready to Create", "Prepare your prompt and settings");
    if (this.bringingUp) {
      this.schedule(() => this.bringUp(), DELAYS.bringUpInProgress);
      return;
    }
    this.bringingUp = true;
    setEngineChip(VERIFYING);
    try {
      await bridge.invoke("ensure_backend_running");
      this.schedule(() => this.bringUp(), DELAYS.afterEngineStart);
    } catch (error) {
      setEngineChip(bringUpFailure(errorText(error) || errorText(modelsError)));
      this.schedule(() => this.bringUp(), DELAYS.afterFailedStart);
    } finally {
      this.bringingUp = false;
    }
  }
}
