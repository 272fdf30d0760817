// At most one task of a kind runs at a time; a second request while it runs joins the first.
export class SingleFlight<T> {
  private running: Promise<T> | null = null;

  /** Returns the running task's promise, or starts `task` on the next microtask. */
  run(task: () => T | Promise<T>): Promise<T> {
    if (this.running) return this.running;
    const started = Promise.resolve().then(task);
    this.running = started;
    // Registered before any caller can await, so the runner is free again by the time they resume.
    const forget = () => {
      if (this.running === started) this.running = null;
    };
    started.then(forget, forget);
    return started;
  }

  active(): boolean {
    return this.running !== null;
  }
}
