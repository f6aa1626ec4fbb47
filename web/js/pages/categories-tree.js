// The categories tree: folding branches, keyboard moves and, while choosing many, check boxes.
import { h } from "../core/dom.js";
import { hexColor } from "../core/util.js";

export function drawTree(Vuo, tree, { picked, onPick, folded, onFold, selecting, selected, onSelect, openAll }) {
  const icon = Vuo.ui.icon;
  const items = [];
  const walk = (nodes) => h("ul", { role: "group" }, nodes.map((n) => li(n)));
  const li = (n) => {
    const c = n.cat;
    const isFolded = !openAll && folded.has(c.id);
    const row = h("div", { class: ["cat-node", c.id === picked && "is-picked"], role: "treeitem", tabindex: c.id === picked ? "0" : "-1", "aria-selected": c.id === picked ? "true" : "false",
      "aria-expanded": n.children.length ? (isFolded ? "false" : "true") : null, dataset: { id: c.id },
      on: { click: (e) => { if (!e.target.closest("input,button")) onPick(c.id); } } },
    n.children.length ? h("button", { type: "button", class: "btn btn-ghost btn-icon btn-sm", "aria-label": isFolded ? "Unfold" : "Fold", on: { click: () => onFold(c.id) } }, icon(isFolded ? "chevron-right" : "chevron-down", 14)) : h("span", { class: "btn-sm btn-icon" }),
    selecting ? h("input", { type: "checkbox", "aria-label": "Select " + c.name, checked: selected.has(c.id), on: { change: (e) => onSelect(c.id, e.target.checked) } }) : null,
    h("span", { class: "cat-swatch", style: { background: hexColor(c.color, "#8a94a6") } }), h("span", null, String(c.name ?? "")));
    items.push({ id: c.id, row, hasKids: n.children.length > 0, folded: isFolded });
    return h("li", null, row, n.children.length && !isFolded ? walk(n.children) : null);
  };
  const el = h("ul", { class: "cat-tree", role: "tree", "aria-label": "Categories" }, tree.map((n) => li(n)));
  el.addEventListener("keydown", (e) => {
    const at = items.findIndex((x) => x.row === document.activeElement);
    if (at < 0) return;
    const move = (i) => { e.preventDefault(); items[i]?.row.focus(); };
    if (e.key === "ArrowDown") move(Math.min(items.length - 1, at + 1));
    else if (e.key === "ArrowUp") move(Math.max(0, at - 1));
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(items.length - 1);
    else if (e.key === "Enter") onPick(items[at].id);
    else if (e.key === "ArrowRight" && items[at].hasKids && items[at].folded) { e.preventDefault(); onFold(items[at].id); }
    else if (e.key === "ArrowLeft" && items[at].hasKids && !items[at].folded) { e.preventDefault(); onFold(items[at].id); }
  });
  return el;
}
