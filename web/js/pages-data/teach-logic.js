// The plain rules of the labeling, task and teaching screens: no page, no map, no clock of its own.
import { bboxOf } from "./lib.js";

export const MAX_CLASSES = 8;
export const MAX_CLASS_NAME = 60;
export const MAX_MODEL_NAME = 120;
export const MIN_PIXELS = 10;
export const SHAPES_FOR_SCORE = 3;
export const MIN_BOXES = 10;
export const GOOD_BOXES = 50;
export const MAX_KM2 = 400;
export const SEARCH_DAYS = 60;
export const PLAIN_COLOR = "#2563eb";
export const CLASS_COLORS = ["#1b6fb8", "#b8740a", "#0f8a7a", "#7a52c7", "#c2417a", "#3f8f2f", "#c0561f", "#5b6b7c"];
export const WORK_AREA = Object.freeze({ name: "work area", shape: "polygon", role: "area", color: "#fcc419" });

export const SHAPES = [["polygon", "Area"], ["box", "Box"], ["line", "Line"], ["point", "Point"], ["tag", "Tag (no drawing)"]];
export const SHAPE_HINTS = { polygon: "Draw an outline", box: "Draw a box", line: "Draw a line", point: "Click to place a point" };
export const TASK_KINDS = { quick: "Quick check", review: "Review", label: "Label", change_detection: "Before and after" };

const text = (v) => (typeof v === "string" ? v.trim() : "");
const num = (v) => typeof v === "number" && Number.isFinite(v);
const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

export function classColor(index) {
  const i = Math.max(0, Math.floor(Number(index) || 0));
  return CLASS_COLORS[i % CLASS_COLORS.length];
}

// Only "#" with six hexadecimal digits is painted; anything else is the plain blue.
export function paintColor(color) {
  return typeof color === "string" && /^#[0-9a-fA-F]{6}$/.test(color) ? color : PLAIN_COLOR;
}

export function isWorkArea(cls) {
  return !!cls && cls.role === "area";
}

// The rules every editor shares: the count, names given, their length and no two alike.
function commonProblem(names) {
  if (names.length > MAX_CLASSES) return "Use at most " + MAX_CLASSES + " classes.";
  if (names.some((n) => !n)) return "Give every class a name.";
  if (names.some((n) => n.length > MAX_CLASS_NAME)) return "A class name can have at most " + MAX_CLASS_NAME + " characters.";
  const seen = new Set();
  for (const n of names) {
    const k = n.toLowerCase();
    if (seen.has(k)) return "Two classes have the same name.";
    seen.add(k);
  }
  return "";
}

// kind: "objects" (a detector), "areas" (a pixel classifier) or "draw" (a labeling project).
export function classProblem(classes, kind) {
  const names = (Array.isArray(classes) ? classes : []).map((c) => text(c?.name));
  if (kind === "objects") {
    if (!names.length) return "Name the thing to find.";
    const kept = names.find((n) => n.toLowerCase() === WORK_AREA.name);
    if (kept !== undefined) return "\"" + kept + "\" is kept for the areas you check. Choose another name.";
    return commonProblem(names);
  }
  if (kind === "areas") {
    if (names.length < 2) return "Add at least two classes, so the model can tell them apart.";
    return commonProblem(names);
  }
  if (names.length <= 1) return names.length && names[0] ? "" : "Give every class a name.";
  return classProblem(classes, "areas");
}

export function teachProblem({ name, kind, classes, picture } = {}) {
  if (!text(name)) return "Give the model a name.";
  const c = classProblem(classes, kind === "areas" ? "areas" : "objects");
  if (c) return c;
  if (!text(picture)) return "Choose the picture to teach it on.";
  return "";
}

export function projectProblem({ name, classes } = {}) {
  if (!text(name)) return "Give the project a name.";
  return classProblem(classes, "draw");
}

export function defaultName(classes) {
  const first = text(Array.isArray(classes) ? classes[0]?.name : "");
  return first ? first + " finder" : "";
}

// The classes a teaching kind starts with.
export function startClasses(kind) {
  if (kind === "areas") return [{ name: "", color: classColor(0) }, { name: "other", color: classColor(1) }];
  return [{ name: "", color: classColor(0) }];
}

export function minClasses(kind) {
  return kind === "areas" ? 2 : 1;
}

export function newProjectBody({ name, description, instructions, classes }) {
  const body = { name: text(name), kind: "draw", status: "active" };
  if (text(description)) body.description = text(description);
  if (text(instructions)) body.instructions = text(instructions);
  body.classes = (classes || []).map((c, i) => ({ name: text(c.name), color: paintColor(c.color ?? classColor(i)), shape: c.shape || "polygon" }));
  return body;
}

export function teachProjectBody({ name, kind, classes, picture }) {
  const list = (classes || []).map((c, i) => ({ name: text(c.name), color: paintColor(c.color ?? classColor(i)), shape: kind === "areas" ? "polygon" : "box" }));
  const body = {
    name: text(name), kind: "draw", status: "active", review_required: false, picture,
    description: "Teaching \"" + text(name) + "\" to find " + (list[0]?.name ?? "") + ".",
  };
  if (kind !== "areas") {
    body.instructions = "Draw a few work areas, then box every object inside each one.";
    list.push({ name: WORK_AREA.name, color: WORK_AREA.color, shape: WORK_AREA.shape, role: WORK_AREA.role });
  }
  body.classes = list;
  return body;
}

export function placeCheck(km2) {
  const n = Math.round(Number(km2) || 0);
  if (Number(km2) > MAX_KM2) return { ok: false, text: "That place is " + n + " km². Draw a smaller one (up to " + MAX_KM2 + " km²)." };
  return { ok: true, text: "About " + n + " km². Now find pictures of it." };
}

const day = (d) => d.toISOString().slice(0, 10);

// Whole UTC days: from the start of the day `days` before today to the end of today.
export function searchWindow(now, days = SEARCH_DAYS) {
  const t = new Date(now);
  const from = new Date(Date.UTC(t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate() - days));
  return { from: day(from) + "T00:00:00Z", to: day(t) + "T23:59:59Z" };
}

export function orderName(now) {
  return "Teaching picture " + day(new Date(now));
}

const cloudOf = (s) => (num(s?.cloud_cover) ? s.cloud_cover : 100);
const takenOf = (s) => {
  const t = Date.parse(s?.acquired_at ?? s?.datetime ?? "");
  return Number.isFinite(t) ? t : -Infinity;
};

// Least cloud first (unknown cloud counts as 100), then the newest.
export function pickScenes(scenes, limit = 5) {
  const list = (Array.isArray(scenes) ? scenes : []).filter((s) => s && typeof s === "object");
  return list.slice().sort((a, b) => cloudOf(a) - cloudOf(b) || takenOf(b) - takenOf(a)).slice(0, limit);
}

export function pixelSizeOr(size) {
  return num(size) && size > 0 ? size : 10;
}

export function pixelCount(areasM2, pixelSize) {
  const px = pixelSizeOr(pixelSize);
  let n = 0;
  for (const a of areasM2 || []) n += Math.max(1, Math.round((Number(a) || 0) / (px * px)));
  return n;
}

// Labels that count: drawn, and not rejected.
export function countedLabels(labels) {
  return (Array.isArray(labels) ? labels : []).filter((l) => l && l.geometry && typeof l.geometry === "object" && l.status !== "rejected");
}

// Per class name: the shapes and the areas in m² of its labels; `areaOf` measures one label.
export function classCounts(classes, labels, areaOf) {
  const out = new Map((classes || []).map((c) => [text(c.name), { shapes: 0, areas: [] }]));
  for (const l of countedLabels(labels)) {
    const row = out.get(text(l.class));
    if (!row) continue;
    row.shapes += 1;
    row.areas.push(areaOf ? areaOf(l) : 0);
  }
  return out;
}

export function areaReadiness(shapes, pixels) {
  if (!shapes) return { usable: false, enough: false, text: "Draw at least one shape." };
  if (pixels < MIN_PIXELS) return { usable: false, enough: false, text: "Too small: it covers about " + plural(pixels, "pixel", "pixels") + ". Draw bigger shapes (" + MIN_PIXELS + " needed)." };
  if (shapes < SHAPES_FOR_SCORE) return { usable: true, enough: false, text: "Works, but draw " + (SHAPES_FOR_SCORE - shapes) + " more in other places for a trustworthy score." };
  return { usable: true, enough: true, text: "Enough." };
}

export function workAreaReadiness(shapes) {
  return shapes > 0 ? { usable: true, text: "Box every object inside these areas." } : { usable: false, text: "Draw at least one work area where you will box every object." };
}

// The boxes of every object class together decide; each class reads its own count against the good number.
export function boxReadiness(totalBoxes, classShapes = totalBoxes) {
  if (totalBoxes < MIN_BOXES) return { usable: false, text: "Box at least " + (MIN_BOXES - totalBoxes) + " more, inside the work areas." };
  if (classShapes >= GOOD_BOXES) return { usable: true, text: "Enough." };
  return { usable: true, text: "Works. About " + GOOD_BOXES + " boxes gives a better detector." };
}

// Rows per class {name, color, shapes, pixels, text, usable} and whether teaching can start.
export function readiness(classes, counts, pixelSize) {
  const list = Array.isArray(classes) ? classes : [];
  const detector = list.some(isWorkArea);
  const rows = [];
  let totalBoxes = 0;
  for (const c of list) if (!isWorkArea(c)) totalBoxes += counts.get(text(c.name))?.shapes ?? 0;
  for (const c of list) {
    const n = counts.get(text(c.name)) || { shapes: 0, areas: [] };
    const pixels = n.shapes ? pixelCount(n.areas, pixelSize) : 0;
    let r;
    if (!detector) r = areaReadiness(n.shapes, pixels);
    else if (isWorkArea(c)) r = workAreaReadiness(n.shapes);
    else r = boxReadiness(totalBoxes, n.shapes);
    rows.push({ name: text(c.name), color: paintColor(c.color), shapes: n.shapes, pixels, text: r.text, usable: r.usable, area: isWorkArea(c) });
  }
  return { detector, rows, ready: rows.length > 0 && rows.every((r) => r.usable) };
}

export function sizeText(size) {
  const px = pixelSizeOr(size);
  return px >= 10 ? String(Math.round(px)) : String(Number(px.toFixed(1)));
}

export function tip(pixelSize) {
  const px = pixelSizeOr(pixelSize);
  const s = sizeText(px);
  if (px >= 5) return "One pixel of this picture is " + s + " m wide. Draw whole areas (a field, a grove), not single small things like one tree or one car.";
  return "One pixel of this picture is " + s + " m wide, fine enough to draw small things.";
}

const pct = (v) => Math.round(v * 100);

export function areasVerdict(metrics) {
  const m = metrics && typeof metrics === "object" ? metrics : {};
  if (!num(m.accuracy)) return { headline: "No score was saved.", miss: "", note: "", rows: [] };
  const per = m.per_class && typeof m.per_class === "object" ? m.per_class : {};
  const rows = Object.entries(per).filter(([, v]) => v && typeof v === "object")
    .map(([name, v]) => ({ name, recall: num(v.recall) ? v.recall : null, precision: num(v.precision) ? v.precision : null, support: Number(v.support) || 0 }));
  let worst = null;
  for (const r of rows) if (r.support > 0 && r.recall !== null && (!worst || r.recall < worst.recall)) worst = r;
  const miss = worst && worst.recall < 0.8
    ? "It misses " + pct(1 - worst.recall) + "% of \"" + worst.name + "\". Draw more \"" + worst.name + "\" shapes, especially in places where it fails."
    : "";
  const p = pct(m.accuracy);
  let headline;
  if (m.accuracy >= 0.9) headline = "It got " + p + "% right on new shapes.";
  else if (m.accuracy >= 0.75) headline = "It got " + p + "% right on new shapes. Usable, and better with more labels.";
  else headline = "It got only " + p + "% right on new shapes. Label more, in more places.";
  const note = text(m.split_note) || "This score is from shapes the model never saw while learning.";
  return { headline, miss, note, rows };
}

const tenths = (v) => String(Math.round(v * 100) / 10);

export function detectorVerdict(metrics) {
  const m = metrics && typeof metrics === "object" ? metrics : {};
  if (!num(m.recall) || !num(m.precision)) return null;
  const lines = [
    "It found " + tenths(m.recall) + " of every 10 objects in work areas it never learned from.",
    tenths(m.precision) + " of every 10 boxes it drew were real.",
  ];
  const note = text(m.test_note);
  if (note) lines.push(note.charAt(0).toUpperCase() + note.slice(1) + (/[.!?]$/.test(note) ? "" : "."));
  const low = Math.min(m.recall, m.precision);
  let word;
  let advice = "";
  if (low >= 0.8) word = "It finds them well.";
  else if (low >= 0.5) {
    word = "Usable, and better with more boxes.";
    advice = "Draw more work areas where it is wrong, box every object in them, and teach it again.";
  } else {
    word = "Not good enough yet.";
    advice = "Draw more work areas in different places, box every object in them, and teach it again.";
  }
  return { lines, word, advice };
}

// The tab of My tasks: the asked one, else open when a kind is given, else mine.
export function taskTab(query = {}, mayReview = false) {
  const t = query.tab;
  if (t === "mine" || t === "open" || (t === "review" && mayReview)) return t;
  return query.kind ? "open" : "mine";
}

export function taskListQuery(tab, kind, me) {
  const q = { sort: "-created_at", limit: 60 };
  if (kind && TASK_KINDS[kind]) q.kind = kind;
  if (tab === "mine") q.assignee = me;
  else if (tab === "review") q.status = "submitted";
  else q.status = "open";
  return q;
}

// Which work card one task shows, in this order: claim, the reviewer's, the result, then the kind's own form.
export function workCase(task, me, mayReview) {
  const status = task?.status;
  const mine = !!me && task?.assignee === me;
  if (status === "open") return "claim";
  if (status === "submitted" && mayReview && !mine) return "reviewer";
  if (status !== "in_progress" || !mine) return "result";
  return TASK_KINDS[task.kind] ? task.kind : "result";
}

const boxArea = (b) => (b ? Math.abs(b[2] - b[0]) * Math.abs(b[3] - b[1]) : Infinity);

// Of the shapes under a click, the one with the smallest bounding box.
export function removalPick(labels) {
  let best = null;
  let bestArea = Infinity;
  for (const l of labels || []) {
    const a = boxArea(bboxOf(l?.geometry));
    if (a < bestArea) {
      best = l;
      bestArea = a;
    }
  }
  return best;
}

export function countWord(n, one, many) {
  return plural(Number(n) || 0, one, many);
}

export function progressText(progress) {
  const p = progress && typeof progress === "object" ? progress : {};
  const items = "items_total" in p || "items_labelled" in p;
  const done = Number(items ? p.items_labelled : p.labelled) || 0;
  const total = Number(items ? p.items_total : p.total) || 0;
  return done + " of " + total + " items labelled";
}

// The payload of a task names a source by id or a layer object.
export function payloadLayer(value) {
  if (typeof value === "string" && value) return { source: value };
  if (value && typeof value === "object") {
    if (typeof value.source === "string") return { ...value };
    if (typeof value.id === "string") return { source: value.id, ...value };
  }
  return null;
}

// A point is widened by 0.01 degree so the map can fit it.
export function fitBox(geometry) {
  const b = bboxOf(geometry);
  if (!b) return undefined;
  if (b[0] === b[2] && b[1] === b[3]) return [b[0] - 0.01, b[1] - 0.01, b[2] + 0.01, b[3] + 0.01];
  return b;
}

// The picture an order delivered: the first catalogue picture of its delivered source.
export function deliveredSource(order) {
  if (!order || typeof order !== "object") return "";
  return text(order.delivered_source) || text(order.facts?.delivered_source);
}

export function orderState(order) {
  return String(order?.status ?? order?.state ?? "");
}

export function myPictures(images) {
  return (Array.isArray(images) ? images : []).filter((i) => i && typeof i.file === "string" && i.file && !i.classes && i.tiled !== false);
}

export function pictureLine(entry) {
  const parts = [];
  if (entry?.resolution) parts.push(String(entry.resolution));
  if (typeof entry?.date === "string" && entry.date) parts.push(entry.date.slice(0, 10));
  if (typeof entry?.source_name === "string" && entry.source_name) parts.push(entry.source_name);
  return parts.join(" · ");
}

export function uploadProblem(message) {
  return /geotiff|raster|tiff|grid/i.test(String(message || "")) ? "That file is not a GeoTIFF with a place on the map. Only georeferenced pictures work for now." : String(message || "");
}
