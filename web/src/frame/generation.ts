// A counter per kind of asynchronous request: a task takes a token when it starts and applies its
// result only while that token is still current, so a late answer never overwrites newer state.
export class GenerationToken {
  private counter = 0;

  /** Starts a newer request of this kind; every older token becomes void. */
  begin(): number {
    this.counter += 1;
    return this.counter;
  }

  /** Voids every outstanding token without starting anything. */
  invalidate(): void {
    this.counter += 1;
  }

  isCurrent(token: number): boolean {
    return token === this.counter;
  }

  current(): number {
    return this.counter;
  }
}
