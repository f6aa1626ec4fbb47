// The card of one layer made from a file.
import { h } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { dataTypeLabel, pixelSize, classification, ownerText } from "./directory-helpers.js";
import { canOpen } from "./can-open.js";

export function layerCard(Vuo, layer, file, levels) {
  const ui = Vuo.ui;
  if (!layer) return ui.card({ title: "Layer" }, h("p", { class: "muted" }, "No layer selected"));
  const points = Number(layer.boundary_points ?? layer.points);
  const boundary = Number.isFinite(points) ? h("span", null, points + " points", canOpen(Vuo, "/maps/new") ? [" ", ui.button({ label: "Show on map", small: true, href: Vuo.href("/maps/new?source=" + encodeURIComponent(layer.id)) })] : null) : null;
  const acquired = layer.acquired_at || layer.acquisition_date;
  return ui.card({ title: String(layer.name ?? "Layer"), actions: canOpen(Vuo, "/sources/" + layer.id) ? ui.button({ label: "Open the source", small: true, href: Vuo.href("/sources/" + encodeURIComponent(layer.id)) }) : null }, ui.kv([
    ["ID", h("code", null, String(layer.id))],
    ["Name", layer.name],
    ["File name", file?.name ? String(file.name) : null],
    ["Boundary", boundary],
    ["Ingestion date", layer.created_at ? fmt.time(layer.created_at) : null],
    ["Owner", ownerText(layer)],
    ["Acquisition date", acquired ? fmt.date(acquired) : h("span", { class: "badge tone-warning", title: "The file does not say when it was captured." }, "Not set")],
    ["Source or provider", layer.provider || null],
    ["Product subtype", layer.product_subtype || null],
    ["Data type", dataTypeLabel(layer.data_type)],
    ["Classification", classification(layer.classification, levels)],
    ["Size", layer.size !== undefined ? fmt.bytes(layer.size) : null],
    ["Coordinate system", layer.crs || null],
    ["Pixel size", pixelSize(layer.pixel_size)],
  ]));
}
