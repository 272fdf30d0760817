import { inflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { drawIcon } from "../../tools/icon.mjs";
import { crc32, encodePng } from "../../tools/png.mjs";

/** Splits a PNG into its chunks, checking each CRC. */
function chunks(png: Buffer) {
  expect([...png.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const out: { type: string; data: Buffer }[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    expect(png.readUInt32BE(at + 8 + length), `CRC of ${type}`).toBe(crc32(png.subarray(at + 4, at + 8 + length)));
    out.push({ type, data });
    at += 12 + length;
  }
  return out;
}

describe("PNG writer", () => {
  it("computes the standard CRC-32", () => {
    expect(crc32(new TextEncoder().encode("123456789"))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array(0))).toBe(0);
  });

  it("writes header, filtered rows and end chunk", () => {
    const pixels = Uint8Array.from([255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4]);
    const parts = chunks(encodePng(2, 2, pixels));
    expect(parts.map((c) => c.type)).toEqual(["IHDR", "IDAT", "IEND"]);
    const header = parts[0].data;
    expect([header.readUInt32BE(0), header.readUInt32BE(4), ...header.subarray(8)]).toEqual([2, 2, 8, 6, 0, 0, 0]);
    expect([...inflateSync(parts[1].data)]).toEqual([0, ...pixels.subarray(0, 8), 0, ...pixels.subarray(8)]);
  });

  it.each([
    [0, 1, 0],
    [1, 1, 3],
    [2, 1.5, 12],
  ])("refuses %s x %s with %s bytes", (w, h, n) => {
    expect(() => encodePng(w, h, new Uint8Array(n))).toThrow();
  });
});

describe("icon", () => {
  it("is a deterministic square RGBA image, transparent outside its rounded tile", () => {
    const icon = drawIcon(64);
    expect(drawIcon(64).equals(icon)).toBe(true);
    const [header, ...rest] = chunks(icon);
    expect([header.data.readUInt32BE(0), header.data.readUInt32BE(4), header.data[9]]).toEqual([64, 64, 6]);
    const raw = inflateSync(Buffer.concat(rest.filter((c) => c.type === "IDAT").map((c) => c.data)));
    const alpha = (x: number, y: number) => raw[y * (64 * 4 + 1) + 1 + x * 4 + 3];
    expect(alpha(0, 0)).toBe(0);
    expect(alpha(63, 63)).toBe(0);
    expect(alpha(32, 32)).toBe(255);
  });
});
