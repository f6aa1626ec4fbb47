// The data directory's file card, preview and layers.
import { h, replace } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { deleteDoc } from "../views/run.js";
import { previewNode, downloadFile } from "./files.js";
import { previewKind } from "./files-helpers.js";
import { statusLabel, dataTypeLabel, originText, classification, pickLayer, ownerText } from "./directory-helpers.js";
import { layerCard } from "./directory-layer.js";
import { canOpen } from "./can-open.js";

export function fileDetail(Vuo, file, { levels, layerId, onLayer, onChanged, onBack, signal }) {
  const ui = Vuo.ui;
  const label = statusLabel(file.status);
  const actions = [ui.button({ label: "Download", icon: "download", small: true, onClick: () => downloadFile(Vuo, file) })];
  if (Vuo.can("files:write")) actions.push(ui.button({ label: file.shared ? "Stop sharing" : "Mark as shared", small: true, onClick: async () => {
    try {
      await Vuo.api.update("files", file.id, { shared: !file.shared });
      ui.toast(file.shared ? "No longer shared." : "Marked as shared.", "success");
      onChanged();
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  } }));
  if (Vuo.can("files:delete")) actions.push(ui.button({ label: "Delete", icon: "trash", small: true, variant: "danger", onClick: async () => { if (await deleteDoc(Vuo, Vuo.resource("files"), file, file.name)) onChanged(); } }));
  const layers = Array.isArray(file.layers) ? file.layers : [];
  const chosen = pickLayer(layers, layerId);
  const cards = [
    onBack ? ui.button({ label: "Back to the files", icon: "chevron-left", variant: "ghost", onClick: onBack, class: "dir-back" }) : null,
    ui.card({ title: String(file.name ?? ""), subtitle: null, actions }, h("p", null, ui.badge(label, ui.tone(label.toLowerCase()))), ui.kv([
      ["Size", file.size !== undefined ? fmt.bytes(file.size) : null], ["Type", file.mime], ["Uploaded", file.created_at ? fmt.time(file.created_at) : null],
      ["Owner", ownerText(file)], ["Where it came from", originText(file.origin)], ["Data type", dataTypeLabel(file.data_type)],
      ["Acquisition date", file.acquired_at ? fmt.date(file.acquired_at) : null], ["Source or provider", file.provider || null], ["Product subtype", file.product_subtype || null],
      ["Classification", classification(file.classification, levels)], ["Folder", file.folder || null],
    ])),
  ];
  const kind = previewKind(file.mime, file.name);
  if (file.thumb === "image" || kind === "text") {
    const box = h("div", null, ui.skeleton(3));
    previewNode(Vuo, file, { signal }).then((n) => replace(box, n)).catch(() => {});
    cards.push(ui.card({ title: "Preview" }, box));
  }
  if (!layers.length) {
    cards.push(ui.card({ title: "Layers made from this file" }, ui.empty({ title: "No layer yet", text: "Load the file into your data to make a layer you can put on a map.", icon: "layers",
      action: Vuo.can("sources:write") && canOpen(Vuo, "/ingest") ? { label: "Load this file", href: Vuo.href("/ingest") } : null })));
  } else {
    cards.push(ui.card({ title: "Layers made from this file" }, h("div", null, layers.map((l) => h("button", { type: "button", class: ["filter-chip", l.id === chosen && "is-pressed"], "aria-pressed": l.id === chosen ? "true" : "false", on: { click: () => onLayer(l.id) } }, String(l.name ?? l.id))))));
    cards.push(layerCard(Vuo, layers.find((l) => l.id === chosen), file, levels));
  }
  return h("div", { class: "dir-detail" }, cards);
}
