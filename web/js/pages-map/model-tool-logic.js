// "Try a model here": which models can run, which pictures cover the view, and the words about a run.
// Pure: nothing from the page or the app object, so node tests import it as served.

export const AREA_LIMIT = 1000;
const thousands = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
const LEFT_OUT = new Set(["other", "others", "background", "everything else", "rest", "none", "nothing"]);

// [west, south, east, north] in square kilometres, the way the tool counts it.
export function viewAreaKm2([w, s, e, n]) {
  const mid = ((s + n) / 2) * (Math.PI / 180);
  return Math.abs(e - w) * 111.32 * Math.cos(mid) * Math.abs(n - s) * 111.32;
}

export function wholeKm2(km2) {
  return thousands(Math.round(km2)) + " km²";
}

// Below 10 km² at most two decimals, from 10 up rounded with separators.
export function classArea(km2) {
  if (km2 < 10) return String(Math.round(km2 * 100) / 100) + " km²";
  return thousands(Math.round(km2)) + " km²";
}

export function canTry(model, archs) {
  if (!model || model.status !== "ready") return false;
  const arch = (archs || []).find((a) => a.id === model.architecture || a.name === model.architecture);
  const name = arch ? arch.name || arch.id : model.architecture;
  if (name === "pixel_classifier") return true;
  const task = model.settings?.task ?? model.params?.task ?? model.config?.task;
  return name === "image_onnx" && task === "detect";
}

function overlap(a, b) {
  const w = Math.min(a[2], b[2]) - Math.max(a[0], b[0]);
  const h = Math.min(a[3], b[3]) - Math.max(a[1], b[1]);
  return w > 0 && h > 0 ? w * h : 0;
}

// Pictures with a file and no classes whose box meets the view, the largest overlap first.
export function picturesFor(images, view) {
  return (images || [])
    .filter((p) => p && p.file && !(p.classes && Object.keys(p.classes).length) && Array.isArray(p.bbox) && overlap(p.bbox, view) > 0)
    .map((p) => ({ p, o: overlap(p.bbox, view) }))
    .sort((a, b) => b.o - a.o)
    .map((x) => x.p);
}

export function viewLine({ models, area, pictures }) {
  if (!models) return { ok: false, text: "No model is ready to try yet. Train a picture model first, then come back." };
  if (area > AREA_LIMIT) return { ok: false, text: "This view covers " + wholeKm2(area) + ". Zoom in to " + thousands(AREA_LIMIT) + " km² or less to test quickly." };
  if (!pictures) return { ok: false, text: "No picture covers this view. Move the map to a place your pictures cover, or order imagery." };
  return { ok: true, text: "Runs on what you see: " + wholeKm2(area) + "." };
}

export function scoreLine(model) {
  const acc = model?.metrics?.accuracy;
  if (typeof acc !== "number") return "This model has no saved test score. Check a few spots yourself.";
  return "On its own test data it scored " + Math.round(acc * 100) + "%. A new place can score lower, so check a few spots yourself.";
}

// The palette of a class picture without its catch-all classes, unless that leaves none.
export function resultClasses(palette) {
  const all = Object.entries(palette || {});
  const kept = all.filter(([name]) => {
    const n = String(name).toLowerCase();
    return !LEFT_OUT.has(n) && !n.startsWith("not ") && !n.startsWith("no ");
  });
  return Object.fromEntries(kept.length ? kept : all);
}

export function foundLine(count) {
  if (!count) return "It found nothing in this view.";
  return "It found " + thousands(count) + " object" + (count === 1 ? "" : "s") + " in this view.";
}

// Class areas, largest first: "water: 2.5 km² (25%) · land: 7.5 km² (75%)".
export function classLine(areas) {
  const list = Object.entries(areas || {}).filter(([, v]) => typeof v === "number" && v > 0).sort((a, b) => b[1] - a[1]);
  const total = list.reduce((s, [, v]) => s + v, 0);
  if (!total) return "The picture has no data in this view.";
  return list.map(([name, v]) => name + ": " + classArea(v) + " (" + Math.round((v / total) * 100) + "%)").join(" · ");
}
