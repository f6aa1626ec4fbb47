// Shared functions of the data pages. Pure: the app object comes in as an argument, the map code is loaded
// when a map is asked for, so node's test runner imports this file as the browser gets it.

// A job asked to stop stays "cancelling" until its runner notices, and may still finish: keep following it.
export const BUSY = ["queued", "running", "loading", "training", "placed", "processing", "in_progress", "cancelling"];

export function jobState(job) {
  if (!job || typeof job !== "object") return "";
  return String(job.state ?? job.status ?? "");
}

// Reads the job at once and every second while it is busy; a failed read stops quietly. Gives a stop function.
export function followJob(Vuo, id, callback, { every = 1000 } = {}) {
  let stopped = false;
  let timer = null;
  const read = async () => {
    if (stopped) return;
    let job;
    try {
      job = await Vuo.api.getOne("jobs", id);
    } catch {
      stopped = true;
      return;
    }
    if (stopped) return;
    try {
      callback(job);
    } finally {
      if (!stopped && BUSY.includes(jobState(job))) timer = setTimeout(read, every);
      else stopped = true;
    }
  };
  read();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

const MAPPING_KEYS = ["lat", "lon", "wkt", "id", "label", "properties", "types"];

// Empty choices are left out, so the server guesses them.
export function buildMapping(choices = {}) {
  const out = {};
  const put = (key, value) => {
    if (typeof value === "string" && value.trim() !== "") out[key] = value;
  };
  if (choices.geometry === "lat_lon") {
    put("lat", choices.lat);
    put("lon", choices.lon);
  } else if (choices.geometry === "wkt") {
    put("wkt", choices.wkt);
  }
  put("id", choices.id);
  put("label", choices.label);
  if (choices.properties !== undefined && choices.properties !== null && choices.properties !== "") out.properties = choices.properties;
  const types = {};
  for (const [name, type] of Object.entries(choices.types || {})) if (type && type !== "auto") types[name] = type;
  if (Object.keys(types).length) out.types = types;
  for (const k of Object.keys(out)) if (!MAPPING_KEYS.includes(k)) delete out[k];
  return out;
}

export function choicesFromPreview(suggested) {
  const m = suggested && typeof suggested === "object" ? suggested : {};
  const text = (v) => (typeof v === "string" ? v : "");
  const geometry = text(m.wkt) ? "wkt" : text(m.lat) && text(m.lon) ? "lat_lon" : "none";
  const types = {};
  for (const [k, v] of Object.entries(m.types && typeof m.types === "object" ? m.types : {})) if (typeof v === "string") types[k] = v;
  return { geometry, lat: text(m.lat), lon: text(m.lon), wkt: text(m.wkt), id: text(m.id), label: text(m.label), types };
}

const PARAM_KINDS = ["text", "long", "int", "float", "bool", "enum", "file", "json"];

function humanName(name) {
  const s = String(name ?? "").replace(/[_-]+/g, " ").trim();
  return s ? s.charAt(0).toUpperCase() + s.slice(1) : "";
}

// One form field per parameter; an object schema {name: spec} is taken as well as a list.
export function paramFields(schema) {
  const list = Array.isArray(schema)
    ? schema
    : schema && typeof schema === "object"
      ? Object.entries(schema).map(([name, spec]) => ({ name, ...(spec && typeof spec === "object" ? spec : {}) }))
      : [];
  return list.filter((p) => p && typeof p.name === "string" && p.name).map((p) => {
    const kind = PARAM_KINDS.includes(p.kind) ? p.kind : "json";
    const bounds = p.min !== undefined && p.min !== null && p.max !== undefined && p.max !== null ? "(" + p.min + " to " + p.max + ")" : "";
    const help = [typeof p.help === "string" ? p.help : "", bounds].filter(Boolean).join(" ");
    const field = { name: p.name, kind, label: humanName(p.name) };
    if (help) field.help = help;
    if (p.required) field.required = true;
    if (p.default !== undefined) field.default = p.default;
    if (Array.isArray(p.values)) field.values = p.values;
    return field;
  });
}

export function cleanParams(params) {
  const out = {};
  for (const [k, v] of Object.entries(params || {})) if (v !== null && v !== undefined && v !== "") out[k] = v;
  return out;
}

function eachPosition(value, fn) {
  if (!Array.isArray(value)) return;
  if (value.length >= 2 && typeof value[0] === "number" && typeof value[1] === "number") {
    if (Number.isFinite(value[0]) && Number.isFinite(value[1])) fn(value[0], value[1]);
    return;
  }
  for (const v of value) eachPosition(v, fn);
}

export function bboxOf(geometry) {
  if (!geometry || typeof geometry !== "object") return undefined;
  let box = null;
  const add = (x, y) => {
    if (!box) box = [x, y, x, y];
    else box = [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)];
  };
  const walk = (g) => {
    if (!g || typeof g !== "object") return;
    if (g.type === "Feature") walk(g.geometry);
    else if (g.type === "FeatureCollection") (g.features || []).forEach(walk);
    else if (g.type === "GeometryCollection") (g.geometries || []).forEach(walk);
    else eachPosition(g.coordinates, add);
  };
  walk(geometry);
  return box || undefined;
}

// Boxes as arguments, or one list of boxes.
export function unionBox(...boxes) {
  const list = boxes.length === 1 && Array.isArray(boxes[0]) && Array.isArray(boxes[0][0]) ? boxes[0] : boxes;
  let out = null;
  for (const b of list) {
    if (!Array.isArray(b) || b.length < 4 || !b.every((n) => typeof n === "number" && Number.isFinite(n))) continue;
    out = out ? [Math.min(out[0], b[0]), Math.min(out[1], b[1]), Math.max(out[2], b[2]), Math.max(out[3], b[3])] : b.slice(0, 4);
  }
  return out || undefined;
}

const PERCENT_KEYS = /accuracy|precision|recall|f1|share/;

export function metricText(key, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return value === null || value === undefined ? "" : String(value);
  if (PERCENT_KEYS.test(String(key))) return (value * 100).toFixed(1) + "%";
  return value.toFixed(3);
}

const METRIC_LABELS = {
  r2: "R² (fit, 1 is perfect)", rmse: "Typical error (RMSE)", mae: "Average error (MAE)", n_train: "Rows learned from",
  n_test: "Rows tested", accuracy: "Accuracy", macro_precision: "Precision", macro_recall: "Recall", macro_f1: "F1 score",
  inertia: "Spread inside groups", iterations: "Rounds", evaluated_on: "Measured on",
};

export function metricLabel(key) {
  return METRIC_LABELS[key] || humanName(key);
}

export function splitMetrics(metrics) {
  const numbers = {};
  const texts = {};
  let confusion = null;
  let sizes = null;
  const m = metrics && typeof metrics === "object" ? metrics : {};
  for (const [k, v] of Object.entries(m)) {
    if (k === "validation" || k === "labels") continue;
    if (k === "confusion") {
      if (Array.isArray(v)) confusion = { matrix: v, labels: Array.isArray(m.labels) ? m.labels : [] };
      else if (v && typeof v === "object" && Array.isArray(v.matrix)) confusion = { matrix: v.matrix, labels: Array.isArray(v.labels) ? v.labels : [] };
    } else if (k === "sizes") {
      if (v && typeof v === "object") sizes = v;
    } else if (typeof v === "number") numbers[k] = v;
    else if (typeof v === "string") texts[k] = v;
  }
  return { numbers, texts, confusion, sizes };
}

export function numericColumns(stats) {
  const props = Array.isArray(stats?.properties) ? stats.properties : [];
  return props.filter((p) => p && ["int", "float", "bool"].includes(p.type)).map((p) => p.name);
}

// "annotation.progress" answers items_labelled and items_total; the older labelled and total only when neither is there.
export function labelledFraction(progress) {
  const items = progress && ("items_total" in progress || "items_labelled" in progress);
  const total = Number(items ? progress.items_total : progress?.total) || 0;
  const done = Number(items ? progress.items_labelled : progress?.labelled) || 0;
  if (total <= 0) return 0;
  return Math.min(1, done / total);
}

export function taskResult(kind, parts = {}) {
  const p = parts || {};
  const opt = (out, key) => {
    if (p[key] !== undefined && p[key] !== null && p[key] !== "") out[key] = p[key];
    return out;
  };
  if (kind === "quick") return opt({ answer: p.answer }, "note");
  if (kind === "review") return opt(opt({ verdict: p.verdict }, "corrected_class"), "note");
  if (kind === "change_detection") {
    const out = opt({ changed: p.changed }, "note");
    if (Array.isArray(p.annotations) && p.annotations.length) out.annotations = p.annotations;
    return out;
  }
  return { annotations: Array.isArray(p.annotations) ? p.annotations : [] };
}

function notice(el, text) {
  el.replaceChildren();
  const p = document.createElement("p");
  p.className = "muted map-missing";
  p.textContent = text;
  el.appendChild(p);
  return null;
}

let mapCode = null;
// The map code, asked for once; a page starts loading it beside its reads. Null when it cannot load.
export function loadMapCode() {
  if (!mapCode) mapCode = import("../map/map.js").catch(() => (mapCode = null));
  return mapCode;
}

function newMap(code, el, options) {
  try {
    return new code.VuoMap(el, { center: [0, 20], zoom: 2, ...options });
  } catch {
    return null;
  }
}

// A map centred on (0, 20) at zoom 2, or a note when the map code cannot load.
export async function mountMap(el, options = {}) {
  const code = await loadMapCode();
  return (code && newMap(code, el, options)) || notice(el, "The map is not available right now.");
}

// A page's map: null when it could not start or the page was left meanwhile; it goes with the page.
export async function mountPageMap(el, ctx, options = {}) {
  const m = await mountMap(el, options);
  if (!m || ctx.signal.aborted) {
    m?.destroy?.();
    return null;
  }
  ctx.onCleanup(() => m.destroy());
  return m;
}

// A page's map made in the task that puts the page in the document (the router's "page" event), so its
// first frame is the page's first frame; `code` is what loadMapCode gave. A frame later at the latest.
export function mapWhenShown(Vuo, ctx, el, code, options, ready) {
  let raf = 0;
  const make = () => {
    off();
    cancelAnimationFrame(raf);
    if (ctx.signal.aborted) return;
    const m = code && newMap(code, el, options);
    if (!m) return notice(el, "The map is not available right now.");
    ctx.onCleanup(() => m.destroy());
    ready(m);
  };
  const off = Vuo.on("page", (e) => e.el === ctx.el && el.isConnected && make());
  const later = () => {
    if (ctx.signal.aborted) return off();
    if (el.isConnected) make();
    else raf = requestAnimationFrame(later);
  };
  raf = requestAnimationFrame(later);
  ctx.onCleanup(() => {
    off();
    cancelAnimationFrame(raf);
  });
}

export async function previewSource(el, sourceId) {
  try {
    const { previewMap } = await import("../map/preview.js");
    return previewMap(el, sourceId);
  } catch {
    return notice(el, "The preview map is not available right now.");
  }
}

export async function downloadFile(Vuo, fileId) {
  const href = await Vuo.api.link(fileId);
  const a = document.createElement("a");
  a.href = href;
  a.download = "";
  document.body.appendChild(a);
  a.click();
  a.remove();
  return href;
}

export function saveText(name, text, type = "text/plain") {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The trimmed text, or nothing when the dialog is closed.
export function askText(Vuo, title, label, buttonLabel = "Save") {
  const ui = Vuo.ui;
  return new Promise((resolve) => {
    let answer;
    const id = ui.nextId("ask");
    const box = ui.h("input", { type: "text", id });
    const save = () => {
      answer = box.value.trim();
      dlg.close();
    };
    box.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        save();
      }
    });
    const dlg = ui.modal({ title, content: ui.field({ label, id }, box),
      actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), ui.button({ label: buttonLabel, variant: "primary", onClick: save })],
      onClose: () => resolve(answer) });
  });
}

export function tile(label, value) {
  const el = document.createElement("div");
  el.className = "data-tile";
  const v = document.createElement("span");
  v.className = "data-tile-value";
  v.textContent = value === null || value === undefined || value === "" ? "—" : String(value);
  const l = document.createElement("span");
  l.className = "data-tile-label";
  l.textContent = label;
  el.append(v, l);
  return el;
}
