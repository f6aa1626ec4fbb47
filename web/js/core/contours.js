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

// Which edges each corner pattern joins (t top, r right, b bottom, l left), indexed by the corners above the level.
const JOINS = [null, ["lb"], ["br"], ["lr"], ["tr"], ["tl", "br"], ["tb"], ["tl"], ["tl"], ["tb"], ["tr", "lb"], ["tr"], ["lr"], ["br"], ["lb"], null];

const cache = new Map();

const frac = (a, b, lv) => (a === b ? 0.5 : Math.max(0, Math.min(1, (lv - a) / (b - a))));

// Where the level crosses one edge of the cell whose top left corner is (x, y), rounded as the path writes it.
function crossing(edge, x, y, cell, tl, tr, br, bl, lv) {
  if (edge === "t") return Math.round(x + frac(tl, tr, lv) * cell) + " " + y;
  if (edge === "r") return x + cell + " " + Math.round(y + frac(tr, br, lv) * cell);
  if (edge === "b") return Math.round(x + frac(bl, br, lv) * cell) + " " + (y + cell);
  return x + " " + Math.round(y + frac(tl, bl, lv) * cell);
}

// A grid of thumbnails asks for many of these at once, so the loop builds no objects per cell.
export function contourPath(width = 800, height_ = 500, seed = 1, levels = 8, cell = 22) {
  const key = width + "," + height_ + "," + seed + "," + levels + "," + cell;
  const known = cache.get(key);
  if (known !== undefined) return known;
  const cols = Math.ceil(width / cell) + 1;
  const rows = Math.ceil(height_ / cell) + 1;
  const g = new Float64Array(rows * cols);
  for (let j = 0; j < rows; j++) for (let i = 0; i < cols; i++) g[j * cols + i] = height(i, j, seed);
  let d = "";
  for (let k = 1; k <= levels; k++) {
    const lv = k / (levels + 1);
    for (let j = 0; j < rows - 1; j++) {
      const y = j * cell;
      for (let i = 0; i < cols - 1; i++) {
        const at = j * cols + i;
        const tl = g[at];
        const tr = g[at + 1];
        const br = g[at + cols + 1];
        const bl = g[at + cols];
        const joins = JOINS[(tl > lv ? 8 : 0) | (tr > lv ? 4 : 0) | (br > lv ? 2 : 0) | (bl > lv ? 1 : 0)];
        if (!joins) continue;
        const x = i * cell;
        for (const pair of joins) {
          d += "M" + crossing(pair[0], x, y, cell, tl, tr, br, bl, lv) + "L" + crossing(pair[1], x, y, cell, tl, tr, br, bl, lv);
        }
      }
    }
  }
  cache.set(key, d);
  return d;
}

export function contours({ width = 800, height: ht = 500, seed = 1, levels = 8, cell = 22, className } = {}) {
  return svg("svg", { class: ["contours", className], viewBox: `0 0 ${width} ${ht}`, preserveAspectRatio: "xMidYMid slice", "aria-hidden": "true", focusable: "false" },
    svg("path", { d: contourPath(width, ht, seed, levels, cell), fill: "none", stroke: "currentColor", "stroke-width": 1 }));
}
