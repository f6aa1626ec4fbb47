// The flat Web Mercator map on a 2D canvas: view, input, frames, layers, markers and controls.
import { Vuo } from "../core/vuo.js";
import { h } from "../core/dom.js";
import { project, unproject, hitProjected, graticuleStep, collectionBounds, unionBounds, tileUrl, tileDate, wmsUrl } from "./geo.js";
import {
  TileCache, serverSource, basemapFilter as filterFor, drawTiles, prepare, prepareItem, featuresOf, featureId, paint,
  gridPicture, drawPicture, refreshRaster, loadBox, inside, isAbort,
} from "./layers.js";
import { startDrawing } from "./draw.js";

export { circlePolygon, geomBounds } from "./geo.js";

const MAX_ZOOM = 19;
const TOKENS = { surface2: "--surface-2", surface: "--surface", bg: "--bg", text: "--text", muted: "--muted", border: "--border", accent: "--accent", accentText: "--accent-fill-text" };
const ALL_CONTROLS = ["zoom", "scale", "coords"];
const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const isLonLat = (c) => Array.isArray(c) && c.length >= 2 && isNum(c[0]) && isNum(c[1]);
const clamp = (v, a, b) => Math.max(a, Math.min(b, v));
const thousands = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");

// Server look-ups are asked once per page load; a failure is remembered too.
const serverCache = new Map();
let catalogue = null;
function catalogueServers() {
  if (!catalogue) {
    catalogue = Vuo.api.command("maps.layer_catalog", {}).then((a) => (Array.isArray(a && a.servers) ? a.servers : []), () => null);
  }
  return catalogue;
}

export function resolveServer(id) {
  if (!id || id === "none") return Promise.resolve(null);
  if (!serverCache.has(id)) {
    serverCache.set(id, (async () => {
      const list = await catalogueServers();
      const hit = list && list.find((s) => s && s.id === id);
      if (hit) return hit;
      try {
        return await Vuo.api.getOne("map_servers", id);
      } catch {
        return null;
      }
    })());
  }
  return serverCache.get(id);
}

let basemapPromise = null;
export function defaultBasemap() {
  if (!basemapPromise) {
    basemapPromise = catalogueServers().then((list) => {
      const maps = (list || []).filter((s) => s && s.basemap);
      return maps.find((s) => s.cost !== "paid") || maps[0] || null;
    });
  }
  return basemapPromise;
}

function scaleFor(lat, worldPx) {
  const kmPerPx = (40075.016686 * Math.cos((lat * Math.PI) / 180)) / worldPx;
  const target = 90 * kmPerPx;
  const pow = 10 ** Math.floor(Math.log10(target));
  const km = [10, 5, 2, 1].map((m) => m * pow).find((v) => v <= target) || pow;
  return { km, px: km / kmPerPx, text: km >= 1 ? thousands(Math.round(km)) + " km" : Math.round(km * 1000) + " m" };
}

export class VuoMap {
  constructor(el, options = {}) {
    this.el = el;
    this.options = options;
    this.listeners = new Map();
    this.records = new Map();
    this.counter = 0;
    this.markers = new Map();
    this.added = [];
    this.w = 0;
    this.h = 0;
    this.cx = 0.5;
    this.cy = 0.5;
    this.zoom = isNum(options.zoom) ? options.zoom : 2;
    [this.cx, this.cy] = project(...(isLonLat(options.center) ? options.center : [20, 20]));
    this.pointers = new Map();
    this.frameHooks = new Set();
    this.cache = new TileCache(() => this.requestRender());
    this.compare = null;
    this.highlightItems = null;
    this.highlightIds = null;
    this.isReady = false;
    this.dead = false;
    el.classList.add("qm");
    this.canvas = this._add(h("canvas", { class: "qm-canvas", tabindex: "0", "aria-label": "Map" }));
    this.ctx = this.canvas.getContext("2d");
    this.probe = this._add(h("span", { class: "qm-probe", "aria-hidden": "true" }));
    this.markerLayer = this._add(h("div", { class: "qm-markers" }));
    const list = options.controls === undefined || options.controls === true ? ALL_CONTROLS : Array.isArray(options.controls) ? options.controls : [];
    if (list.includes("zoom")) {
      this._add(h("div", { class: "qm-zoom" },
        h("button", { type: "button", class: "qm-btn", title: "Zoom in", "aria-label": "Zoom in", on: { click: () => this.zoomBy(1) } }, "+"),
        h("button", { type: "button", class: "qm-btn", title: "Zoom out", "aria-label": "Zoom out", on: { click: () => this.zoomBy(-1) } }, "−")));
    }
    if (list.includes("scale")) {
      this.scaleBar = h("div", { class: "qm-scale-bar" });
      this.scaleText = h("span", { class: "qm-scale-text" });
      this._add(h("div", { class: "qm-scale" }, this.scaleBar, this.scaleText));
    }
    this.attrib = this._add(h("div", { class: "qm-attrib", hidden: true }));
    if (list.includes("coords")) {
      this.readout = this._add(h("button", { type: "button", class: "qm-coords", title: "Copy this place", on: { click: () => this._copyPlace() } }));
    }
    this.readColors();
    this._bindInput();
    this.resizer = new ResizeObserver(() => this.resize());
    this.resizer.observe(el);
    this.themeWatch = new MutationObserver(() => this._themeChanged());
    this.themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    this.scheme = matchMedia("(prefers-color-scheme: dark)");
    this.onScheme = () => this._themeChanged();
    this.scheme.addEventListener("change", this.onScheme);
    this.basemap = null;
    this.setBasemap(options.basemap || null);
    this.resize();
  }

  _add(node) {
    this.el.appendChild(node);
    this.added.push(node);
    return node;
  }

  // ---- events
  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name).add(fn);
    if (name === "ready" && this.readySent) setTimeout(() => !this.dead && this._call(fn, { map: this }), 0);
    return () => this.off(name, fn);
  }
  off(name, fn) {
    this.listeners.get(name)?.delete(fn);
  }
  _call(fn, data) {
    try {
      fn(data);
    } catch (e) {
      console.error("map handler failed", e);
    }
  }
  _emit(name, data) {
    for (const fn of [...(this.listeners.get(name) || [])]) this._call(fn, data);
  }

  // ---- colours
  readColors() {
    const read = (v) => {
      this.probe.style.color = "";
      this.probe.style.color = v;
      return getComputedStyle(this.probe).color;
    };
    const c = {};
    for (const [k, token] of Object.entries(TOKENS)) c[k] = read("var(" + token + ")");
    c.font = getComputedStyle(this.el).fontFamily || "sans-serif";
    const m = /(\d+)[,\s]+(\d+)[,\s]+(\d+)/.exec(c.bg) || [0, 255, 255, 255];
    c.dark = 0.2126 * m[1] + 0.7152 * m[2] + 0.0722 * m[3] < 90;
    this.colors = c;
    this.refs = new Map();
    this.readRef = read;
  }
  // A style colour: a token reference is resolved through the probe, so it follows the theme.
  color(value) {
    if (typeof value !== "string" || !value) return null;
    if (!/^var\(--[\w-]+\)$/.test(value.trim())) return value;
    if (!this.refs.has(value)) this.refs.set(value, this.readRef(value.trim()));
    return this.refs.get(value);
  }
  get palette() {
    return this.colors;
  }
  _themeChanged() {
    this.readColors();
    this.requestRender();
  }
  basemapFilter() {
    return filterFor(this.basemap, this.colors.dark);
  }

  // ---- view
  get minZoom() {
    const side = Math.max(this.w, this.h);
    return side > 0 ? Math.max(0, Math.log2(side / 256)) : 0;
  }
  get worldPx() {
    return 256 * 2 ** this.zoom;
  }
  _clamp() {
    this.zoom = clamp(this.zoom, this.minZoom, MAX_ZOOM);
    if (!this.w) return;
    const world = this.worldPx;
    const hw = this.w / 2 / world;
    const hh = this.h / 2 / world;
    this.cx = world <= this.w ? 0.5 : clamp(this.cx, hw, 1 - hw);
    this.cy = world <= this.h ? 0.5 : clamp(this.cy, hh, 1 - hh);
  }
  _set(cx, cy, zoom) {
    if (isNum(cx)) this.cx = cx;
    if (isNum(cy)) this.cy = cy;
    if (isNum(zoom)) this.zoom = zoom;
    this._clamp();
    this._viewChanged();
  }
  _viewChanged() {
    this.requestRender();
    this._scheduleLoads();
    this._emit("move", this.getView());
  }
  toScreen(lonlat) {
    const [x, y] = project(lonlat[0], lonlat[1]);
    const world = this.worldPx;
    return [(x - this.cx) * world + this.w / 2, (y - this.cy) * world + this.h / 2];
  }
  toWorld(px, py) {
    const world = this.worldPx;
    return [this.cx + (px - this.w / 2) / world, this.cy + (py - this.h / 2) / world];
  }
  toLonLat(px, py) {
    return unproject(...this.toWorld(px, py));
  }
  getView() {
    const [w, n] = this.toLonLat(0, 0);
    const [e, s] = this.toLonLat(this.w, this.h);
    return { center: unproject(this.cx, this.cy), zoom: this.zoom, bounds: [w, s, e, n] };
  }
  setView(a, b) {
    const v = a && !Array.isArray(a) ? a : { center: a, zoom: b };
    this._stopFlight();
    const c = isLonLat(v.center) ? project(v.center[0], v.center[1]) : [this.cx, this.cy];
    this._set(c[0], c[1], v.zoom);
  }
  zoomBy(dz, point) {
    if (!isNum(dz)) return;
    this._stopFlight();
    const p = point && isNum(point[0]) && isNum(point[1]) ? point : [this.w / 2, this.h / 2];
    const before = this.toWorld(p[0], p[1]);
    this.zoom = clamp(this.zoom + dz, this.minZoom, MAX_ZOOM);
    const after = this.toWorld(p[0], p[1]);
    this._set(this.cx + before[0] - after[0], this.cy + before[1] - after[1]);
  }
  fitBounds(box, { padding = 40, maxZoom = 16 } = {}) {
    if (!Array.isArray(box) || box.length !== 4 || !box.every(isNum)) return;
    if (!this.w || !this.h) {
      this.pendingFit = [box, { padding, maxZoom }];
      return;
    }
    this.pendingFit = null;
    this._stopFlight();
    const [x0, y0] = project(box[0], box[3]);
    const [x1, y1] = project(box[2], box[1]);
    const aw = Math.max(40, this.w - 2 * padding);
    const ah = Math.max(40, this.h - 2 * padding);
    const bw = x1 - x0;
    const bh = y1 - y0;
    let z = bw <= 0 && bh <= 0 ? MAX_ZOOM : Math.log2(Math.min(bw > 0 ? aw / bw : Infinity, bh > 0 ? ah / bh : Infinity) / 256);
    z = Math.min(z, maxZoom);
    this._set((x0 + x1) / 2, (y0 + y1) / 2, z);
  }
  flyTo(target = {}, { duration = 1400 } = {}) {
    this._stopFlight();
    const c = isLonLat(target.center) ? project(target.center[0], target.center[1]) : [this.cx, this.cy];
    const z1 = isNum(target.zoom) ? target.zoom : this.zoom;
    if (!this.w || matchMedia("(prefers-reduced-motion: reduce)").matches || !(duration > 0)) {
      this._set(c[0], c[1], z1);
      return Promise.resolve();
    }
    const x0 = this.cx;
    const y0 = this.cy;
    const z0 = this.zoom;
    const dist = Math.hypot(c[0] - x0, c[1] - y0) * 256 * 2 ** z0;
    const dip = clamp(Math.log2(1 + dist / (0.6 * Math.max(this.w, this.h))), 0, 3);
    return new Promise((resolve) => {
      const flight = { resolve, raf: 0 };
      const start = performance.now();
      const step = (now) => {
        const t = Math.min(1, (now - start) / duration);
        const e = t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2;
        if (t >= 1) {
          this.flight = null;
          this._set(c[0], c[1], z1);
          resolve();
          return;
        }
        this._set(x0 + (c[0] - x0) * e, y0 + (c[1] - y0) * e, z0 + (z1 - z0) * e - dip * Math.sin(Math.PI * t));
        flight.raf = requestAnimationFrame(step);
      };
      flight.raf = requestAnimationFrame(step);
      this.flight = flight;
    });
  }
  _stopFlight() {
    const f = this.flight;
    if (!f) return;
    this.flight = null;
    cancelAnimationFrame(f.raf);
    f.resolve();
  }
  resize() {
    if (this.dead) return;
    const w = this.el.clientWidth;
    const h = this.el.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    if (w !== this.w || h !== this.h || this.dpr !== dpr) {
      this.w = w;
      this.h = h;
      this.dpr = dpr;
      this.canvas.width = Math.max(1, Math.round(w * dpr));
      this.canvas.height = Math.max(1, Math.round(h * dpr));
      this._clamp();
      this.requestRender();
    }
    if (w > 0 && h > 0 && this.pendingFit) this.fitBounds(...this.pendingFit);
    if (w > 0 && !this.isReady) {
      this.isReady = true;
      this._scheduleLoads();
      setTimeout(() => {
        if (this.dead) return;
        this.readySent = true;
        this._emit("ready", { map: this });
      }, 0);
    }
  }

  // ---- basemap and layers
  setBasemap(server) {
    this.basemap = server && typeof server === "object" ? server : null;
    this.basemapSource = serverSource(this.basemap);
    const text = this.basemap && this.basemap.attribution ? String(this.basemap.attribution) : "";
    this.attrib.textContent = text;
    this.attrib.hidden = !text;
    this.requestRender();
  }
  tile(url, owner = "map", request = true) {
    return this.cache.get(url, owner, request);
  }
  tileAddress(server, z, x, y, date) {
    if (String(server.kind || "").toLowerCase() === "wms") return wmsUrl(server.url, server.layers, z, x, y);
    return tileUrl(server.url, z, x, y, tileDate(server, date));
  }
  addLayer(spec = {}) {
    const id = spec.id ? String(spec.id) : "l" + ++this.counter;
    const rec = { id, seq: this.records.size + this.counter, spec: { visible: true, opacity: 1, ...spec, id }, items: [], features: [], abort: new AbortController() };
    if (this.records.has(id)) this.removeLayer(id);
    this.records.set(id, rec);
    this._setup(rec);
    this.requestRender();
    return id;
  }
  _setup(rec) {
    const s = rec.spec;
    if (s.type === "geojson") {
      rec.features = featuresOf(s.data);
      rec.items = prepare(rec.features, s.filter);
    } else if (s.type === "server") {
      rec.server = null;
      const resolver = this.options.serverResolver || resolveServer;
      Promise.resolve(resolver(s.server)).then((srv) => {
        if (rec.gone) return;
        rec.server = srv || null;
        this.requestRender();
      }, () => {});
    } else if (s.type === "grid") {
      this._loadGrid(rec);
    } else if (s.type === "source" && s.visible !== false) {
      this._scheduleLoads();
    }
  }
  updateLayer(id, patch = {}) {
    const rec = this.records.get(id);
    if (!rec) return;
    const old = rec.spec;
    rec.spec = { ...old, ...patch, id };
    const s = rec.spec;
    if (s.type === "geojson" && "data" in patch) rec.features = featuresOf(s.data);
    if ("filter" in patch || (s.type === "geojson" && "data" in patch)) rec.items = prepare(rec.features, s.filter);
    if (s.type === "source" && "source" in patch && patch.source !== old.source) this._forget(rec);
    if (s.type === "server" && "server" in patch && patch.server !== old.server) this._setup(rec);
    if ((s.type === "raster" || s.type === "grid") && "file" in patch && patch.file !== old.file) {
      rec.askAt = 0;
      rec.raster = null;
      rec.pic = null;
      if (s.type === "grid") this._loadGrid(rec);
    }
    if ("visible" in patch && patch.visible !== false && old.visible === false) this._scheduleLoads();
    this.requestRender();
  }
  _forget(rec) {
    rec.abort.abort();
    rec.abort = new AbortController();
    rec.features = [];
    rec.items = [];
    rec.loadedBox = null;
    rec.loading = false;
    this._scheduleLoads();
  }
  removeLayer(id) {
    const rec = this.records.get(id);
    if (!rec) return;
    rec.gone = true;
    rec.abort.abort();
    this.records.delete(id);
    if (this.compare && (this.compare.left === id || this.compare.right === id)) this.compare = null;
    this.requestRender();
  }
  layers() {
    return this.sorted().map((r) => ({ ...r.spec }));
  }
  rec(id) {
    return this.records.get(id) || null;
  }
  sorted() {
    return [...this.records.values()].sort((a, b) => {
      const oa = isNum(a.spec.order) ? a.spec.order : a.seq;
      const ob = isNum(b.spec.order) ? b.spec.order : b.seq;
      return oa - ob || a.seq - b.seq;
    });
  }
  setLayerVisible(id, flag) {
    this.updateLayer(id, { visible: !!flag });
  }
  setGeojson(id, collection) {
    const rec = this.records.get(id);
    if (!rec) return;
    if (rec.spec.type === "geojson") rec.spec = { ...rec.spec, data: collection };
    rec.features = featuresOf(collection);
    rec.items = prepare(rec.features, rec.spec.filter);
    this.requestRender();
  }
  layerFeatures(id) {
    return this.records.get(id)?.features || [];
  }
  dataBounds() {
    return unionBounds(...this.sorted().filter((r) => r.spec.visible !== false).map((r) => collectionBounds(r.features)));
  }
  setCompare(c) {
    if (!c || !c.left || !c.right || c.left === c.right || !this.records.has(c.left) || !this.records.has(c.right)) {
      this.compare = null;
      this.requestRender();
      return false;
    }
    this.compare = { left: c.left, right: c.right, at: isNum(c.at) ? clamp(c.at, 0, 1) : 0.5 };
    this.requestRender();
    return true;
  }
  highlight(value) {
    this.highlightItems = null;
    this.highlightIds = null;
    if (Array.isArray(value)) this.highlightIds = new Set(value.map(String));
    else if (value && typeof value === "object") {
      const it = prepareItem(value);
      this.highlightItems = it ? [it] : null;
    }
    this.requestRender();
  }

  // ---- loads
  _command(name, args, signal) {
    return Vuo.api.command(name, args, { signal });
  }
  _scheduleLoads() {
    clearTimeout(this.loadTimer);
    if (this.dead) return;
    this.loadTimer = setTimeout(() => this._loadSources(), 250);
  }
  _loadSources() {
    if (this.dead || !this.w) return;
    const bounds = this.getView().bounds;
    if (!bounds.every(isNum)) return;
    for (const rec of this.records.values()) {
      const s = rec.spec;
      if (s.type !== "source" || s.visible === false || !s.source) continue;
      const stale = !inside(bounds, rec.loadedBox) || (rec.truncated && Math.abs(this.zoom - rec.loadedZoom) >= 1);
      if (!stale || (rec.loading && inside(bounds, rec.askedBox) && !(rec.truncated && Math.abs(this.zoom - rec.loadedZoom) >= 1))) continue;
      this._loadSource(rec, loadBox(bounds));
    }
  }
  async _loadSource(rec, bbox) {
    rec.abort.abort();
    rec.abort = new AbortController();
    const signal = rec.abort.signal;
    const zoom = this.zoom;
    rec.loading = true;
    rec.askedBox = bbox;
    try {
      const answer = this.options.loader
        ? await this.options.loader({ ...rec.spec }, bbox, signal)
        : await this._command("sources.features", { source: rec.spec.source, bbox, limit: 5000 }, signal);
      if (signal.aborted || rec.gone) return;
      rec.loading = false;
      rec.features = featuresOf(answer);
      rec.items = prepare(rec.features, rec.spec.filter);
      rec.loadedBox = bbox;
      rec.loadedZoom = zoom;
      rec.truncated = !!(answer && answer.truncated);
      this.requestRender();
      this._emit("layerload", { id: rec.id, count: rec.features.length, truncated: rec.truncated });
    } catch (e) {
      if (signal.aborted || rec.gone || isAbort(e)) return;
      rec.loading = false;
      this._emit("layererror", { id: rec.id, message: (e && e.message) || "The layer could not be loaded." });
    }
  }
  async _loadGrid(rec) {
    rec.abort.abort();
    rec.abort = new AbortController();
    const signal = rec.abort.signal;
    try {
      const grid = this.options.rasterLoader
        ? await this.options.rasterLoader({ ...rec.spec }, signal)
        : await this._command("geo.raster_preview", { file: rec.spec.file, max_size: 256 }, signal);
      if (signal.aborted || rec.gone) return;
      rec.pic = gridPicture(grid);
      if (!rec.pic) throw new Error("bad grid");
      this.requestRender();
      this._emit("layerload", { id: rec.id, count: 1, truncated: false });
    } catch (e) {
      if (signal.aborted || rec.gone || isAbort(e)) return;
      this._emit("layererror", { id: rec.id, message: "The grid could not be loaded." });
    }
  }
  // The tile source of a server or raster layer, once known.
  layerSource(rec) {
    if (rec.spec.type === "server") return rec.server ? serverSource(rec.server, rec.spec.date) : null;
    if (rec.spec.type === "raster") {
      refreshRaster(rec, {
        command: (n, a, sig) => this._command(n, a, sig),
        now: Date.now(),
        onReady: () => this.requestRender(),
        onError: (message) => this._emit("layererror", { id: rec.id, message }),
      });
      return rec.raster ? serverSource({ ...rec.raster }, rec.spec.date) : null;
    }
    return null;
  }

  // ---- frames
  requestRender() {
    if (this.raf || this.dead) return;
    this.raf = requestAnimationFrame(() => this._frame());
  }
  onFrame(fn) {
    this.frameHooks.add(fn);
    return () => this.frameHooks.delete(fn);
  }
  _frame() {
    this.raf = 0;
    if (this.dead) return;
    this.cache.begin("map");
    if (this.w && this.h) this._draw();
    this.cache.trim();
    for (const fn of [...this.frameHooks]) this._call(fn, this);
  }
  _draw() {
    const ctx = this.ctx;
    const c = this.colors;
    const view = { cx: this.cx, cy: this.cy, zoom: this.zoom, w: this.w, h: this.h, worldPx: this.worldPx };
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.fillStyle = c.surface2;
    ctx.fillRect(0, 0, this.w, this.h);
    if (this.basemapSource) drawTiles(ctx, this.cache, "map", view, this.basemapSource, { filter: this.basemapFilter() });
    else this._graticule(ctx, view);
    let labels = 250;
    const cmp = this.compare;
    const cut = cmp ? cmp.at * this.w : 0;
    for (const rec of this.sorted()) {
      const side = cmp ? (rec.id === cmp.left ? "left" : rec.id === cmp.right ? "right" : null) : null;
      if (!side && rec.spec.visible === false) continue;
      ctx.save();
      if (side) {
        ctx.beginPath();
        if (side === "left") ctx.rect(0, 0, cut, this.h);
        else ctx.rect(cut, 0, this.w - cut, this.h);
        ctx.clip();
      }
      labels -= this._drawLayer(ctx, view, rec, labels);
      ctx.restore();
    }
    if (cmp) {
      ctx.fillStyle = c.accentText;
      ctx.fillRect(cut - 1.5, 0, 3, this.h);
      ctx.fillStyle = c.accent;
      ctx.fillRect(cut - 0.5, 0, 1, this.h);
    }
    const colorOf = (v) => this.color(v);
    if (this.highlightItems) paint(ctx, this.highlightItems, view, { style: { width: 4, fill_opacity: 0.3 }, colors: c, colorOf, emphasis: c.accent });
    if (this.highlightIds) {
      for (const rec of this.sorted()) {
        const hits = rec.items.filter((it) => this.highlightIds.has(featureId(it.feature)));
        if (hits.length) paint(ctx, hits, view, { style: { width: 4, fill_opacity: 0.3 }, colors: c, colorOf, emphasis: c.accent });
      }
    }
    if (this.drawState) this.drawState.paint(ctx, c);
    this._placeMarkers();
    this._controls();
  }
  _drawLayer(ctx, view, rec, labelsLeft) {
    const s = rec.spec;
    const alpha = isNum(s.opacity) ? clamp(s.opacity, 0, 1) : 1;
    if (s.type === "server" || s.type === "raster") {
      const src = this.layerSource(rec);
      if (src) drawTiles(ctx, this.cache, "map", view, src, { alpha });
      return 0;
    }
    if (s.type === "grid") {
      if (rec.pic) drawPicture(ctx, view, rec.pic, alpha);
      return 0;
    }
    if (!rec.items.length) return 0;
    return paint(ctx, rec.items, view, { style: s.style || {}, opacity: alpha, colors: this.colors, colorOf: (v) => this.color(v), labelsLeft });
  }
  _graticule(ctx, view) {
    const step = graticuleStep(view.zoom);
    const [w, n] = this.toLonLat(0, 0);
    const [e, s] = this.toLonLat(this.w, this.h);
    ctx.save();
    ctx.strokeStyle = this.colors.border;
    ctx.fillStyle = this.colors.muted;
    ctx.lineWidth = 1;
    ctx.font = "10px " + this.colors.font;
    ctx.beginPath();
    const label = (v) => String(Number(v.toFixed(4))) + "°";
    const top = this.toScreen([0, Math.min(85, n)])[1];
    const bottom = this.toScreen([0, Math.max(-85, s)])[1];
    for (let lon = Math.ceil(w / step) * step; lon <= e; lon += step) {
      const x = Math.round(this.toScreen([lon, 0])[0]) + 0.5;
      ctx.moveTo(x, top);
      ctx.lineTo(x, bottom);
      ctx.fillText(label(lon), x + 3, 12);
    }
    for (let lat = Math.ceil(Math.max(-85, s) / step) * step; lat <= Math.min(85, n); lat += step) {
      const y = Math.round(this.toScreen([0, lat])[1]) + 0.5;
      ctx.moveTo(0, y);
      ctx.lineTo(this.w, y);
      ctx.fillText(label(lat), 3, y - 3);
    }
    ctx.stroke();
    ctx.restore();
  }
  _controls() {
    const [lon, lat] = this.pointerLonLat || unproject(this.cx, this.cy);
    if (this.readout) this.readout.textContent = lat.toFixed(5) + ", " + lon.toFixed(5) + "  ·  zoom " + this.zoom.toFixed(1);
    if (this.scaleBar) {
      const sc = scaleFor(unproject(this.cx, this.cy)[1], this.worldPx);
      this.scaleBar.style.width = sc.px.toFixed(1) + "px";
      this.scaleText.textContent = sc.text;
    }
  }
  _copyPlace() {
    const [lon, lat] = this.pointerLonLat || unproject(this.cx, this.cy);
    Vuo.ui.copy(lat.toFixed(6) + ", " + lon.toFixed(6));
  }

  // ---- markers
  addMarker(id, lonlat, { color, label } = {}) {
    this.removeMarker(id);
    if (!isLonLat(lonlat)) return;
    const pin = h("span", { class: "qm-pin", style: color ? { background: color } : null });
    const el = h("div", { class: "qm-marker", dataset: { id } }, pin, label ? h("span", { class: "qm-pin-label" }, String(label)) : null);
    this.markerLayer.appendChild(el);
    this.markers.set(id, { el, lonlat: lonlat.slice(0, 2) });
    this.requestRender();
  }
  moveMarker(id, lonlat) {
    const m = this.markers.get(id);
    if (!m || !isLonLat(lonlat)) return;
    m.lonlat = lonlat.slice(0, 2);
    this.requestRender();
  }
  removeMarker(id) {
    const m = this.markers.get(id);
    if (!m) return;
    m.el.remove();
    this.markers.delete(id);
  }
  _placeMarkers() {
    for (const m of this.markers.values()) {
      const [x, y] = this.toScreen(m.lonlat);
      const off = x < -20 || x > this.w + 20 || y > this.h + 20 || y < -40;
      m.el.hidden = off;
      if (!off) m.el.style.transform = "translate(" + x.toFixed(1) + "px," + y.toFixed(1) + "px)";
    }
  }

  // ---- drawing
  draw(mode, opts = {}) {
    if (this.drawState) this.drawState.cancel();
    this.drawState = startDrawing(this, mode, opts);
    this.canvas.classList.add("qm-drawing");
    this.requestRender();
  }
  stopDraw() {
    if (this.drawState) this.drawState.cancel();
  }
  get drawing() {
    return this.drawState ? this.drawState.mode : null;
  }
  _drawEnded(d) {
    if (this.drawState !== d) return;
    this.drawState = null;
    this.canvas.classList.remove("qm-drawing");
    this.requestRender();
  }

  // ---- hit testing and input
  hitTest(px, py) {
    const [wx, wy] = this.toWorld(px, py);
    const world = this.worldPx;
    const hits = [];
    const recs = this.sorted().reverse();
    for (const rec of recs) {
      if (rec.spec.visible === false) continue;
      for (let i = rec.items.length - 1; i >= 0 && hits.length < 10; i--) {
        if (hitProjected(rec.items[i], wx, wy, world)) hits.push({ layer: rec.id, feature: rec.items[i].feature });
      }
      if (hits.length >= 10) break;
    }
    return hits;
  }
  _pointerInfo(px, py) {
    const hits = this.hitTest(px, py);
    return { lonlat: this.toLonLat(px, py), features: hits.map((x) => x.feature), hits, point: [px, py] };
  }
  _local(e) {
    const r = this.canvas.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }
  _bindInput() {
    const cv = this.canvas;
    const on = (name, fn, opts) => cv.addEventListener(name, fn, opts);
    on("pointerdown", (e) => {
      this._stopFlight();
      cv.focus({ preventScroll: true });
      try {
        cv.setPointerCapture(e.pointerId);
      } catch {
        /* a synthetic pointer cannot be captured */
      }
      this.pointers.set(e.pointerId, this._local(e));
      const pts = [...this.pointers.values()];
      if (pts.length === 1) this.press = { start: pts[0], cx: this.cx, cy: this.cy, moved: false, pinch: false };
      else if (pts.length === 2) {
        const mid = [(pts[0][0] + pts[1][0]) / 2, (pts[0][1] + pts[1][1]) / 2];
        this.press = { pinch: true, moved: true, dist: Math.hypot(pts[0][0] - pts[1][0], pts[0][1] - pts[1][1]) || 1, zoom: this.zoom, mid, world: this.toWorld(...mid) };
      }
    });
    on("pointermove", (e) => {
      const p = this._local(e);
      if (this.pointers.has(e.pointerId)) this.pointers.set(e.pointerId, p);
      const pr = this.press;
      if (pr && this.pointers.size === 1 && !pr.pinch) {
        if (!pr.moved && Math.hypot(p[0] - pr.start[0], p[1] - pr.start[1]) >= 4) {
          pr.moved = true;
          cv.classList.add("qm-grabbing");
        }
        if (pr.moved) {
          const world = this.worldPx;
          this._set(pr.cx - (p[0] - pr.start[0]) / world, pr.cy - (p[1] - pr.start[1]) / world);
        }
      } else if (pr && pr.pinch && this.pointers.size >= 2) {
        const pts = [...this.pointers.values()];
        const d = Math.hypot(pts[0][0] - pts[1][0], pts[0][1] - pts[1][1]) || 1;
        const mid = [(pts[0][0] + pts[1][0]) / 2, (pts[0][1] + pts[1][1]) / 2];
        this.zoom = clamp(pr.zoom + Math.log2(d / pr.dist), this.minZoom, MAX_ZOOM);
        const world = this.worldPx;
        this._set(pr.world[0] - (mid[0] - this.w / 2) / world, pr.world[1] - (mid[1] - this.h / 2) / world);
      }
      this.pointerLonLat = this.toLonLat(p[0], p[1]);
      if (this.drawState) this.drawState.move(this.pointerLonLat);
      this._hoverAt(p);
    });
    const release = (e, cancelled) => {
      if (!this.pointers.has(e.pointerId)) return;
      this.pointers.delete(e.pointerId);
      const pr = this.press;
      if (this.pointers.size === 0) {
        this.press = null;
        cv.classList.remove("qm-grabbing");
        if (pr && !pr.moved && !pr.pinch && !cancelled) {
          const p = this._local(e);
          if (this.drawState) this.drawState.click(this.toLonLat(p[0], p[1]));
          else this._emit("click", this._pointerInfo(p[0], p[1]));
        }
      }
    };
    on("pointerup", (e) => release(e, false));
    on("pointercancel", (e) => release(e, true));
    on("pointerleave", () => {
      if (this.pointers.size) return;
      this.pointerLonLat = null;
      this.hoverPoint = null;
      cv.classList.remove("qm-hit");
      this.requestRender();
      this._emit("hover", { lonlat: null, features: [] });
    });
    on("dblclick", (e) => {
      e.preventDefault();
      if (this.drawState) this.drawState.finish();
      else this.zoomBy(1, this._local(e));
    });
    on("wheel", (e) => {
      e.preventDefault();
      if (!e.deltaY) return;
      const dz = -Math.sign(e.deltaY) * Math.min(1, Math.abs(e.deltaY) / (e.deltaMode === 1 ? 3 : 100)) * 0.6;
      this.zoomBy(dz, this._local(e));
    }, { passive: false });
    on("keydown", (e) => {
      if (this.drawState && this.drawState.key(e)) {
        e.preventDefault();
        return;
      }
      const pan = { ArrowLeft: [-80, 0], ArrowRight: [80, 0], ArrowUp: [0, -80], ArrowDown: [0, 80] }[e.key];
      if (e.key === "+" || e.key === "=") this.zoomBy(1);
      else if (e.key === "-" || e.key === "_") this.zoomBy(-1);
      else if (pan) {
        this._stopFlight();
        const world = this.worldPx;
        this._set(this.cx + pan[0] / world, this.cy + pan[1] / world);
      } else return;
      e.preventDefault();
    });
  }
  _hoverAt(p) {
    this.hoverPoint = p;
    if (this.hoverRaf) return;
    this.hoverRaf = requestAnimationFrame(() => {
      this.hoverRaf = 0;
      const q = this.hoverPoint;
      this.requestRender();
      if (!q || this.dead) return;
      const info = this._pointerInfo(q[0], q[1]);
      this.canvas.classList.toggle("qm-hit", info.hits.length > 0);
      this._emit("hover", info);
    });
  }

  destroy() {
    if (this.dead) return;
    this._stopFlight();
    if (this.drawState) this.drawState.cancel();
    this.dead = true;
    cancelAnimationFrame(this.raf);
    cancelAnimationFrame(this.hoverRaf);
    clearTimeout(this.loadTimer);
    this.resizer.disconnect();
    this.themeWatch.disconnect();
    this.scheme.removeEventListener("change", this.onScheme);
    for (const rec of this.records.values()) {
      rec.gone = true;
      rec.abort.abort();
    }
    this.records.clear();
    this.cache.clear();
    this.markers.clear();
    this.listeners.clear();
    this.frameHooks.clear();
    for (const n of this.added) n.remove();
    this.added = [];
    this.el.classList.remove("qm");
  }
}
