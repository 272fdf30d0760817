// A small in-memory cache that keeps the most recently stored or read entries: storing or reading
// a key makes it the newest, and beyond the capacity the oldest entries go first.
export class LruCache<V> {
  private readonly entries = new Map<string, V>();

  constructor(readonly capacity: number) {}

  get size(): number {
    return this.entries.size;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  /** The value, which becomes the newest entry; undefined when absent. */
  get(key: string): V | undefined {
    if (!this.entries.has(key)) return undefined;
    const value = this.entries.get(key)!;
    this.entries.delete(key);
    this.entries.set(key, value);
    return value;
  }

  /** The value without making it the newest. */
  peek(key: string): V | undefined {
    return this.entries.get(key);
  }

  set(key: string, value: V): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.capacity) this.entries.delete(this.entries.keys().next().value!);
  }

  delete(key: string): boolean {
    return this.entries.delete(key);
  }

  /** Moves a value to a new key (as the newest entry); nothing when the old key is absent. */
  rename(from: string, to: string): void {
    if (from === to || !this.entries.has(from)) return;
    const value = this.entries.get(from)!;
    this.entries.delete(from);
    this.set(to, value);
  }

  keys(): string[] {
    return [...this.entries.keys()];
  }
}
