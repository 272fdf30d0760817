// Byte sizes as the maintenance screens and the image details show them.
const MB = 1024 ** 2;
const GB = 1024 ** 3;

/** "<n> GB" with 2 decimals, "<n> MB" with 1 decimal, else "<n> bytes". */
export function formatBytes(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(2)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${bytes} bytes`;
}
