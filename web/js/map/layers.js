// Tiles and layers of the flat map: the tile cache, tile addresses, preparing features once and
// painting them per frame, and the loads of source, raster and grid layers.
import { project, tileUrl, tileDate, wmsUrl, cluster, passesFilter, parseBbox } from "./geo.js";

export const TILE_LIMIT = 500;
const DARK_FILTER = "invert(1) hue-rotate(180deg) grayscale(.65) brightness(.92) contrast(.9)";
const PHOTO = /satellite|imagery|aerial|photo|ortho/i;
const RAMP = [[30, 60, 140], [30, 160, 160], [240, 220, 60], [210, 50, 40]];
const LINK_TTL_MS = 50 * 60 * 1000;
const OVERVIEW_RETRY_MS = 20000;

const isNum = (v) => typeof v === "number" && Number.isFinite(v);
export const isAbort = (e) => !!e && (e.name === "AbortError" || e.code === 20);

// Tile images by address. "Oldest" is least recently used by a frame, and a tile the latest frame of
// any owner (the flat map, a globe) asked for or drew is kept even past the limit: dropping it would
// make that frame ask for it again, forever.
export class TileCache {
  constructor(onLoad, limit = TILE_LIMIT) {
    this.tiles = new Map();
    this.frames = {};
    this.onLoad = onLoad;
    this.limit = limit;
  }
  begin(owner) {
    this.frames[owner] = (this.frames[owner] || 0) + 1;
  }
  mark(t, owner) {
    if (owner) t.marks[owner] = this.frames[owner] || 0;
  }
  // The tile of an address, requested when new; null only when `request` is false and it is unknown.
  get(url, owner, request = true) {
    let t = this.tiles.get(url);
    if (t) {
      this.tiles.delete(url);
      this.tiles.set(url, t);
    } else {
      if (!request) return null;
      const img = new Image();
      t = { img, loaded: false, failed: false, marks: {} };
      // Public tile servers refuse requests that do not name the site.
      img.referrerPolicy = "origin";
      img.decoding = "async";
      img.onload = () => {
        t.loaded = true;
        this.onLoad && this.onLoad(t);
      };
      img.onerror = () => {
        t.failed = true;
      };
      this.tiles.set(url, t);
      img.src = url;
    }
    this.mark(t, owner);
    return t;
  }
  trim() {
    if (this.tiles.size <= this.limit) return;
    for (const [url, t] of this.tiles) {
      if (this.tiles.size <= this.limit) break;
      const live = Object.entries(t.marks).some(([o, f]) => this.frames[o] === f);
      if (!live) {
        t.img.onload = t.img.onerror = null;
        this.tiles.delete(url);
      }
    }
  }
  clear() {
    for (const t of this.tiles.values()) {
      t.img.onload = t.img.onerror = null;
      // Stops a load still under way.
      if (!t.loaded) t.img.removeAttribute("src");
    }
    this.tiles.clear();
  }
}

// How a server's tiles are addressed; any kind but "wms" is an XYZ template.
export function serverSource(server, date) {
  if (!server || typeof server.url !== "string" || !server.url) return null;
  const wms = String(server.kind || "").toLowerCase() === "wms";
  const d = tileDate(server, date);
  return {
    minZoom: isNum(server.min_zoom) ? server.min_zoom : 0,
    maxZoom: isNum(server.max_zoom) ? server.max_zoom : 19,
    address: wms ? (z, x, y) => wmsUrl(server.url, server.layers, z, x, y) : (z, x, y) => tileUrl(server.url, z, x, y, d),
  };
}

export function isPhoto(server) {
  return !!server && (PHOTO.test(String(server.name || "")) || PHOTO.test(String(server.url || "")));
}

export function basemapFilter(server, dark) {
  return server && dark && !isPhoto(server) ? DARK_FILTER : "none";
}

// The tile zoom for a view zoom, or null below the source's lowest zoom: asking for the lowest zoom's
// tiles of a zoomed-out view would need 4^(min - zoom) times the tiles of the view.
export function tileZoom(source, zoom) {
  const z = Math.round(zoom);
  if (z < source.minZoom) return null;
  return Math.max(source.minZoom, Math.min(source.maxZoom, z));
}

// Draws the visible tiles of one source; a missing tile is stood in for by a loaded parent (3 levels).
export function drawTiles(ctx, cache, owner, view, source, { alpha = 1, filter = "none" } = {}) {
  const tz = tileZoom(source, view.zoom);
  if (tz === null) return 0;
  const n = 2 ** tz;
  const world = view.worldPx;
  const size = world / n;
  const left = view.cx - view.w / 2 / world;
  const top = view.cy - view.h / 2 / world;
  const x0 = Math.max(0, Math.floor(left * n));
  const x1 = Math.min(n - 1, Math.ceil((left + view.w / world) * n) - 1);
  const y0 = Math.max(0, Math.floor(top * n));
  const y1 = Math.min(n - 1, Math.ceil((top + view.h / world) * n) - 1);
  ctx.save();
  ctx.globalAlpha = alpha;
  ctx.filter = filter;
  let count = 0;
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      const sx = (x / n - left) * world;
      const sy = (y / n - top) * world;
      const t = cache.get(source.address(tz, x, y), owner);
      count++;
      if (t.loaded) {
        ctx.drawImage(t.img, sx, sy, size + 0.5, size + 0.5);
        continue;
      }
      for (let up = 1; up <= 3 && tz - up >= 0; up++) {
        const pz = tz - up;
        const p = cache.get(source.address(pz, x >> up, y >> up), owner, false);
        if (!p || !p.loaded) continue;
        const part = 256 / 2 ** up;
        const px = (x - ((x >> up) << up)) * part;
        const py = (y - ((y >> up) << up)) * part;
        ctx.drawImage(p.img, px, py, part, part, sx, sy, size + 0.5, size + 0.5);
        break;
      }
    }
  }
  ctx.restore();
  return count;
}

function projectRing(ring) {
  const out = [];
  for (const p of Array.isArray(ring) ? ring : []) {
    if (Array.isArray(p) && isNum(p[0]) && isNum(p[1])) out.push(project(p[0], p[1]));
  }
  return out;
}

function addShapes(g, s) {
  if (!g || typeof g !== "object") return;
  const c = g.coordinates;
  switch (g.type) {
    case "Point": {
      const r = projectRing([c]);
      if (r.length) s.points.push(r[0]);
      break;
    }
    case "MultiPoint":
      s.points.push(...projectRing(c));
      break;
    case "LineString":
      s.lines.push(projectRing(c));
      break;
    case "MultiLineString":
      for (const l of Array.isArray(c) ? c : []) s.lines.push(projectRing(l));
      break;
    case "Polygon":
      s.polygons.push((Array.isArray(c) ? c : []).map(projectRing));
      break;
    case "MultiPolygon":
      for (const p of Array.isArray(c) ? c : []) s.polygons.push((Array.isArray(p) ? p : []).map(projectRing));
      break;
    case "GeometryCollection":
      for (const x of Array.isArray(g.geometries) ? g.geometries : []) addShapes(x, s);
      break;
  }
}

// Projected once when data arrives; frames only read it.
export function prepareItem(feature) {
  const shapes = { points: [], lines: [], polygons: [] };
  addShapes(feature && feature.type === "Feature" ? feature.geometry : feature, shapes);
  let box = null;
  const grow = (p) => {
    if (!box) box = [p[0], p[1], p[0], p[1]];
    else {
      if (p[0] < box[0]) box[0] = p[0];
      if (p[1] < box[1]) box[1] = p[1];
      if (p[0] > box[2]) box[2] = p[0];
      if (p[1] > box[3]) box[3] = p[1];
    }
  };
  shapes.points.forEach(grow);
  shapes.lines.forEach((l) => l.forEach(grow));
  shapes.polygons.forEach((rs) => rs.forEach((r) => r.forEach(grow)));
  if (!box) return null;
  return { feature, box, shapes, onlyPoints: !shapes.lines.length && !shapes.polygons.length };
}

export function prepare(features, filter) {
  const items = [];
  for (const f of Array.isArray(features) ? features : []) {
    if (!passesFilter(f && f.properties, filter)) continue;
    const it = prepareItem(f);
    if (it) items.push(it);
  }
  return items;
}

export function featuresOf(collection) {
  if (Array.isArray(collection)) return collection;
  return collection && Array.isArray(collection.features) ? collection.features : [];
}

export function featureId(f) {
  if (!f) return null;
  if (f.id !== undefined && f.id !== null) return String(f.id);
  const p = f.properties || {};
  if (p.id !== undefined && p.id !== null) return String(p.id);
  if (p.fid !== undefined && p.fid !== null) return String(p.fid);
  return null;
}

function clusterLabel(n) {
  return n > 999 ? (n / 1000).toFixed(1) + "k" : String(n);
}

function tracePath(ctx, ring, toScreen, close) {
  for (let i = 0; i < ring.length; i++) {
    const [x, y] = toScreen(ring[i]);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  if (close) ctx.closePath();
}

// One vector layer in one frame. `colors` holds the theme's resolved colours; `colorOf` resolves a
// style colour. Answers the number of labels drawn so the frame can keep to its limit.
export function paint(ctx, items, view, { style = {}, opacity = 1, colors, colorOf, labelsLeft = 250, emphasis } = {}) {
  const world = view.worldPx;
  const left = view.cx - view.w / 2 / world;
  const top = view.cy - view.h / 2 / world;
  const margin = 10 / world;
  const right = left + view.w / world;
  const bottom = top + view.h / world;
  const toScreen = (p) => [(p[0] - left) * world, (p[1] - top) * world];
  const width = isNum(style.width) ? style.width : 2;
  const fillOpacity = isNum(style.fill_opacity) ? style.fill_opacity : 0.25;
  const base = style.color ? colorOf(style.color) : null;
  const pts = [];
  const shown = [];
  ctx.save();
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  for (const it of items) {
    const b = it.box;
    if (b[2] < left - margin || b[0] > right + margin || b[3] < top - margin || b[1] > bottom + margin) continue;
    const color = emphasis || base || colorOf(it.feature && it.feature.properties && it.feature.properties.color) || colors.accent;
    shown.push(it);
    const s = it.shapes;
    if (s.polygons.length) {
      ctx.beginPath();
      for (const rings of s.polygons) for (const r of rings) tracePath(ctx, r, toScreen, true);
      ctx.globalAlpha = fillOpacity * opacity;
      ctx.fillStyle = color;
      ctx.fill("evenodd");
      ctx.globalAlpha = opacity;
      ctx.strokeStyle = color;
      ctx.lineWidth = width;
      ctx.stroke();
    }
    if (s.lines.length) {
      ctx.beginPath();
      for (const l of s.lines) tracePath(ctx, l, toScreen, false);
      ctx.globalAlpha = opacity;
      ctx.strokeStyle = color;
      ctx.lineWidth = width;
      ctx.stroke();
    }
    for (const p of s.points) {
      const [x, y] = toScreen(p);
      if (x < -10 || y < -10 || x > view.w + 10 || y > view.h + 10) continue;
      pts.push({ x, y, color });
    }
  }
  ctx.globalAlpha = opacity;
  const groups = cluster(pts);
  for (const g of groups) {
    ctx.beginPath();
    if (g.count > 1) {
      ctx.arc(g.x, g.y, Math.min(22, 11 + 2.2 * Math.log2(g.count)), 0, 2 * Math.PI);
      ctx.globalAlpha = 0.85 * opacity;
      ctx.fillStyle = g.first.color;
      ctx.fill();
      ctx.globalAlpha = opacity;
      ctx.lineWidth = 2;
      ctx.strokeStyle = colors.surface;
      ctx.stroke();
      ctx.fillStyle = "#ffffff";
      ctx.font = "bold 11px " + colors.font;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(clusterLabel(g.count), g.x, g.y);
    } else {
      ctx.arc(g.x, g.y, Math.max(4, width + 2), 0, 2 * Math.PI);
      ctx.fillStyle = g.first.color;
      ctx.fill();
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = colors.surface;
      ctx.stroke();
    }
  }
  let labels = 0;
  if (style.label_field && labelsLeft > 0) {
    ctx.globalAlpha = opacity;
    ctx.font = "12px " + colors.font;
    ctx.textAlign = "center";
    ctx.lineJoin = "round";
    ctx.lineWidth = 3;
    ctx.strokeStyle = colors.surface;
    ctx.fillStyle = colors.text;
    for (const it of shown) {
      if (labels >= labelsLeft) break;
      const v = it.feature && it.feature.properties ? it.feature.properties[style.label_field] : undefined;
      if (v === undefined || v === null || v === "") continue;
      const text = [...String(v)].slice(0, 40).join("");
      const [bx0, by0] = toScreen([it.box[0], it.box[1]]);
      const [bx1, by1] = toScreen([it.box[2], it.box[3]]);
      const x = (bx0 + bx1) / 2;
      const y = it.onlyPoints ? by1 + 8 : (by0 + by1) / 2 - 6;
      if (x < 0 || y < 0 || x > view.w || y > view.h) continue;
      ctx.textBaseline = it.onlyPoints ? "top" : "bottom";
      ctx.strokeText(text, x, y);
      ctx.fillText(text, x, y);
      labels++;
    }
  }
  ctx.restore();
  return labels;
}

function rampColor(t) {
  const f = Math.max(0, Math.min(1, t)) * 3;
  const i = Math.min(2, Math.floor(f));
  const k = f - i;
  return RAMP[i].map((c, j) => Math.round(c + (RAMP[i + 1][j] - c) * k));
}

// A grid of values as a small picture, painted once when it arrives.
export function gridPicture(grid) {
  const w = grid && Number.isInteger(grid.width) ? grid.width : 0;
  const h = grid && Number.isInteger(grid.height) ? grid.height : 0;
  const box = parseBbox(grid && grid.bbox);
  if (w <= 0 || h <= 0 || !box || !Array.isArray(grid.values)) return null;
  const min = isNum(grid.min) ? grid.min : 0;
  const max = isNum(grid.max) ? grid.max : 1;
  const span = max === min ? 1 : max - min;
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const c = canvas.getContext("2d");
  const data = c.createImageData(w, h);
  for (let y = 0; y < h; y++) {
    const row = Array.isArray(grid.values[y]) ? grid.values[y] : [];
    for (let x = 0; x < w; x++) {
      const v = row[x];
      if (!isNum(v)) continue;
      const [r, g, b] = rampColor((v - min) / span);
      const o = (y * w + x) * 4;
      data.data[o] = r;
      data.data[o + 1] = g;
      data.data[o + 2] = b;
      data.data[o + 3] = 200;
    }
  }
  c.putImageData(data, 0, 0);
  return { canvas, bbox: box };
}

export function drawPicture(ctx, view, pic, alpha) {
  const world = view.worldPx;
  const left = view.cx - view.w / 2 / world;
  const top = view.cy - view.h / 2 / world;
  const [x0, y0] = project(pic.bbox[0], pic.bbox[3]);
  const [x1, y1] = project(pic.bbox[2], pic.bbox[1]);
  ctx.save();
  ctx.globalAlpha = alpha;
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(pic.canvas, (x0 - left) * world, (y0 - top) * world, (x1 - x0) * world, (y1 - y0) * world);
  ctx.restore();
}

// The tile link of a stored picture holds a key that lasts an hour, so it is asked again after 50
// minutes; while zoomed-out copies are being made it is asked again soon so the whole picture shows.
export async function refreshRaster(rec, { command, now, onReady, onError }) {
  if (rec.asking || (rec.askAt && now < rec.askAt)) return;
  rec.asking = true;
  const args = { file: rec.spec.file };
  if (rec.spec.classes) args.classes = rec.spec.classes;
  try {
    const a = await command("geo.raster_tiles", args, rec.abort.signal);
    if (rec.gone) return;
    rec.raster = a && typeof a.url_template === "string" ? {
      url: a.url_template,
      min_zoom: isNum(a.min_zoom) ? a.min_zoom : 0,
      max_zoom: isNum(a.max_zoom) ? a.max_zoom : 19,
    } : null;
    rec.askAt = now + (a && a.preparing_overviews ? OVERVIEW_RETRY_MS : LINK_TTL_MS);
    if (!rec.raster) throw new Error("The picture could not be loaded.");
    onReady();
  } catch (e) {
    if (rec.gone || isAbort(e)) return;
    rec.askAt = now + LINK_TTL_MS;
    onError("The picture could not be loaded.");
  } finally {
    rec.asking = false;
  }
}

// The source box: the view widened by a quarter of its size on each side, in degrees, within the world.
export function loadBox(bounds) {
  const [w, s, e, n] = bounds;
  const dx = (e - w) / 4;
  const dy = (n - s) / 4;
  return [Math.max(-180, w - dx), Math.max(-85, s - dy), Math.min(180, e + dx), Math.min(85, n + dy)];
}

export function inside(inner, outer) {
  return !!outer && inner[0] >= outer[0] && inner[1] >= outer[1] && inner[2] <= outer[2] && inner[3] <= outer[3];
}
