import { describe, expect, it } from "vitest";
import { cppStringLiteral } from "../../tools/embed-assets.mjs";

/** Reads adjacent C++ string literals back into bytes (only the forms the writer emits). */
function parseLiterals(source: string): number[] {
  const bytes: number[] = [];
  for (const [, body] of source.matchAll(/"((?:[^"\\]|\\[0-7]{3})*)"/g)) {
    for (let i = 0; i < body.length; i++) {
      if (body[i] === "\\") {
        bytes.push(Number.parseInt(body.slice(i + 1, i + 4), 8));
        i += 3;
      } else {
        bytes.push(body.charCodeAt(i));
      }
    }
  }
  return bytes;
}

describe("C++ string literal", () => {
  it("round-trips every byte value, escapes that meet digits, quotes and trigraph marks", () => {
    const tricky = new TextEncoder().encode('\u0000123"\\??=?\n9');
    const all = Uint8Array.from({ length: 256 * 3 }, (_, i) => (i * 7) % 256);
    for (const bytes of [tricky, all, new Uint8Array(0)]) {
      const literal = cppStringLiteral(bytes);
      expect(literal).not.toContain("??");
      expect(parseLiterals(literal)).toEqual([...bytes]);
    }
  });
});
