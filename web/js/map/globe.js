// The Earth as a turning ball: an orthographic view that bends web tiles onto the sphere.
import { h } from "../core/dom.js";
import { unproject } from "./geo.js";

const RAD = Math.PI / 180;
const clamp = (v, a, b) => Math.max(a, Math.min(b, v));
const isNum = (v) => typeof v === "number" && Number.isFinite(v);

export class VuoGlobe {
  constructor(el, options = {}) {
    this.el = el;
    this.options = options;
    this.lon = 50;
    this.lat = 20;
    this.scale = 1;
    this.added = [];
    this.pointers = new Map();
    this.turning = false;
    this.dead = false;
    el.classList.add("qm", "qm-globe");
    this.canvas = this._add(h("canvas", { class: "qm-canvas", tabindex: "0", "aria-label": "Globe" }));
    this.ctx = this.canvas.getContext("2d");
    this._add(h("div", { class: "qm-zoom" },
      h("button", { type: "button", class: "qm-btn", title: "Zoom in", "aria-label": "Zoom in", on: { click: () => this.zoomBy(1.35) } }, "+"),
      h("button", { type: "button", class: "qm-btn", title: "Zoom out", "aria-label": "Zoom out", on: { click: () => this.zoomBy(1 / 1.35) } }, "−")));
    this.readout = this._add(h("div", { class: "qm-coords" }, "Move over the globe"));
    this._bind();
    this.resizer = new ResizeObserver(() => this.resize());
    this.resizer.observe(el);
    this.resize();
  }
  _add(n) {
    this.el.appendChild(n);
    this.added.push(n);
    return n;
  }
  get inset() {
    const v = this.options.insetLeft ? Number(this.options.insetLeft()) : 0;
    return isNum(v) ? Math.max(0, v) : 0;
  }
  get radius() {
    return 0.42 * Math.min(this.w - this.inset, this.h) * this.scale;
  }
  get middle() {
    const i = this.inset;
    return [i + (this.w - i) / 2, this.h / 2];
  }
  setView({ lon, lat, scale } = {}) {
    if (isNum(lon)) this.lon = ((((lon + 180) % 360) + 360) % 360) - 180;
    if (isNum(lat)) this.lat = clamp(lat, -89, 89);
    if (isNum(scale)) this.scale = clamp(scale, 0.6, 6);
    this.request();
  }
  getCenter() {
    return { lon: this.lon, lat: this.lat, scale: this.scale };
  }
  zoomBy(factor) {
    if (isNum(factor) && factor > 0) this.setView({ scale: this.scale * factor });
  }
  resize() {
    if (this.dead) return;
    this.w = this.el.clientWidth;
    this.h = this.el.clientHeight;
    this.dpr = window.devicePixelRatio || 1;
    this.canvas.width = Math.max(1, Math.round(this.w * this.dpr));
    this.canvas.height = Math.max(1, Math.round(this.h * this.dpr));
    this.request();
  }
  request() {
    if (this.raf || this.dead) return;
    this.raf = requestAnimationFrame(() => {
      this.raf = 0;
      if (!this.dead) this._draw();
    });
  }

  // Orthographic projection: [x, y, cos of the angle to the centre]. Screen y grows downwards.
  project(lon, lat) {
    const p = lat * RAD;
    const l = (lon - this.lon) * RAD;
    const p0 = this.lat * RAD;
    const r = this.radius;
    const [mx, my] = this.middle;
    const cosc = Math.sin(p0) * Math.sin(p) + Math.cos(p0) * Math.cos(p) * Math.cos(l);
    return [mx + r * Math.cos(p) * Math.sin(l), my - r * (Math.cos(p0) * Math.sin(p) - Math.sin(p0) * Math.cos(p) * Math.cos(l)), cosc];
  }
  lonlatAt(px, py) {
    const [mx, my] = this.middle;
    const r = this.radius;
    const x = px - mx;
    const y = my - py;
    const rho = Math.hypot(x, y);
    if (rho > r) return null;
    if (rho === 0) return [this.lon, this.lat];
    const c = Math.asin(rho / r);
    const p0 = this.lat * RAD;
    const lat = Math.asin(Math.cos(c) * Math.sin(p0) + (y * Math.sin(c) * Math.cos(p0)) / rho) / RAD;
    const lon = this.lon + Math.atan2(x * Math.sin(c), rho * Math.cos(c) * Math.cos(p0) - y * Math.sin(c) * Math.sin(p0)) / RAD;
    return [((((lon + 180) % 360) + 360) % 360) - 180, lat];
  }
  // A net point just behind the rim is pressed onto it, so cells at the edge close up.
  _net(lon, lat) {
    const q = this.project(lon, lat);
    if (q[2] < 0) {
      const [mx, my] = this.middle;
      const d = Math.hypot(q[0] - mx, q[1] - my) || 1;
      const r = this.radius;
      q[0] = mx + ((q[0] - mx) / d) * r;
      q[1] = my + ((q[1] - my) / d) * r;
    }
    return q;
  }
  tileZoom() {
    const z = Math.round(Math.log2((2 * Math.PI * this.radius) / 256)) - (this.turning ? 1 : 0);
    return clamp(z, 2, 5);
  }

  _draw() {
    const ctx = this.ctx;
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.clearRect(0, 0, this.w, this.h);
    if (!this.w || !this.h) return;
    const [mx, my] = this.middle;
    const r = this.radius;
    const glow = ctx.createRadialGradient(mx, my, r * 0.98, mx, my, r * 1.14);
    glow.addColorStop(0, "rgba(140, 190, 255, 0.45)");
    glow.addColorStop(1, "rgba(140, 190, 255, 0)");
    ctx.fillStyle = glow;
    ctx.beginPath();
    ctx.arc(mx, my, r * 1.14, 0, 2 * Math.PI);
    ctx.fill();
    ctx.save();
    ctx.beginPath();
    ctx.arc(mx, my, r, 0, 2 * Math.PI);
    ctx.clip();
    ctx.fillStyle = "#17324d";
    ctx.fill();
    const tz = this.tileZoom();
    for (const layer of this.options.tileLayers ? this.options.tileLayers() || [] : []) this._tileLayer(ctx, layer, tz);
    this._graticule(ctx);
    for (const layer of this.options.vectorLayers ? this.options.vectorLayers() || [] : []) this._vectors(ctx, layer);
    const shade = ctx.createRadialGradient(mx - r * 0.4, my - r * 0.4, r * 0.1, mx, my, r);
    shade.addColorStop(0, "rgba(255, 255, 255, 0.06)");
    shade.addColorStop(1, "rgba(0, 0, 0, 0.38)");
    ctx.fillStyle = shade;
    ctx.fillRect(mx - r, my - r, 2 * r, 2 * r);
    ctx.restore();
    if (this.options.afterFrame) this.options.afterFrame();
  }

  _tileLayer(ctx, layer, tz) {
    ctx.save();
    ctx.globalAlpha = isNum(layer.alpha) ? layer.alpha : 1;
    if (layer.filter && layer.filter !== "none") ctx.filter = layer.filter;
    if (layer.patch) {
      const b = layer.patch.bbox;
      const pic = layer.patch.canvas;
      const cells = clamp(Math.ceil(Math.max(b[2] - b[0], b[3] - b[1]) / 6), 1, 32);
      this._mesh(ctx, pic, pic.width, pic.height, b[0], b[2], (t) => b[3] + (b[1] - b[3]) * t, cells);
    } else if (layer.tile) {
      // Zoom 2 first so something shows at once, then the zoom that suits the ball.
      for (const z of tz > 2 ? [2, tz] : [2]) {
        const n = 2 ** z;
        const tileDeg = 360 / n;
        for (let y = 0; y < n; y++) {
          for (let x = 0; x < n; x++) {
            const lon = (x + 0.5) * tileDeg - 180;
            const lat = unproject(0, (y + 0.5) / n)[1];
            if (this._angle(lon, lat) > 90 + tileDeg) continue;
            const t = layer.tile(z, x, y);
            if (!t || !t.ok) continue;
            const cells = clamp(Math.ceil(tileDeg / 6), 1, 8);
            this._mesh(ctx, t.img, 256, 256, x * tileDeg - 180, (x + 1) * tileDeg - 180, (v) => unproject(0, (y + v) / n)[1], cells);
          }
        }
      }
    }
    ctx.restore();
  }
  _angle(lon, lat) {
    const p0 = this.lat * RAD;
    const p = lat * RAD;
    const c = Math.sin(p0) * Math.sin(p) + Math.cos(p0) * Math.cos(p) * Math.cos((lon - this.lon) * RAD);
    return Math.acos(clamp(c, -1, 1)) / RAD;
  }
  // Lays a picture over lon w..e, with latFor(v) giving the latitude of a fraction v down the picture.
  _mesh(ctx, img, iw, ih, w, e, latFor, cells) {
    const pts = [];
    for (let j = 0; j <= cells; j++) {
      const row = [];
      const lat = latFor(j / cells);
      for (let i = 0; i <= cells; i++) row.push(this._net(w + ((e - w) * i) / cells, lat));
      pts.push(row);
    }
    for (let j = 0; j < cells; j++) {
      for (let i = 0; i < cells; i++) {
        const a = pts[j][i];
        const b = pts[j][i + 1];
        const c = pts[j + 1][i];
        const d = pts[j + 1][i + 1];
        if (a[2] < -0.02 && b[2] < -0.02 && c[2] < -0.02 && d[2] < -0.02) continue;
        // Cells wholly off the canvas cost a clip and a draw each for nothing.
        const xs = [a[0], b[0], c[0], d[0]];
        const ys = [a[1], b[1], c[1], d[1]];
        if (Math.max(...xs) < 0 || Math.min(...xs) > this.w || Math.max(...ys) < 0 || Math.min(...ys) > this.h) continue;
        const u0 = (iw * i) / cells;
        const u1 = (iw * (i + 1)) / cells;
        const v0 = (ih * j) / cells;
        const v1 = (ih * (j + 1)) / cells;
        triangle(ctx, img, [u0, v0, a], [u1, v0, b], [u0, v1, c]);
        triangle(ctx, img, [u1, v0, b], [u1, v1, d], [u0, v1, c]);
      }
    }
  }
  _graticule(ctx) {
    ctx.save();
    ctx.strokeStyle = "rgba(255, 255, 255, 0.14)";
    ctx.lineWidth = 1;
    for (let lon = -180; lon < 180; lon += 30) {
      const line = [];
      for (let lat = -90; lat <= 90; lat += 3) line.push([lon, lat]);
      this._line(ctx, line);
    }
    for (let lat = -60; lat <= 60; lat += 30) {
      const line = [];
      for (let lon = -180; lon <= 180; lon += 3) line.push([lon, lat]);
      this._line(ctx, line);
    }
    ctx.restore();
  }
  // The near side of a line only, cut at the rim where it goes behind.
  _line(ctx, coords) {
    ctx.beginPath();
    let prev = null;
    for (const c of coords) {
      if (!Array.isArray(c) || !isNum(c[0]) || !isNum(c[1])) continue;
      const q = this.project(c[0], c[1]);
      if (prev) {
        const [pc, pq] = prev;
        if (pq[2] > 0 && q[2] > 0) ctx.lineTo(q[0], q[1]);
        else if (pq[2] > 0 || q[2] > 0) {
          let lo = pq[2] > 0 ? pc : c;
          let hi = pq[2] > 0 ? c : pc;
          for (let k = 0; k < 14; k++) {
            const m = [(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2];
            if (this.project(m[0], m[1])[2] > 0) lo = m;
            else hi = m;
          }
          const rim = this.project(lo[0], lo[1]);
          if (pq[2] > 0) ctx.lineTo(rim[0], rim[1]);
          else {
            ctx.moveTo(rim[0], rim[1]);
            ctx.lineTo(q[0], q[1]);
          }
        }
      } else if (q[2] > 0) ctx.moveTo(q[0], q[1]);
      prev = [c, q];
    }
    ctx.stroke();
  }
  _vectors(ctx, layer) {
    ctx.save();
    const color = layer.color || "#3d4cc9";
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.lineWidth = isNum(layer.width) ? layer.width : 2;
    ctx.lineJoin = "round";
    const fill = isNum(layer.fill) ? layer.fill : 0.25;
    const each = (g) => {
      if (!g || typeof g !== "object") return;
      const c = g.coordinates;
      const polys = g.type === "Polygon" ? [c] : g.type === "MultiPolygon" ? c : null;
      if (g.type === "Point" || g.type === "MultiPoint") {
        for (const p of g.type === "Point" ? [c] : c || []) {
          if (!Array.isArray(p)) continue;
          const q = this.project(p[0], p[1]);
          if (q[2] <= 0) continue;
          ctx.beginPath();
          ctx.arc(q[0], q[1], 4.5, 0, 2 * Math.PI);
          ctx.fill();
        }
      } else if (g.type === "LineString") this._line(ctx, c || []);
      else if (g.type === "MultiLineString") for (const l of c || []) this._line(ctx, l || []);
      else if (polys) {
        for (const rings of polys || []) {
          if (!Array.isArray(rings)) continue;
          const facing = rings.every((r) => Array.isArray(r) && r.every((p) => Array.isArray(p) && this.project(p[0], p[1])[2] > 0));
          if (facing) {
            ctx.beginPath();
            for (const r of rings) r.forEach((p, i) => {
              const q = this.project(p[0], p[1]);
              if (i) ctx.lineTo(q[0], q[1]);
              else ctx.moveTo(q[0], q[1]);
            });
            ctx.globalAlpha = fill;
            ctx.fill("evenodd");
            ctx.globalAlpha = 1;
          }
          for (const r of rings) this._line(ctx, r || []);
        }
      } else if (g.type === "GeometryCollection") for (const x of g.geometries || []) each(x);
    };
    for (const f of layer.features || []) each(f && f.type === "Feature" ? f.geometry : f);
    ctx.restore();
  }

  _local(e) {
    const r = this.canvas.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }
  _bind() {
    const cv = this.canvas;
    cv.addEventListener("pointerdown", (e) => {
      cv.focus({ preventScroll: true });
      try {
        cv.setPointerCapture(e.pointerId);
      } catch {
        /* synthetic pointers cannot be captured */
      }
      const p = this._local(e);
      this.pointers.set(e.pointerId, p);
      if (this.pointers.size === 1) this.press = { start: p, last: p, pinch: false };
      else if (this.pointers.size === 2 && this.press) {
        const pts = [...this.pointers.values()];
        this.press.pinch = true;
        this.press.dist = Math.hypot(pts[0][0] - pts[1][0], pts[0][1] - pts[1][1]) || 1;
        this.press.scale = this.scale;
      }
    });
    cv.addEventListener("pointermove", (e) => {
      const p = this._local(e);
      const pr = this.press;
      if (this.pointers.has(e.pointerId)) this.pointers.set(e.pointerId, p);
      if (pr && pr.pinch && this.pointers.size >= 2) {
        const pts = [...this.pointers.values()];
        this.setView({ scale: pr.scale * ((Math.hypot(pts[0][0] - pts[1][0], pts[0][1] - pts[1][1]) || 1) / pr.dist) });
      } else if (pr && this.pointers.size === 1) {
        if (!pr.moved && Math.hypot(p[0] - pr.start[0], p[1] - pr.start[1]) > 4) pr.moved = true;
        if (pr.moved) {
          const r = this.radius || 1;
          this.turning = true;
          this.setView({ lon: this.lon - (p[0] - pr.last[0]) / r / RAD, lat: this.lat + (p[1] - pr.last[1]) / r / RAD });
        }
        pr.last = p;
      }
      const ll = this.lonlatAt(p[0], p[1]);
      this.readout.textContent = ll ? ll[1].toFixed(4) + "°, " + ll[0].toFixed(4) + "°" : "Move over the globe";
      if (this.options.onPointer) this.options.onPointer(ll);
    });
    const up = (e) => {
      if (!this.pointers.has(e.pointerId)) return;
      this.pointers.delete(e.pointerId);
      const pr = this.press;
      if (this.pointers.size) return;
      this.press = null;
      if (this.turning) {
        this.turning = false;
        this.request();
      }
      if (!pr || pr.pinch || e.type === "pointercancel") return;
      const p = this._local(e);
      if (Math.hypot(p[0] - pr.start[0], p[1] - pr.start[1]) > 4) return;
      const ll = this.lonlatAt(p[0], p[1]);
      if (ll && this.options.onClick) this.options.onClick({ lonlat: ll });
    };
    cv.addEventListener("pointerup", up);
    cv.addEventListener("pointercancel", up);
    cv.addEventListener("pointerleave", () => {
      if (this.pointers.size) return;
      this.readout.textContent = "Move over the globe";
      if (this.options.onPointer) this.options.onPointer(null);
    });
    cv.addEventListener("wheel", (e) => {
      e.preventDefault();
      this.zoomBy(Math.exp(-0.0015 * e.deltaY));
    }, { passive: false });
    cv.addEventListener("keydown", (e) => {
      const step = 6 / this.scale;
      const turn = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] }[e.key];
      if (e.key === "+" || e.key === "=") this.zoomBy(1.35);
      else if (e.key === "-" || e.key === "_") this.zoomBy(1 / 1.35);
      else if (turn) this.setView({ lon: this.lon + turn[0], lat: this.lat + turn[1] });
      else return;
      e.preventDefault();
    });
  }
  destroy() {
    if (this.dead) return;
    this.dead = true;
    cancelAnimationFrame(this.raf);
    this.resizer.disconnect();
    for (const n of this.added) n.remove();
    this.added = [];
    this.el.classList.remove("qm", "qm-globe");
  }
}

// Maps one picture triangle onto a screen triangle by an affine transform, clipped to the screen
// triangle grown by 0.7 px so neighbouring triangles leave no seams.
function triangle(ctx, img, [u0, v0, p0], [u1, v1, p1], [u2, v2, p2]) {
  const x0 = p0[0], y0 = p0[1], x1 = p1[0], y1 = p1[1], x2 = p2[0], y2 = p2[1];
  const den = u0 * (v2 - v1) - u1 * v2 + u2 * v1 + (u1 - u2) * v0;
  if (!den) return;
  const cx = (x0 + x1 + x2) / 3;
  const cy = (y0 + y1 + y2) / 3;
  const grow = (x, y) => {
    const d = Math.hypot(x - cx, y - cy) || 1;
    return [x + ((x - cx) / d) * 0.7, y + ((y - cy) / d) * 0.7];
  };
  ctx.save();
  ctx.beginPath();
  const g0 = grow(x0, y0), g1 = grow(x1, y1), g2 = grow(x2, y2);
  ctx.moveTo(g0[0], g0[1]);
  ctx.lineTo(g1[0], g1[1]);
  ctx.lineTo(g2[0], g2[1]);
  ctx.closePath();
  ctx.clip();
  const a = -(v0 * (x2 - x1) - v1 * x2 + v2 * x1 + (v1 - v2) * x0) / den;
  const b = (v1 * y2 + v0 * (y1 - y2) - v2 * y1 + (v2 - v1) * y0) / den;
  const c = (u0 * (x2 - x1) - u1 * x2 + u2 * x1 + (u1 - u2) * x0) / den;
  const d = -(u1 * y2 + u0 * (y1 - y2) - u2 * y1 + (u2 - u1) * y0) / den;
  const e = (u0 * (v2 * x1 - v1 * x2) + v0 * (u1 * x2 - u2 * x1) + (u2 * v1 - u1 * v2) * x0) / den;
  const f = (u0 * (v2 * y1 - v1 * y2) + v0 * (u1 * y2 - u2 * y1) + (u2 * v1 - u1 * v2) * y0) / den;
  ctx.transform(a, b, c, d, e, f);
  ctx.drawImage(img, 0, 0);
  ctx.restore();
}
