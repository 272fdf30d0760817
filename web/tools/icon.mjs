// Draws the brand icon, a lens with a spark inside, as a PNG. Shapes are signed distance
// fields so edges are anti-aliased without supersampling; the output is deterministic.
import { encodePng } from "./png.mjs";

/** @typedef {[number, number, number]} Rgb */

/** @param {string} hex @returns {Rgb} */
function rgb(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** @param {Rgb} a @param {Rgb} b @param {number} t @returns {Rgb} */
function mix(a, b, t) {
  const u = Math.min(1, Math.max(0, t));
  return [a[0] + (b[0] - a[0]) * u, a[1] + (b[1] - a[1]) * u, a[2] + (b[2] - a[2]) * u];
}

const coverage = (/** @type {number} */ d) => Math.min(1, Math.max(0, 0.5 - d));

/**
 * Distance from (x, y) to a rounded square centred at c with half side h and corner radius r.
 * @param {number} x @param {number} y @param {number} c @param {number} h @param {number} r
 */
function roundedSquare(x, y, c, h, r) {
  const qx = Math.abs(x - c) - h + r;
  const qy = Math.abs(y - c) - h + r;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - r;
}

/**
 * Distance from (x, y) to the segment a-b thickened by radius r.
 * @param {number} x @param {number} y @param {number} ax @param {number} ay
 * @param {number} bx @param {number} by @param {number} r
 */
function capsule(x, y, ax, ay, bx, by, r) {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const t = Math.min(1, Math.max(0, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - dx * t, py - dy * t) - r;
}

/**
 * Distance (approximate) to a rhombus centred at (cx, cy) with half diagonals a and b.
 * @param {number} x @param {number} y @param {number} cx @param {number} cy
 * @param {number} a @param {number} b
 */
function rhombus(x, y, cx, cy, a, b) {
  const qx = Math.abs(x - cx), qy = Math.abs(y - cy);
  return (qx * b + qy * a - a * b) / Math.hypot(a, b);
}

/**
 * @param {number} size edge length in pixels
 * @returns {Buffer} the PNG file
 */
export function drawIcon(size = 512) {
  const s = size / 512; // the drawing is laid out on a 512 grid
  const pixels = new Uint8Array(size * size * 4);
  const bgTop = rgb("#13203a"), bgBottom = rgb("#090b10");
  const ringA = rgb("#7ca9ff"), ringB = rgb("#a58bff");
  const glassCentre = rgb("#1c2f55"), glassEdge = rgb("#0d1624");
  const spark = rgb("#f4f6fb");
  const lens = { x: 232 * s, y: 232 * s, inner: 112 * s, outer: 150 * s };

  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const px = x + 0.5, py = y + 0.5;
      /** @type {Rgb} */ let colour = [0, 0, 0];
      let alpha = 0;
      const over = (/** @type {Rgb} */ c, /** @type {number} */ a) => {
        if (a <= 0) return;
        const out = a + alpha * (1 - a);
        const blend = (/** @type {number} */ i) => (c[i] * a + colour[i] * alpha * (1 - a)) / out;
        colour = [blend(0), blend(1), blend(2)];
        alpha = out;
      };

      over(mix(bgTop, bgBottom, py / size), coverage(roundedSquare(px, py, size / 2, 240 * s, 112 * s)));

      const r = Math.hypot(px - lens.x, py - lens.y);
      over(mix(glassCentre, glassEdge, r / lens.inner), coverage(r - lens.inner));
      // A soft highlight on the glass, upper left.
      const hl = Math.hypot((px - 190 * s) / 1.6, py - 170 * s) - 34 * s;
      over([255, 255, 255], 0.16 * coverage(hl / (8 * s)) * coverage(r - lens.inner));

      const diagonal = (px + py) / (2 * size);
      const ringColour = mix(ringA, ringB, diagonal * 1.4 - 0.2);
      over(ringColour, coverage(Math.abs(r - (lens.inner + lens.outer) / 2) - (lens.outer - lens.inner) / 2));
      over(ringColour, coverage(capsule(px, py, 338 * s, 338 * s, 410 * s, 410 * s, 26 * s)));

      const star = Math.min(
        rhombus(px, py, lens.x, lens.y, 64 * s, 14 * s),
        rhombus(px, py, lens.x, lens.y, 14 * s, 64 * s),
      );
      over(spark, coverage(star));
      over(ringA, 0.9 * coverage(Math.hypot(px - 292 * s, py - 176 * s) - 10 * s));

      const o = (y * size + x) * 4;
      pixels[o] = Math.round(colour[0]);
      pixels[o + 1] = Math.round(colour[1]);
      pixels[o + 2] = Math.round(colour[2]);
      pixels[o + 3] = Math.round(alpha * 255);
    }
  }
  return encodePng(size, size, pixels);
}
