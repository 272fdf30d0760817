// The keys of a row of tabs: Left and Right move to the neighbour (wrapping), Home and End to
// the first and last tab.

/** The index of the tab the key moves to, or -1 for a key that moves nothing. */
export function tabKeyTarget(key: string, at: number, count: number): number {
  if (count === 0) return -1;
  if (key === "ArrowLeft") return (at - 1 + count) % count;
  if (key === "ArrowRight") return (at + 1) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return -1;
}
