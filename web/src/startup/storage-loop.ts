// The storage-policy loop: the storage state is read again every second, so the storage gate
// and Workspace Settings follow a drive that goes away or comes back. It waits while a storage
// change (activation or rollback) runs.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { SingleFlight } from "../frame/single-flight";
import { isRecord } from "../models/definition";
import type { StartupSeams } from "./seams";

export const STORAGE_POLL_MS = 1_000;

export class StorageLoop {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly token = new GenerationToken();
  private readonly request = new SingleFlight<unknown>();
  private offline = false;

  constructor(
    private readonly bridge: Bridge,
    private readonly seams: StartupSeams,
  ) {}

  /** Restarts the loop's timer: the next request goes out a second from now. */
  schedule(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.tick();
    }, STORAGE_POLL_MS);
  }

  tick(): void {
    if (!this.bridge.available) return;
    clearTimeout(this.timer);
    if (this.seams.storageChangeActive()) {
      this.schedule();
      return;
    }
    const token = this.token.begin();
    const stale = () => !this.token.isCurrent(token) || this.seams.storageChangeActive();
    this.request
      .run(() => this.bridge.invoke("get_storage_policy"))
      .then(
        (state) => {
          if (stale()) return;
          this.seams.storageLive();
          if (this.offline) {
            this.seams.redrawStoragePolicyResult();
            this.offline = false;
          }
          this.seams.applyStorageState(state);
        },
        (error: unknown) => {
          if (stale()) return;
          const detail = errorText(error);
          this.offline = true;
          this.seams.storageOffline(detail);
          const previous = this.seams.storageState();
          this.seams.applyStorageState({ ...(isRecord(previous) ? previous : {}), ready: false, state: "service-offline", detail });
        },
      )
      .finally(() => this.schedule());
  }
}
