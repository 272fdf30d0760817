// The storage-policy loop: the storage state is read again every second, so the storage gate
// and Workspace Settings follow a drive that goes away or comes back. It waits while a storage
// change (activation or rollback) runs, and such a change can pause it outright.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { SingleFlight } from "../frame/single-flight";
import { readStorageStatus, type Status } from "../settings/storage-text";

export const STORAGE_POLL_MS = 1_000;

/** The storage status, read as it arrived. */
export async function fetchStorageStatus(bridge: Bridge): Promise<Status> {
  return readStorageStatus(await bridge.invoke("get_storage_policy"));
}

/** What the loop hands its answers to: Workspace Settings. */
export interface StorageLoopDeps {
  /** True while a storage activation or rollback runs: the loop only waits. */
  storageChangeActive(): boolean;
  /** A poll answered with a status. */
  storageAnswered(state: Status): void;
  /** A poll failed: the engine is offline, for this reason. */
  storageFailed(detail: string): void;
}

export class StorageLoop {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly token = new GenerationToken();
  private readonly request = new SingleFlight<Status>();

  constructor(
    private readonly bridge: Bridge,
    private readonly deps: StorageLoopDeps,
  ) {}

  /** The storage status now, outside the loop's own schedule. */
  read(): Promise<Status> {
    return fetchStorageStatus(this.bridge);
  }

  /** Restarts the loop's timer: the next request goes out a second from now. */
  schedule(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.tick();
    }, STORAGE_POLL_MS);
  }

  /** A storage change begins: no request is pending any more and no answer in flight counts. */
  pause(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.token.invalidate();
  }

  tick(): void {
    if (!this.bridge.available) return;
    clearTimeout(this.timer);
    if (this.deps.storageChangeActive()) {
      this.schedule();
      return;
    }
    const token = this.token.begin();
    const stale = () => !this.token.isCurrent(token) || this.deps.storageChangeActive();
    this.request
      .run(() => fetchStorageStatus(this.bridge))
      .then(
        (state) => {
          if (!stale()) this.deps.storageAnswered(state);
        },
        (error: unknown) => {
          if (!stale()) this.deps.storageFailed(errorText(error));
        },
      )
      .finally(() => {
        if (this.token.isCurrent(token)) this.schedule();
      });
  }
}
