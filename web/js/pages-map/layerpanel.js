// The editor's Layers tab: one row per layer (top first), its style and filter dialog, and "Add a layer".
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { isDated, boxDate, storedDate, kindWord } from "../pages-data/services-lib.js";
import { topFirst } from "./workspace-logic.js";
import { sourceLayer, PALETTE } from "./shared.js";
import { layerBrowser } from "./layerbrowser.js";

const OPS = [["=", "is"], ["!=", "is not"], [">", "is more than"], [">=", "is at least"], ["<", "is less than"], ["<=", "is at most"], ["contains", "contains"]];
const DEFAULT_COLOR = "#2f6fdb";
const isHex = (v) => typeof v === "string" && /^#[0-9a-fA-F]{6}$/.test(v);

export function typeBadge(layer, server) {
  if (layer.type === "server") return server && server.layer_type ? kindWord(server.layer_type) : "Map service";
  return { source: "Data", geojson: "Drawn", grid: "Grid", raster: "Picture" }[layer.type] || "Layer";
}

export function layerRows(Vuo, ed) {
  const ui = Vuo.ui;
  const list = ed.layers();
  if (!list.length) return ui.empty({ title: "No layers yet", text: "Add your data or a map service to see it here.", icon: "layers" });
  return h("ul", { class: "layer-rows" }, topFirst(list).map((l) => {
    const server = l.type === "server" ? ed.catalog.servers.find((s) => s.id === l.server) : null;
    const show = h("input", { type: "checkbox", checked: l.visible !== false, "aria-label": "Show " + String(l.name ?? ""), on: { change: () => ed.change(l.id, { visible: show.checked }) } });
    const opacity = h("input", { type: "range", min: 0, max: 1, step: 0.05, value: typeof l.opacity === "number" ? l.opacity : 1, "aria-label": "Opacity",
      on: { change: () => ed.change(l.id, { opacity: Number(opacity.value) }) } });
    let date = null;
    if (server && isDated(server)) {
      date = h("input", { type: server.time_step === "month" ? "month" : "date", "aria-label": "Date", value: boxDate(server, l.date) || "",
        on: { change: () => ed.change(l.id, { date: storedDate(server, date.value) || null }) } });
    }
    const styled = l.type === "source" || l.type === "geojson";
    return h("li", { class: "layer-row", dataset: { id: l.id } },
      h("div", { class: "layer-row-head" }, show,
        h("span", { class: "swatch", style: { background: isHex(l.style?.color) ? l.style.color : DEFAULT_COLOR } }),
        h("span", { class: "layer-name" }, String(l.name ?? "")), ui.badge(typeBadge(l, server), "neutral")),
      h("div", { class: "layer-row-tools" },
        ui.button({ icon: "chevron-up", small: true, variant: "ghost", title: "Move up", onClick: () => ed.move(l.id, "up") }),
        ui.button({ icon: "chevron-down", small: true, variant: "ghost", title: "Move down", onClick: () => ed.move(l.id, "down") }),
        styled ? ui.button({ icon: "edit", small: true, variant: "ghost", title: "Style and filter", onClick: () => styleDialog(Vuo, ed, l) }) : null,
        ui.button({ icon: "target", small: true, variant: "ghost", title: "Zoom to this layer", onClick: () => ed.zoomTo(l) }),
        ui.button({ icon: "trash", small: true, variant: "ghost", title: "Remove layer", onClick: () => ed.remove(l.id) })),
      date, h("label", { class: "layer-opacity small muted" }, "Opacity ", opacity));
  }));
}

// Colour, width, fill, label and the one filter of a data or drawn layer.
export async function styleDialog(Vuo, ed, layer) {
  const ui = Vuo.ui;
  const st = layer.style || {};
  let names = [];
  if (layer.type === "source" && Vuo.hasCommand("sources.stats")) {
    try {
      names = ((await Vuo.api.command("sources.stats", { source: layer.source }))?.properties || []).map((p) => p.name);
    } catch {
      names = [];
    }
  } else if (layer.type === "geojson") {
    names = [...new Set((layer.data?.features || []).flatMap((f) => Object.keys(f.properties || {})))];
  }
  const field = (label, control) => {
    const id = ui.nextId("sty");
    control.id = id;
    return ui.field({ label, id }, control);
  };
  const opts = (sel) => [h("option", { value: "" }, "(none)"), names.map((n) => h("option", { value: n, selected: n === sel }, n))];
  const color = h("input", { type: "color", value: isHex(st.color) ? st.color : DEFAULT_COLOR });
  const width = h("input", { type: "number", min: 1, max: 8, step: 1, value: typeof st.width === "number" ? st.width : 2 });
  const fill = h("input", { type: "number", min: 0, max: 1, step: 0.05, value: typeof st.fill_opacity === "number" ? st.fill_opacity : 0.25 });
  const label = h("select", null, opts(st.label_field));
  const f = layer.filter || {};
  const fField = h("select", { "aria-label": "Property" }, opts(f.field));
  const fOp = h("select", { "aria-label": "Operator" }, OPS.map(([v, t]) => h("option", { value: v, selected: v === (f.op || "=") }, v + " " + t)));
  const fValue = h("input", { type: "text", "aria-label": "Value", value: f.value ?? "" });
  const save = ui.button({ label: "Apply", variant: "primary", onClick: () => {
    const style = { ...st, color: color.value, width: Number(width.value) || 2, fill_opacity: Number(fill.value) };
    if (label.value) style.label_field = label.value;
    else delete style.label_field;
    const filter = fField.value ? { field: fField.value, op: fOp.value, value: fValue.value } : null;
    ed.change(layer.id, { style, filter });
    dlg.close();
  } });
  const dlg = ui.modal({ title: "Style and filter", content: [
    field("Colour", color), field("Line width", width), field("Fill", fill), field("Label", label),
    h("fieldset", { class: "filter-row" }, h("legend", null, "Show only features where"), fField, fOp, fValue)],
  actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), save] });
}

// "Add a layer": your data with one search box, then the layer browser in add mode.
export function addLayerDialog(Vuo, ed) {
  const ui = Vuo.ui;
  const sources = ed.catalog.sources.filter((s) => s.kind !== "raster");
  const box = h("input", { type: "search", class: "list-search", placeholder: "Search your data and layers", "aria-label": "Search your data and layers" });
  const rows = h("ul", { class: "add-rows" });
  const drawRows = () => {
    const q = box.value.trim().toLowerCase();
    const hits = sources.filter((s) => String(s.name ?? "").toLowerCase().includes(q));
    if (!sources.length) {
      replace(rows, h("li", { class: "muted" }, "No data yet.", " ", canOpen(Vuo, "/ingest") ? h("a", { href: "#/ingest" }, "Load data") : "No data available yet."));
      return;
    }
    replace(rows, hits.map((s, i) => {
      const on = ed.layers().some((l) => l.type === "source" && l.source === s.id);
      return h("li", { class: "add-row" }, h("span", { class: "add-name" }, String(s.name ?? "")),
        h("span", { class: "small muted" }, [s.kind, (Number(s.feature_count) || 0) + " items"].filter(Boolean).join(" · ")),
        ui.button({ label: on ? "Add again" : "Add", small: true, onClick: () => {
          ed.add(sourceLayer(s, ed.layers().length + i));
          drawRows();
        } }));
    }));
  };
  const browser = layerBrowser(Vuo, { catalog: ed.catalog, mode: "add", onAdd: (layer, box) => ed.add(layer, box) });
  box.addEventListener("input", () => {
    drawRows();
    browser.search(box.value);
  });
  drawRows();
  const dlg = ui.drawer({ title: "Add a layer", content: [box, h("h3", null, "Your data"), rows, h("h3", null, "Pictures and layers (yours, free and paid)"), browser.el],
    onClose: () => browser.stop() });
  return dlg;
}

export { PALETTE };
