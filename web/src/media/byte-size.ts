// Byte sizes as the maintenance screens and the image details show them: gigabytes with two
// decimals, megabytes with one, else whole bytes. There is deliberately no kilobyte step.
const GIGABYTE = 1024 ** 3;
const MEGABYTE = 1024 ** 2;

/** Anything that is not a finite number, and any negative value, shows as 0 bytes. */
export function formatBytes(bytes: unknown): string {
  const value = typeof bytes === "number" && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  if (value >= GIGABYTE) return `${(value / GIGABYTE).toFixed(2)} GB`;
  if (value >= MEGABYTE) return `${(value / MEGABYTE).toFixed(1)} MB`;
  return `${value} bytes`;
}
