// A small preview of a stored file for table rows: a picture through a download link, or a grey raster preview.
import { h, icon } from "../core/dom.js";
import { greyPixels } from "./jobs-helpers.js";

const links = new Map();
const previews = new Map();
const queue = [];
let running = 0;

function limited(task) {
  return new Promise((resolve, reject) => {
    queue.push({ task, resolve, reject });
    pump();
  });
}

function pump() {
  while (running < 3 && queue.length) {
    const { task, resolve, reject } = queue.shift();
    running++;
    task().then(resolve, reject).finally(() => {
      running--;
      pump();
    });
  }
}

export function isTiff(mime, name) {
  return mime === "image/tiff" || /\.tiff?$/i.test(String(name || ""));
}

export function isPicture(mime) {
  return ["image/png", "image/jpeg", "image/gif"].includes(mime);
}

function link(Vuo, fileId) {
  if (!links.has(fileId)) links.set(fileId, limited(() => Vuo.api.link(fileId, 3600)).catch((e) => { links.delete(fileId); throw e; }));
  return links.get(fileId);
}

function preview(Vuo, fileId) {
  if (!previews.has(fileId)) previews.set(fileId, limited(() => Vuo.api.command("geo.raster_preview", { file: fileId, max_size: 48 })).catch((e) => { previews.delete(fileId); throw e; }));
  return previews.get(fileId);
}

function drawGrey(answer) {
  const w = Number(answer?.width) || 0;
  const ht = Number(answer?.height) || 0;
  const values = answer?.values || [];
  if (!w || !ht) return null;
  const nums = values.filter((v) => typeof v === "number");
  const min = answer.min ?? Math.min(...nums);
  const max = answer.max ?? Math.max(...nums);
  const grey = greyPixels(values, min, max);
  const canvas = h("canvas", { width: w, height: ht });
  const g = canvas.getContext("2d");
  const img = g.createImageData(w, ht);
  grey.forEach((v, i) => {
    if (v === null) return;
    img.data.set([v, v, v, 255], i * 4);
  });
  g.putImageData(img, 0, 0);
  return canvas;
}

// mode "image" shows pictures; "raster" also asks a grey preview of TIFF files.
export function thumb(Vuo, fileId, { mime, name, mode = "image", fallback = "file" } = {}) {
  const box = h("span", { class: "job-thumb", "aria-hidden": "true" }, icon(fallback, 18));
  if (!fileId) return box;
  if (isPicture(mime)) {
    link(Vuo, fileId).then((href) => {
      if (typeof href === "string" && href.startsWith("/")) box.replaceChildren(h("img", { src: href, alt: "", loading: "lazy" }));
    }).catch(() => {});
  } else if (mode === "raster" && isTiff(mime, name) && Vuo.hasCommand("geo.raster_preview")) {
    preview(Vuo, fileId).then((a) => {
      const c = drawGrey(a);
      if (c) box.replaceChildren(c);
    }).catch(() => {});
  }
  return box;
}
