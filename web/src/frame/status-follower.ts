// Follows one long native operation by polling its status: at most one poll in flight, the next
// one a fixed time after each answer or failure, for as long as that operation is the one
// followed. Answers of an earlier operation, or of an earlier start, are dropped.
import { GenerationToken } from "./generation";
import { SingleFlight } from "./single-flight";

export interface FollowerDeps {
  intervalMs: number;
  /** One status request for the operation id. */
  fetch(id: string): Promise<unknown>;
  /** A current answer; failed polls say nothing and show nothing. */
  show(status: unknown): void;
}

export class StatusFollower {
  private readonly generation = new GenerationToken();
  private id = "";
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly poll = new SingleFlight<void>();

  constructor(private readonly deps: FollowerDeps) {}

  /** The id being followed, "" when none. */
  activeId(): string {
    return this.id;
  }

  /** Follows a new operation, with a first poll at once. */
  start(id: string): void {
    this.generation.begin();
    this.id = id;
    this.clearTimer();
    void this.pollNow();
  }

  /** Stops following, unless another operation is followed by now; true when it stopped. */
  stop(id: string): boolean {
    if (this.id !== id) return false;
    this.generation.invalidate();
    this.clearTimer();
    this.id = "";
    return true;
  }

  /** A poll now; a poll already on its way is joined. */
  pollNow(): Promise<void> {
    return this.poll.run(() => this.pollOnce());
  }

  private async pollOnce(): Promise<void> {
    const generation = this.generation.current();
    const id = this.id;
    if (!id) return;
    let status: unknown;
    let answered = false;
    try {
      status = await this.deps.fetch(id);
      answered = true;
    } catch {
      // A failed poll says nothing; the next one follows all the same.
    }
    const current = this.generation.isCurrent(generation) && this.id === id;
    if (current && answered) this.deps.show(status);
    // A start that came while this poll ran joined it and still wants its own poll at once.
    if (current) this.schedule(this.deps.intervalMs);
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
}
