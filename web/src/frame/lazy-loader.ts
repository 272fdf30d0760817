// Loads thumbnails only while they are near the viewport, at most four at a time, and releases
// them again when they scroll away or leave the page.
export const LAZY_CONCURRENCY = 4;
export const LAZY_MARGIN = "320px";

export interface ViewportWatcher<T> {
  observe(target: T): void;
  unobserve(target: T): void;
}

/** Makes a watcher that reports targets entering and leaving the (widened) viewport. */
export type WatcherFactory<T> = (changed: (target: T, inView: boolean) => void) => ViewportWatcher<T>;

interface Entry<T> {
  group: string;
  target: T;
  load: (target: T) => unknown;
  release: (target: T) => void;
  current: boolean;
  pending: boolean;
  queued: boolean;
  visible: boolean;
}

/** Intersection observers with the pre-load margin, or none when the web view has none. */
export function intersectionWatcher(): WatcherFactory<Element> | null {
  if (typeof IntersectionObserver === "undefined") return null;
  return (changed) => {
    const observer = new IntersectionObserver(
      (records) => {
        for (const record of records) changed(record.target, record.isIntersecting);
      },
      { rootMargin: LAZY_MARGIN },
    );
    return { observe: (t) => observer.observe(t), unobserve: (t) => observer.unobserve(t) };
  };
}

export class LazyLoader<T extends object> {
  private readonly entries = new Map<T, Entry<T>>();
  private readonly queue = new Set<Entry<T>>();
  private loading = 0;
  private readonly watcher: ViewportWatcher<T> | null;

  constructor(
    watcher: WatcherFactory<T> | null,
    private readonly inPage: (target: T) => boolean = (target) => (target as unknown as Node).isConnected !== false,
    private readonly concurrency = LAZY_CONCURRENCY,
  ) {
    this.watcher = watcher ? watcher((target, inView) => this.viewportChanged(target, inView)) : null;
  }

  sync(group: string, targets: Iterable<T>, load: (target: T) => unknown, release: (target: T) => void): void {
    const wanted = new Set(targets);
    for (const entry of [...this.entries.values()]) {
      if (entry.group === group && !wanted.has(entry.target)) this.drop(entry);
    }
    for (const target of wanted) {
      let entry = this.entries.get(target);
      if (entry) {
        Object.assign(entry, { group, load, release, current: true });
      } else {
        entry = { group, target, load, release, current: true, pending: false, queued: false, visible: !this.watcher };
        this.entries.set(target, entry);
        this.watcher?.observe(target);
      }
      if (entry.visible) this.enqueue(entry);
    }
    this.drain();
  }

  isVisible(target: T): boolean {
    return this.entries.get(target)?.visible === true;
  }

  clear(group?: string): void {
    for (const entry of [...this.entries.values()]) {
      if (group === undefined || entry.group === group) this.drop(entry);
    }
  }

  activeCount(): number {
    return this.loading;
  }

  queuedCount(): number {
    return this.queue.size;
  }

  private viewportChanged(target: T, inView: boolean): void {
    const entry = this.entries.get(target);
    if (!entry) return;
    entry.visible = inView;
    if (inView) {
      this.enqueue(entry);
      this.drain();
    } else {
      entry.release(target);
    }
  }

  private enqueue(entry: Entry<T>): void {
    entry.queued = true;
    this.queue.add(entry);
  }

  private drain(): void {
    while (this.loading < this.concurrency && this.queue.size > 0) {
      const entry: Entry<T> = this.queue.values().next().value!;
      this.queue.delete(entry);
      entry.queued = false;
      if (!entry.current) continue;
      if (!this.inPage(entry.target)) {
        this.drop(entry);
        continue;
      }
      if (!entry.visible || entry.pending) continue;
      entry.pending = true;
      this.loading += 1;
      Promise.resolve()
        .then(() => entry.load(entry.target))
        .catch(() => undefined)
        .then(() => this.settled(entry));
    }
  }

  private settled(entry: Entry<T>): void {
    entry.pending = false;
    this.loading -= 1;
    if (!entry.current || !this.inPage(entry.target)) this.drop(entry);
    else if (!entry.visible) entry.release(entry.target);
    this.drain();
  }

  private drop(entry: Entry<T>): void {
    entry.current = false;
    if (this.entries.get(entry.target) === entry) {
      this.entries.delete(entry.target);
      this.watcher?.unobserve(entry.target);
    }
    this.queue.delete(entry);
    entry.queued = false;
    entry.release(entry.target);
  }
}
