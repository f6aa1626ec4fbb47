// The drawing tools of the flat map: vertices from clicks, the preview while drawing, the result.
import { circlePolygon, rectPolygon, distanceKm, measure, formatArea, formatLength } from "./geo.js";

export const MODES = { point: 1, line: 2, polygon: 3, rectangle: 2, circle: 2 };

function result(mode, v) {
  switch (mode) {
    case "point": return { type: "Point", coordinates: v[0].slice() };
    case "line": return { type: "LineString", coordinates: v.map((p) => p.slice()) };
    case "polygon": return { type: "Polygon", coordinates: [[...v.map((p) => p.slice()), v[0].slice()]] };
    case "rectangle": return { type: "Polygon", coordinates: [rectPolygon(v[0], v[1])] };
    case "circle": return { type: "Polygon", coordinates: [circlePolygon(v[0], distanceKm(v[0], v[1]))] };
  }
  return null;
}

function previewLabel(mode, v) {
  if (mode === "circle" && v.length >= 2) return "radius " + formatLength(distanceKm(v[0], v[1]));
  if ((mode === "polygon" || mode === "rectangle") && v.length >= 3) {
    const g = mode === "polygon" ? result("polygon", v) : result("rectangle", [v[0], v[v.length - 1]]);
    const m = measure(g);
    return formatArea(m.area_km2) + ", " + formatLength(m.perimeter_km) + " around";
  }
  if (mode === "rectangle" && v.length === 2) return previewLabel("rectangle", [v[0], v[0], v[1]]);
  if (v.length >= 2) return formatLength(measure({ type: "LineString", coordinates: v }).length_km);
  return "";
}

// One drawing in progress. `map` gives screen positions (toScreen) and the theme's colours.
export function startDrawing(map, mode, { onDone, onCancel } = {}) {
  if (!Object.prototype.hasOwnProperty.call(MODES, mode)) throw new Error("Unknown drawing mode: " + String(mode));
  const vertices = [];
  let pointer = null;
  let over = false;
  const d = {
    mode,
    get vertices() {
      return vertices.map((p) => p.slice());
    },
    finish() {
      if (over || vertices.length < MODES[mode]) return false;
      over = true;
      const g = result(mode, vertices);
      map._drawEnded(d);
      if (onDone) onDone(g);
      map._emit("draw", g);
      return true;
    },
    cancel() {
      if (over) return;
      over = true;
      map._drawEnded(d);
      if (onCancel) onCancel();
    },
    click(lonlat) {
      if (over) return;
      const last = vertices[vertices.length - 1];
      if (mode !== "point" && last) {
        const a = map.toScreen(last);
        const b = map.toScreen(lonlat);
        if (Math.hypot(a[0] - b[0], a[1] - b[1]) < 4) return;
      }
      vertices.push(lonlat.slice());
      if (mode === "point" || ((mode === "rectangle" || mode === "circle") && vertices.length === 2)) d.finish();
      else map.requestRender();
    },
    move(lonlat) {
      pointer = lonlat;
      map.requestRender();
    },
    key(e) {
      if (e.key === "Enter") d.finish();
      else if (e.key === "Escape") d.cancel();
      else if (e.key === "Backspace") {
        vertices.pop();
        map.requestRender();
      } else return false;
      return true;
    },
    paint(ctx, colors) {
      const v = pointer ? [...vertices, pointer] : vertices.slice();
      if (!v.length) return;
      let ring = v;
      if (mode === "rectangle" && v.length >= 2) ring = rectPolygon(v[0], v[v.length - 1]);
      else if (mode === "circle" && v.length >= 2) ring = circlePolygon(v[0], distanceKm(v[0], v[v.length - 1]));
      const pts = ring.map((p) => map.toScreen(p));
      ctx.save();
      ctx.strokeStyle = colors.accent;
      ctx.fillStyle = colors.accent;
      ctx.lineWidth = 2.5;
      ctx.setLineDash([7, 4]);
      ctx.beginPath();
      pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      if (mode !== "line" && mode !== "point" && pts.length > 2) {
        ctx.closePath();
        ctx.globalAlpha = 0.18;
        ctx.fill();
        ctx.globalAlpha = 1;
      }
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.lineWidth = 2;
      for (const p of vertices) {
        const [x, y] = map.toScreen(p);
        ctx.beginPath();
        ctx.arc(x, y, 5, 0, 2 * Math.PI);
        ctx.fillStyle = colors.surface;
        ctx.fill();
        ctx.stroke();
      }
      const label = pointer ? previewLabel(mode, v) : "";
      if (label) {
        const [x, y] = map.toScreen(pointer);
        ctx.font = "12px " + colors.font;
        ctx.textBaseline = "bottom";
        ctx.lineWidth = 3;
        ctx.strokeStyle = colors.surface;
        ctx.fillStyle = colors.text;
        ctx.strokeText(label, x + 10, y - 8);
        ctx.fillText(label, x + 10, y - 8);
      }
      ctx.restore();
    },
  };
  return d;
}
