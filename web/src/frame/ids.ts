// Identifiers the page makes for its own requests: a random UUID from the platform's
// cryptographic generator, built from its random bytes where randomUUID is not offered.
export function randomUuid(random: Pick<Crypto, "getRandomValues"> & Partial<Pick<Crypto, "randomUUID">> = crypto): string {
  if (typeof random.randomUUID === "function") return random.randomUUID();
  const bytes = random.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * The id of a long native operation the page follows by polling: a random UUID from the
 * platform's generator; without one, the prefix, the time and random hexadecimal digits joined
 * by "-". Both forms are letters, digits and "-", well within the native limit of 80 characters
 * for any command name as the prefix.
 */
export function operationRequestId(
  prefix: string,
  source: { randomUUID?: () => string } | undefined = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  if (typeof source?.randomUUID === "function") return source.randomUUID();
  return `${prefix}-${now()}-${random().toString(16).slice(2) || "0"}`;
}
