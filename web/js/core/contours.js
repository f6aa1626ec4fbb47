// Contour-line artwork drawn from a made-up landscape: the same arguments always give the same picture.
import { svg } from "./dom.js";

export function hash(x, y, seed) {
  let n = (Math.imul(x, 374761393) + Math.imul(y, 668265263) + Math.imul(seed, 2147483647)) | 0;
  n = Math.imul(n ^ (n >>> 13), 1274126177);
  return ((n ^ (n >>> 16)) >>> 0) / 4294967295;
}

const smooth = (t) => t * t * (3 - 2 * t);

function noise(x, y, seed) {
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const tx = smooth(x - x0);
  const ty = smooth(y - y0);
  const a = hash(x0, y0, seed);
  const b = hash(x0 + 1, y0, seed);
  const c = hash(x0, y0 + 1, seed);
  const d = hash(x0 + 1, y0 + 1, seed);
  const top = a + (b - a) * tx;
  const bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

function height(i, j, seed) {
  const x = i / 6;
  const y = j / 6;
  return 0.7 * noise(0.9 * x, 0.9 * y, seed) + 0.3 * noise(2.1 * x + 7, 2.1 * y + 3, seed + 1);
}

// Which edges each corner pattern joins (t top, r right, b bottom, l left).
const JOINS = { 1: ["lb"], 2: ["br"], 3: ["lr"], 4: ["tr"], 5: ["tl", "br"], 6: ["tb"], 7: ["tl"], 8: ["tl"], 9: ["tb"], 10: ["tr", "lb"], 11: ["tr"], 12: ["lr"], 13: ["br"], 14: ["lb"] };

const cache = new Map();

export function contourPath(width = 800, height_ = 500, seed = 1, levels = 8, cell = 22) {
  const key = [width, height_, seed, levels, cell].join(",");
  if (cache.has(key)) return cache.get(key);
  const cols = Math.ceil(width / cell) + 1;
  const rows = Math.ceil(height_ / cell) + 1;
  const g = [];
  for (let j = 0; j < rows; j++) {
    const row = [];
    for (let i = 0; i < cols; i++) row.push(height(i, j, seed));
    g.push(row);
  }
  const frac = (a, b, lv) => (a === b ? 0.5 : Math.max(0, Math.min(1, (lv - a) / (b - a))));
  const parts = [];
  for (let k = 1; k <= levels; k++) {
    const lv = k / (levels + 1);
    for (let j = 0; j < rows - 1; j++) {
      for (let i = 0; i < cols - 1; i++) {
        const tl = g[j][i];
        const tr = g[j][i + 1];
        const br = g[j + 1][i + 1];
        const bl = g[j + 1][i];
        const bits = (tl > lv ? 8 : 0) | (tr > lv ? 4 : 0) | (br > lv ? 2 : 0) | (bl > lv ? 1 : 0);
        const joins = JOINS[bits];
        if (!joins) continue;
        const x = i * cell;
        const y = j * cell;
        const pt = {
          t: () => [x + frac(tl, tr, lv) * cell, y],
          r: () => [x + cell, y + frac(tr, br, lv) * cell],
          b: () => [x + frac(bl, br, lv) * cell, y + cell],
          l: () => [x, y + frac(tl, bl, lv) * cell],
        };
        for (const pair of joins) {
          const [a, b] = [pt[pair[0]](), pt[pair[1]]()];
          parts.push(`M${Math.round(a[0])} ${Math.round(a[1])}L${Math.round(b[0])} ${Math.round(b[1])}`);
        }
      }
    }
  }
  const d = parts.join("");
  cache.set(key, d);
  return d;
}

export function contours({ width = 800, height: ht = 500, seed = 1, levels = 8, cell = 22, className } = {}) {
  return svg("svg", { class: ["contours", className], viewBox: `0 0 ${width} ${ht}`, preserveAspectRatio: "xMidYMid slice", "aria-hidden": "true", focusable: "false" },
    svg("path", { d: contourPath(width, ht, seed, levels, cell), fill: "none", stroke: "currentColor", "stroke-width": 1 }));
}
