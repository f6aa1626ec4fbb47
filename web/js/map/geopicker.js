// The geometry field of forms, drawn on a map, with a JSON text mode beside it.
import { Vuo } from "../core/vuo.js";
import { h } from "../core/dom.js";
import { measure, formatArea, formatLength, geomBounds } from "./geo.js";
import { VuoMap, defaultBasemap } from "./map.js";
import { placeSearch, showPlace } from "./placesearch.js";

const TOOLS = [
  { mode: "point", label: "Point", hint: "Click the map to place the point." },
  { mode: "line", label: "Line", hint: "Click to add points. Double click to finish." },
  { mode: "polygon", label: "Area", hint: "Click to add corners. Double click to finish." },
  { mode: "rectangle", label: "Rectangle", hint: "Click two opposite corners." },
  { mode: "circle", label: "Circle", hint: "Click the centre, then click the edge." },
];
const BY_TYPE = {
  point: ["point"], multipoint: ["point"],
  linestring: ["line"], multilinestring: ["line"],
  polygon: ["polygon", "rectangle", "circle"], multipolygon: ["polygon", "rectangle", "circle"],
};
const NOT_SHAPE = "That is not a GeoJSON shape. It needs a \"type\" such as \"Polygon\".";
const BAD_JSON = "That text is not valid JSON.";

// The drawing tools a field's geometry types allow, in the tool bar's order.
export function modesFor(types) {
  const list = (Array.isArray(types) ? types : types ? [types] : []).map((t) => String(t).toLowerCase());
  if (!list.length) return TOOLS.map(({ mode, label }) => ({ mode, label }));
  const allowed = new Set(list.flatMap((t) => BY_TYPE[t] || []));
  return TOOLS.filter((t) => allowed.has(t.mode)).map(({ mode, label }) => ({ mode, label }));
}

const unwrap = (v) => (v && typeof v === "object" && v.type === "Feature" ? v.geometry || null : v || null);

export function describe(geometry) {
  const g = unwrap(geometry);
  if (!g || typeof g !== "object" || typeof g.type !== "string") return "Nothing drawn yet.";
  const m = measure(g);
  if (!m.centroid) return "Nothing drawn yet.";
  if (g.type === "Point" || g.type === "MultiPoint") {
    return (m.vertices > 1 ? "Points" : "Point") + " at " + m.centroid[1].toFixed(5) + ", " + m.centroid[0].toFixed(5);
  }
  if (m.area_km2 > 0 || g.type === "Polygon" || g.type === "MultiPolygon") {
    return "Area of " + formatArea(m.area_km2) + ", " + formatLength(m.perimeter_km || 0) + " around";
  }
  return "Line of " + formatLength(m.length_km);
}

export function geoPicker(container, { value, types, onChange } = {}) {
  let shape = unwrap(value);
  let textMode = false;
  let textError = null;
  const tools = modesFor(types).map((t) => ({ ...t, hint: TOOLS.find((x) => x.mode === t.mode).hint }));
  const desc = h("p", { class: "qm-picker-desc muted", "aria-live": "polite" });
  const errLine = h("p", { class: "field-error qm-picker-error", role: "alert", hidden: true });
  const area = h("textarea", { class: "qm-picker-text mono", rows: 8, spellcheck: "false", hidden: true, "aria-label": "The shape as GeoJSON" });
  const mapEl = h("div", { class: "qm-picker-map" });
  const buttons = tools.map((t) => h("button", { type: "button", class: "btn btn-secondary btn-sm qm-tool", "aria-pressed": "false", dataset: { mode: t.mode }, on: { click: () => startTool(t) } }, t.label));
  const clearBtn = h("button", { type: "button", class: "btn btn-ghost btn-sm", on: { click: () => commit(null, false) } }, "Clear");
  const textBtn = h("button", { type: "button", class: "btn btn-ghost btn-sm", on: { click: () => toggleText() } }, "Edit as text");
  const bar = h("div", { class: "qm-picker-bar", role: "toolbar", "aria-label": "Drawing tools" }, buttons, clearBtn, textBtn);
  const search = placeSearch({ onPick: (r) => showPlace(map, r) });
  const root = h("div", { class: "qm-picker" }, bar, h("div", { class: "qm-picker-search" }, search.el), mapEl, area, errLine, desc);
  container.appendChild(root);
  const map = new VuoMap(mapEl, { center: [20, 20], zoom: 2 });
  defaultBasemap().then((b) => {
    if (b && !map.dead) map.setBasemap(b);
  });

  const markTool = (mode) => buttons.forEach((b) => b.setAttribute("aria-pressed", b.dataset.mode === mode ? "true" : "false"));
  function refresh() {
    desc.textContent = describe(shape);
    clearBtn.disabled = !shape;
    const data = { type: "FeatureCollection", features: shape ? [{ type: "Feature", properties: {}, geometry: shape }] : [] };
    if (map.rec("shape")) map.setGeojson("shape", data);
    else map.addLayer({ id: "shape", type: "geojson", data, style: { color: "var(--accent)", width: 3, fill_opacity: 0.25 } });
  }
  function fit() {
    const b = shape && geomBounds(shape);
    if (b) map.fitBounds(b, { padding: 50, maxZoom: 15 });
  }
  function commit(next, fitIt) {
    shape = unwrap(next);
    if (!textMode) area.value = shape ? JSON.stringify(shape, null, 2) : "";
    refresh();
    if (fitIt) fit();
    if (onChange) onChange(shape);
  }
  function startTool(t) {
    if (textMode) toggleText();
    // Starting a mode cancels the one before, whose clean-up restores the description: hint after.
    map.draw(t.mode, {
      onDone: (g) => {
        markTool(null);
        commit(g, false);
      },
      onCancel: () => {
        markTool(null);
        desc.textContent = describe(shape);
      },
    });
    markTool(t.mode);
    desc.textContent = t.hint;
  }
  function parseText() {
    const text = area.value.trim();
    if (!text) return { value: null, error: null };
    let v;
    try {
      v = JSON.parse(text);
    } catch {
      return { error: BAD_JSON };
    }
    const g = unwrap(v);
    if (!g || typeof g !== "object" || Array.isArray(g) || typeof g.type !== "string") return { error: NOT_SHAPE };
    return { value: g, error: null };
  }
  function onText() {
    const r = parseText();
    textError = r.error;
    errLine.textContent = r.error || "";
    errLine.hidden = !r.error;
    if (!r.error) commit(r.value, true);
  }
  function toggleText() {
    textMode = !textMode;
    if (textMode) {
      map.stopDraw();
      area.value = shape ? JSON.stringify(shape, null, 2) : "";
      textError = null;
    } else {
      errLine.hidden = true;
      textError = null;
    }
    area.hidden = !textMode;
    mapEl.hidden = textMode;
    textBtn.textContent = textMode ? "Back to the map" : "Edit as text";
    if (!textMode) map.resize();
  }
  area.addEventListener("input", onText);
  refresh();
  fit();
  return {
    get: () => shape,
    set(v) {
      shape = unwrap(v);
      area.value = shape ? JSON.stringify(shape, null, 2) : "";
      refresh();
      fit();
    },
    check: () => (textMode ? textError : null),
    destroy() {
      map.destroy();
      root.remove();
    },
    map,
  };
}

// Every form's geometry field becomes a drawing map from here on.
export function installGeoPicker() {
  Vuo.ui.geoPicker = geoPicker;
}
