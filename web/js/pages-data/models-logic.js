// What the model screens compute from documents: the model line, sorting, labels, the settings and mapping
// changes. Pure, so node's test runner imports it as the browser gets it.
import { metricText } from "./lib.js";

export const PICTURE_KINDS = ["image_onnx", "pixel_classifier"];
export const GSD_KEYS = ["min_gsd_m", "max_gsd_m", "default_gsd_m"];

export const JOB_TYPES = { classification: "Classification", regression: "Regression", clustering: "Clustering", custom: "Custom", any: "Any",
  detection: "Detection", segmentation: "Segmentation" };
const ONNX_TASKS = { detect: "Detection", segment: "Segmentation", classify: "Classification" };

export const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const text = (v) => (typeof v === "string" ? v.trim() : "");

export function isPictureKind(name) {
  return PICTURE_KINDS.includes(name);
}

export function familyOf(model, arch) {
  const f = text(obj(model?.params).family);
  if (f) return f;
  if (arch?.name === "pixel_classifier") return "Pixel classifier";
  return text(arch?.title);
}

export function jobType(model, arch) {
  const kind = arch?.name;
  if (kind === "pixel_classifier") return "Segmentation";
  if (kind === "image_onnx") return ONNX_TASKS[obj(model?.params).task] || "Detection";
  const task = text(model?.task) || text(arch?.task);
  return JOB_TYPES[task] || "";
}

export function pictureType(model, arch) {
  if (!isPictureKind(arch?.name)) return "";
  return obj(model?.params).model_type === "sar" ? "SAR" : "Optical";
}

// Family, job type and picture type joined; "No family set" when nothing is known of the model's kind.
export function modelLine(model, arch) {
  const family = familyOf(model, arch);
  if (!arch && !family) return "No family set";
  const parts = [family, jobType(model, arch), pictureType(model, arch)].filter(Boolean);
  return parts.length ? parts.join(" · ") : "No family set";
}

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });
export function compareNames(a, b) {
  return collator.compare(String(a ?? ""), String(b ?? ""));
}

export const SORTS = [["newest", "Newest first"], ["oldest", "Oldest first"], ["az", "Name A to Z"], ["za", "Name Z to A"]];

export function sortModels(list, sort = "newest") {
  const out = [...(list || [])];
  const time = (m) => String(m?.created_at ?? "");
  if (sort === "oldest") out.sort((a, b) => time(a).localeCompare(time(b)));
  else if (sort === "az") out.sort((a, b) => compareNames(a?.name, b?.name));
  else if (sort === "za") out.sort((a, b) => compareNames(b?.name, a?.name));
  else out.sort((a, b) => time(b).localeCompare(time(a)));
  return out;
}

export function isActive(model) {
  return model?.state !== "inactive";
}

// The list's choices: search words, a facet (all, active, inactive, pictures) and a kind (all, pictures, tables).
export function filterModels(list, { q = "", facet = "all", kind = "all" } = {}, archOf = () => null) {
  const words = String(q).trim().toLowerCase();
  return (list || []).filter((m) => {
    const arch = archOf(m);
    const picture = isPictureKind(arch?.name);
    if (facet === "active" && !isActive(m)) return false;
    if (facet === "inactive" && isActive(m)) return false;
    if (facet === "pictures" && !picture) return false;
    if (kind === "pictures" && !picture) return false;
    if (kind === "tables" && picture) return false;
    if (!words) return true;
    const hay = [m?.name, m?.description, modelLine(m, arch)].map((v) => String(v ?? "").toLowerCase());
    return hay.some((h) => h.includes(words));
  });
}

const num = (v) => typeof v === "number" && Number.isFinite(v);

export function gsdText(min, max) {
  if (num(min) && num(max)) return min + " to " + max + " m";
  if (num(min)) return min + " m or more";
  if (num(max)) return "up to " + max + " m";
  return "Not set";
}

export function verdict(accuracy) {
  if (!num(accuracy)) return "";
  if (accuracy >= 0.9) return "Good";
  if (accuracy >= 0.75) return "Usable";
  return "Weak";
}

// The headline figure of a model: accuracy (with its verdict), else R², else the spread inside groups.
export function howWell(metrics) {
  const m = obj(metrics);
  if (num(m.accuracy)) return { text: "Accuracy " + metricText("accuracy", m.accuracy), verdict: verdict(m.accuracy) };
  if (num(m.r2)) return { text: "R² " + m.r2.toFixed(3), verdict: "" };
  if (num(m.inertia)) return { text: "Spread " + m.inertia.toFixed(1), verdict: "" };
  return null;
}

// The labels a picture model gives out: its classes, then the measured classes, then the mapped ones.
export function modelLabels(params, metrics) {
  const p = obj(params);
  const out = [];
  const add = (v) => {
    const t = text(v);
    if (t && !out.includes(t)) out.push(t);
  };
  for (const c of Array.isArray(p.classes) ? p.classes : []) add(c);
  for (const c of Array.isArray(obj(metrics).classes) ? obj(metrics).classes : []) add(c);
  for (const k of Object.keys(obj(p.label_map))) add(k);
  return out;
}

export function paintable(color) {
  return typeof color === "string" && /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(color);
}

const blank = (v) => v === null || v === undefined || (typeof v === "string" && v.trim() === "");

// The stored settings with the edits laid over them; an emptied edit removes its key, so its default applies.
export function settingsChange(stored, edits) {
  const out = { ...obj(stored) };
  for (const [k, v] of Object.entries(obj(edits))) {
    if (blank(v)) delete out[k];
    else out[k] = typeof v === "string" ? v.trim() : v;
  }
  return out;
}

export function sameMap(a, b) {
  const ka = Object.keys(a).sort();
  const kb = Object.keys(b).sort();
  return ka.length === kb.length && ka.every((k, i) => k === kb[i] && a[k] === b[k]);
}

// The stored params with `label_map` replaced by the rows that have a category, or null when nothing changes.
export function mappingChange(stored, rows) {
  const p = obj(stored);
  const map = {};
  for (const r of rows || []) {
    const label = text(r?.label);
    if (label && typeof r.category === "string" && r.category) map[label] = r.category;
  }
  const before = {};
  for (const [k, v] of Object.entries(obj(p.label_map))) if (text(k) && typeof v === "string" && v) before[text(k)] = v;
  if (sameMap(map, before)) return null;
  const out = { ...p };
  if (Object.keys(map).length) out.label_map = map;
  else delete out.label_map;
  return out;
}

// A try-it box: empty is null, a plain decimal number is that number, anything else stays text.
export function tryValue(raw) {
  const t = String(raw ?? "").trim();
  if (t === "") return null;
  if (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) {
    const n = Number(t);
    if (Number.isFinite(n)) return n;
  }
  return t;
}

// One prediction's values as [name, text] pairs, numbers with three decimals.
export function predictionPairs(prediction) {
  if (prediction === null || prediction === undefined) return [];
  if (typeof prediction !== "object") return [["Answer", typeof prediction === "number" ? prediction.toFixed(3) : String(prediction)]];
  return Object.entries(prediction).map(([k, v]) => [k, typeof v === "number" ? (Number.isInteger(v) ? String(v) : v.toFixed(3)) : typeof v === "object" && v !== null ? JSON.stringify(v) : String(v ?? "")]);
}

// A confusion table's cells as rows of numbers, whatever the stored shape.
export function confusionRows(confusion) {
  const matrix = Array.isArray(confusion?.matrix) ? confusion.matrix : [];
  const labels = Array.isArray(confusion?.labels) ? confusion.labels.map(String) : [];
  const n = Math.max(matrix.length, labels.length);
  const names = Array.from({ length: n }, (_, i) => labels[i] ?? String(i + 1));
  return { names, rows: names.map((_, i) => (Array.isArray(matrix[i]) ? matrix[i] : []).map((v) => (num(v) ? v : 0))) };
}

// Per-label scores as bar data: a number, or its `f1`.
export function labelScores(metrics) {
  const m = obj(metrics);
  const src = obj(m.per_label && typeof m.per_label === "object" ? m.per_label : m.per_class);
  const out = [];
  for (const [label, v] of Object.entries(src)) {
    const value = num(v) ? v : num(obj(v).f1) ? obj(v).f1 : null;
    if (value !== null) out.push({ label, value });
  }
  return out;
}

export function groupSizes(sizes) {
  const list = Array.isArray(sizes) ? sizes.map((v, i) => [i, v]) : Object.entries(obj(sizes));
  return list.filter(([, v]) => num(v)).map(([k, v]) => ({ label: "Group " + (Array.isArray(sizes) ? Number(k) + 1 : k), value: v }));
}

// The built-in kinds in the order people meet them; others follow by name.
const KIND_ORDER = ["rules", "kmeans", "linear", "logistic", "nearest", "model_file", "image_onnx", "pixel_classifier", "remote"];
export function sortArchitectures(list) {
  const at = (a) => {
    const i = KIND_ORDER.indexOf(a?.name);
    return i < 0 ? KIND_ORDER.length : i;
  };
  return [...(list || [])].sort((a, b) => at(a) - at(b) || compareNames(a?.name, b?.name));
}
