// The layer browser: the person's pictures, switched-on services and those that need a key, with filters,
// sixty rows at a time. In add mode a row adds a layer; in toggle mode a tick shows or hides it.
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { isPaid, isDated, thumbAddress, pictureMeta, storedDate, boxDate } from "../pages-data/services-lib.js";
import { gridPicture } from "../map/layers.js";
import { newLayerId } from "./shared.js";

const KINDS = [["optical", "Photos"], ["thermal", "Heat"], ["radar", "Radar"], ["elevation", "Height"], ["night", "Night lights"], ["map", "Map"], ["grid", "Grid"], ["raster", "Picture"]];
const STEP = 60;
const DAY = 86400000;

// A picture of the person's becomes a raster layer when tiled, else a grid read as values.
export function pictureLayer(p, id = newLayerId()) {
  const layer = { id, name: String(p.name || p.key || "Picture"), type: p.tiled ? "raster" : "grid", file: p.file, visible: true, opacity: p.tiled ? 1 : 0.8 };
  if (p.classes && Object.keys(p.classes).length) layer.classes = p.classes;
  return layer;
}

export function serverLayer(s, date, id = newLayerId()) {
  const layer = { id, name: String(s.name ?? "Map service"), type: "server", server: s.id, visible: true, opacity: 1 };
  if (date) layer.date = date;
  return layer;
}

function kindOf(row) {
  return row.layer_type || (row.own ? (row.tiled ? "raster" : "grid") : "map");
}

export function layerBrowser(Vuo, { catalog, mode, onAdd, onToggle, isOn }) {
  const ui = Vuo.ui;
  const own = (catalog.images || []).map((p) => ({ ...p, own: true, rowId: "img:" + (p.key || p.file) }));
  const servers = (catalog.servers || []).filter((s) => mode === "add" || !s.basemap).map((s) => ({ ...s, rowId: "srv:" + s.id }));
  const off = (catalog.off || []).map((s) => ({ ...s, off: true, rowId: "off:" + s.id }));
  const all = [...own, ...servers, ...off];
  const present = new Set(all.map(kindOf));
  let q = "";
  let kind = "";
  let which = "all";
  let shown = STEP;
  const previews = new Map();
  const seen = new IntersectionObserver((entries) => {
    for (const e of entries) if (e.isIntersecting) loadPreview(e.target);
  });
  function loadPreview(img) {
    seen.unobserve(img);
    const file = img.dataset.file;
    if (!previews.has(file)) {
      previews.set(file, Vuo.api.command("geo.raster_preview", { file, max_size: 48 }).then((g) => g, () => null));
    }
    // One preview per file; each row paints its own copy of it.
    previews.get(file).then((grid) => {
      const pic = grid ? gridPicture(grid) : null;
      if (pic) {
        pic.canvas.className = "lb-thumb";
        img.replaceWith(pic.canvas);
      } else img.replaceWith(ui.icon("image", 20));
    });
  }
  const count = h("p", { class: "small muted" });
  const list = h("ul", { class: "lb-rows" });
  const more = h("div");
  const kindSel = h("select", { "aria-label": "Picture kind" }, h("option", { value: "" }, "Every kind"),
    KINDS.filter(([k]) => present.has(k)).map(([k, t]) => h("option", { value: k }, t)));
  kindSel.addEventListener("change", () => { kind = kindSel.value; shown = STEP; draw(); });
  const whichSel = h("select", { "aria-label": "Which layers" }, h("option", { value: "all" }, "All layers"),
    own.length ? h("option", { value: "mine" }, "My pictures") : null, h("option", { value: "free" }, "Free"), h("option", { value: "paid" }, "Paid"));
  whichSel.addEventListener("change", () => { which = whichSel.value; shown = STEP; draw(); });
  let fresh = null;
  if (mode === "toggle") {
    const recent = own.filter((p) => p.date && Date.now() - Date.parse(p.date) <= 2 * DAY).length;
    if (recent) fresh = h("p", { class: "small" }, recent + " new picture" + (recent === 1 ? "" : "s") + " in the last 48 hours. ",
      ui.button({ label: "Show", small: true, variant: "ghost", onClick: () => { which = "mine"; whichSel.value = "mine"; draw(); } }));
  }
  function matches(r) {
    const text = [r.name, r.source_name, r.resolution, r.description].filter(Boolean).join(" ").toLowerCase();
    if (q && !text.includes(q)) return false;
    if (kind && kindOf(r) !== kind) return false;
    if (which === "mine") return !!r.own;
    if (which === "free") return !r.own && !isPaid(r);
    if (which === "paid") return !r.own && isPaid(r);
    return true;
  }
  function row(r) {
    const sub = pictureMeta(r, { own: !!r.own });
    let art;
    if (r.own && r.file) {
      art = h("span", { class: "lb-thumb", dataset: { file: r.file } });
      seen.observe(art);
    } else if (!r.off) {
      const src = thumbAddress(r);
      art = src ? h("img", { class: "lb-thumb", alt: "", src, on: { error: () => art.replaceWith(ui.icon("image", 20)) } }) : ui.icon("layers", 20);
    } else art = ui.icon("key", 20);
    const group = r.own ? "Yours" : r.off ? "Needs a key" : isPaid(r) ? "Paid" : "Free";
    let action;
    if (r.off) action = canOpen(Vuo, "/services") ? h("a", { href: "#/services" }, "Add a key") : null;
    else if (mode === "add") {
      action = ui.button({ label: "Add", small: true, onClick: () => onAdd(r.own ? pictureLayer(r) : serverLayer(r), r.own ? r.bbox : null) });
    } else {
      const tick = h("input", { type: "checkbox", checked: !!isOn?.(r), "aria-label": "Show " + String(r.name ?? "") });
      const extra = h("span");
      const opacity = h("input", { type: "range", min: 0.1, max: 1, step: 0.05, value: r.own ? 0.8 : 1, "aria-label": "Opacity" });
      let date = null;
      if (!r.own && isDated(r)) date = h("input", { type: r.time_step === "month" ? "month" : "date", "aria-label": "Date", max: new Date().toISOString().slice(0, 10), value: boxDate(r, null) || "" });
      const send = () => onToggle(r, tick.checked, { opacity: Number(opacity.value), date: date ? storedDate(r, date.value) || null : null });
      tick.addEventListener("change", () => {
        replace(extra, tick.checked ? [date, opacity] : null);
        send();
      });
      opacity.addEventListener("change", send);
      date?.addEventListener("change", send);
      action = h("span", null, tick, extra);
    }
    return h("li", { class: ["lb-row", r.off && "is-off"] }, art, h("div", { class: "lb-text" }, h("strong", null, String(r.name ?? "")),
      h("span", { class: "small muted" }, [group, sub].filter(Boolean).join(" · "))), action);
  }
  function draw() {
    const hits = all.filter(matches);
    let text = hits.slice(0, shown).length + " of " + all.length + " layers.";
    const total = Number(catalog.images_total) || 0;
    if (total > own.length) text += " Showing the newest " + own.length + " of " + total + " pictures.";
    count.textContent = text;
    replace(list, hits.slice(0, shown).map(row));
    replace(more, hits.length > shown ? ui.button({ label: "Show " + Math.min(STEP, hits.length - shown) + " more", small: true, onClick: () => { shown += STEP; draw(); } }) : null);
  }
  draw();
  return {
    el: h("div", { class: "layer-browser" }, fresh, h("div", { class: "list-tools" }, kindSel, whichSel), count, list, more),
    search(text) {
      q = String(text || "").trim().toLowerCase();
      shown = STEP;
      draw();
    },
    stop: () => seen.disconnect(),
  };
}
