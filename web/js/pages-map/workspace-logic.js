// The map editor's plain logic: saved layers, the save body, clicks, CSV and report texts, filters, ages.
// Pure: nothing from the page or the app object, so node tests import it as served.
import { geomBounds, unionBounds } from "../map/geo.js";

const SAVED = ["id", "name", "type", "visible", "opacity", "order", "style", "filter", "source", "server", "date", "data", "file", "classes"];
const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const thousands = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
export const NOTES_ID = "__notes";

// Only the saved keys, without null values; `order` is the layer's place (the array runs bottom to top).
export function saveLayer(layer, position) {
  const out = {};
  for (const k of SAVED) {
    const v = k === "order" ? position : layer[k];
    if (v !== null && v !== undefined) out[k] = v;
  }
  return out;
}

export function saveLayers(layers) {
  return (layers || []).map((l, i) => saveLayer(l, i));
}

// The panel lists the top layer first.
export function topFirst(layers) {
  return [...(layers || [])].reverse();
}

// "up" moves a layer towards the top of the map, that is one place later in the array.
export function moveLayer(layers, id, dir) {
  const list = [...layers];
  const at = list.findIndex((l) => l.id === id);
  const to = dir === "up" ? at + 1 : at - 1;
  if (at < 0 || to < 0 || to >= list.length) return list;
  [list[at], list[to]] = [list[to], list[at]];
  return list;
}

// Ten screen pixels on the ground at a latitude and zoom, kept between 0.01 and 50 km.
export function toleranceKm(lat, zoom, px = 10) {
  const km = (px * 40075.016686 * Math.cos((lat * Math.PI) / 180)) / (256 * 2 ** zoom);
  return Math.min(50, Math.max(0.01, km));
}

const TITLE_KEYS = ["name", "title", "label", "Name", "NAME"];
export function featureTitle(f) {
  const p = (f && f.properties) || {};
  for (const k of TITLE_KEYS) if (p[k] !== null && p[k] !== undefined && p[k] !== "") return String(p[k]);
  const type = f && f.geometry && f.geometry.type;
  return type ? humanType(type) + " feature" : "Feature";
}

function humanType(type) {
  return String(type).replace(/([a-z])([A-Z])/g, "$1 $2").replace(/^./, (c) => c.toUpperCase());
}

// At most 14 properties; empty values read "–", objects as JSON.
export function popupProps(properties, limit = 14) {
  return Object.entries(properties || {}).slice(0, limit).map(([k, v]) => [k,
    v === null || v === undefined || v === "" ? "–" : typeof v === "object" ? JSON.stringify(v) : String(v)]);
}

export function noteLayer(notes) {
  return {
    id: NOTES_ID, name: "Notes", type: "geojson", order: 1000, visible: true, opacity: 1,
    style: { width: 3, fill_opacity: 0.2, label_field: "text" },
    data: { type: "FeatureCollection", features: (notes || []).filter((n) => n && n.geometry).map((n, i) => ({ type: "Feature", id: "note-" + i, geometry: n.geometry, properties: { text: n.text || "", color: n.color || "#e0662d", note: i } })) },
  };
}

// The body of a save. An update names `thumbnail`, `auto_filters` and `auto_models` only when the settings
// dialog changed them, so a colleague's save never takes over the map's automatic runs.
export function saveBody(map, { isNew = false, changed = new Set() } = {}) {
  const v = map.view || {};
  const body = {
    name: String(map.name ?? "").trim(),
    description: map.description ?? "",
    view: { center: Array.isArray(v.center) ? v.center.slice(0, 2) : [20, 20], zoom: Math.round((isNum(v.zoom) ? v.zoom : 2) * 100) / 100 },
    basemap: map.basemap || "none",
    sharing: map.sharing || "org",
    shared_with: Array.isArray(map.shared_with) ? map.shared_with : [],
    tags: Array.isArray(map.tags) ? map.tags : [],
    notes: Array.isArray(map.notes) ? map.notes : [],
    layers: saveLayers(map.layers),
  };
  if (changed.has("thumbnail")) body.thumbnail = map.thumbnail ?? null;
  for (const k of ["auto_filters", "auto_models"]) if (isNew || changed.has(k)) body[k] = Array.isArray(map[k]) ? map[k] : [];
  return body;
}

// The box of everything visible with a location; `boxOf(layer)` gives a layer's box when it is known.
export function fitBox(layers, notes, boxOf) {
  const boxes = (layers || []).filter((l) => l.visible !== false).map(boxOf);
  for (const n of notes || []) boxes.push(geomBounds(n && n.geometry));
  return unionBounds(...boxes.filter(Boolean));
}

// ---- texts for files

export function csvCell(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "number") return String(v);
  let s = String(v);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  if (/[",\r\n]/.test(s)) s = '"' + s.replace(/"/g, '""') + '"';
  return s;
}

export const CSV_COLUMNS = ["layer", "class", "score", "day", "longitude", "latitude"];
export function csvText(rows) {
  const lines = [CSV_COLUMNS.join(",")];
  for (const r of rows || []) lines.push(CSV_COLUMNS.map((c) => csvCell(r[c])).join(","));
  return lines.join("\r\n") + "\r\n";
}

export function fileStem(name) {
  const s = String(name ?? "").replace(/[^\p{L}\p{N}_.-]+/gu, "_").slice(0, 50);
  return s || "map";
}

export function escapeHtml(v) {
  return String(v ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

export function filterText(f = {}) {
  const parts = [];
  if (f.classes && f.classes.length) parts.push("classes: " + f.classes.join(", "));
  if (isNum(f.min_score) && f.min_score > 0) parts.push("score of at least " + f.min_score.toFixed(2));
  if (f.from) parts.push("from " + f.from);
  if (f.to) parts.push("to " + f.to);
  return parts.length ? parts.join("; ") : "No filters: everything the models found";
}

function table(title, head, rows) {
  const body = rows.map((r) => "<tr><td>" + escapeHtml(r[0]) + "</td><td>" + escapeHtml(r[1]) + "</td></tr>").join("");
  return "<h2>" + escapeHtml(title) + "</h2><table><thead><tr><th>" + escapeHtml(head) + "</th><th>Detections</th></tr></thead><tbody>" + body + "</tbody></table>";
}

// A whole HTML page as text, every value escaped; it is saved as a file and never put into the page.
export function reportHtml(name, answer, filters, day) {
  const a = answer || {};
  const title = String(name ?? "") + " - detections report";
  const cls = (a.classes || []).map((c) => [c.name, c.count]);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) + "</title></head><body>" +
    "<h1>" + escapeHtml(name) + "</h1><p>Detections report, made on " + escapeHtml(day) + "</p>" +
    "<p>" + escapeHtml(filterText(filters)) + "</p>" +
    "<p>" + escapeHtml(a.total ?? 0) + " detections in " + escapeHtml(cls.length) + " classes</p>" +
    table("By class", "Class", cls) + table("By layer", "Layer", (a.layers || []).map((l) => [l.name, l.count])) +
    table("By day", "Day", (a.days || []).map((d) => [d.day, d.count])) + "</body></html>";
}

// ---- the automatic feed's filters

export const KINDS = ["vector", "table", "raster", "imagery", "stream", "document"];
export function cleanFilter(f = {}) {
  const out = {};
  const tags = (f.tags || []).map((t) => String(t).trim()).filter(Boolean);
  if (tags.length) out.tags = tags;
  const text = String(f.text ?? "").trim().slice(0, 80);
  if (text) out.text = text;
  if (f.kind && f.kind !== "any") out.kind = f.kind;
  return out;
}

export function filterProblem(f) {
  return Object.keys(cleanFilter(f)).length ? null : "Give the filter a tag, some words from the name, or a kind of data.";
}

export function filterWords(filters) {
  const list = Array.isArray(filters) ? filters : [filters];
  if (!list.length) return "Every new source";
  return list.map((f) => {
    const c = cleanFilter(f);
    const parts = [];
    if (c.tags) parts.push("tagged " + c.tags.join(" and "));
    if (c.text) parts.push("name has \"" + c.text + "\"");
    if (c.kind) parts.push(c.kind + " data");
    return "Sources " + parts.join(", ");
  }).join("; ");
}

export function commentAge(at, now = Date.now(), date = (d) => d.toISOString().slice(0, 10)) {
  const t = new Date(at).getTime();
  if (!Number.isFinite(t)) return "";
  const s = Math.max(0, (now - t) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  if (s < 86400) return Math.floor(s / 3600) + " h ago";
  return date(new Date(t));
}

export function plural(n, one, many = one + "s") {
  return thousands(n) + " " + (n === 1 ? one : many);
}
