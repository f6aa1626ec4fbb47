// The data directory's list of files: rows with a thumbnail, name, arrival time and status.
import { h } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { thumb } from "./thumb.js";
import { statusLabel } from "./directory-helpers.js";

export function directoryRows(Vuo, rows, picked, onPick) {
  const ui = Vuo.ui;
  return h("ul", { class: "dir-rows" }, rows.map((r) => {
    const mode = r.thumb === "raster" && (r.layers || []).length ? "raster" : "image";
    const pic = r.thumb === "image" || mode === "raster" ? thumb(Vuo, r.id, { mime: r.mime, name: r.name, mode }) : thumb(Vuo, null, {});
    const label = statusLabel(r.status);
    return h("li", null, h("button", { type: "button", class: ["dir-row", r.id === picked && "is-picked"], "aria-current": r.id === picked ? "true" : null, on: { click: () => onPick(r.id) } },
      pic, h("span", { class: "dir-row-main" }, h("span", null, String(r.name ?? "")), h("span", { class: "cell-sub" }, fmt.ago(r.created_at || r.updated_at))),
      ui.badge(label, ui.tone(label.toLowerCase()))));
  }));
}
