// The categories page: the tree on the left, the chosen category on the right.
import { h, replace } from "../core/dom.js";
import { buildTree, filterTree, randomColour, deleteReport } from "./categories-helpers.js";
import { drawTree } from "./categories-tree.js";
import { categoryDetail } from "./category-detail.js";

export function categoriesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    let cats = [];
    let picked = ctx.query.id || null;
    let draft = null;
    let search = "";
    let selecting = false;
    const selected = new Set();
    const folded = new Set();
    const treeBox = h("div", null, ui.skeleton(5));
    const detailBox = h("div");
    const toolBox = h("div", { class: "list-tools" });
    async function load() {
      try {
        cats = (await Vuo.api.list("categories", { sort: "name", limit: 500 }, { signal: ctx.signal }))?.items || [];
      } catch (e) {
        if (e.name !== "AbortError") replace(treeBox, ui.errorPanel(e, { retry: load }));
        return;
      }
      const tree = buildTree(cats);
      if (!picked && window.innerWidth > 799 && tree.length) picked = tree[0].cat.id;
      draw();
    }
    function draw() {
      const tree = buildTree(cats);
      const shown = filterTree(tree, search);
      replace(treeBox, shown.length ? drawTree(Vuo, shown, { picked: draft ? null : picked, folded, selecting, selected, openAll: !!search,
        onPick: (id) => { draft = null; picked = id; draw(); },
        onFold: (id) => { if (folded.has(id)) folded.delete(id); else folded.add(id); draw(); },
        onSelect: (id, on) => { if (on) selected.add(id); else selected.delete(id); drawTools(); } }) : ui.empty({ title: "No categories yet", icon: "tag" }));
      const cat = draft || cats.find((c) => c.id === picked);
      replace(detailBox, cat ? categoryDetail(Vuo, cat, { tree, isNew: !!draft, setDirty: ctx.setDirty,
        onSaved: (saved) => { draft = null; picked = saved.id; load(); },
        onDeleted: () => { draft = null; picked = null; load(); } }) : null);
      drawTools();
    }
    function drawTools() {
      const box = h("input", { type: "search", class: "list-search", placeholder: "Search categories", "aria-label": "Search categories", value: search });
      let t = null;
      box.addEventListener("input", () => { clearTimeout(t); t = setTimeout(() => { search = box.value; draw(); box.focus(); }, 200); });
      replace(toolBox, box,
        Vuo.can("categories:write") ? ui.button({ label: "New category", icon: "plus", variant: "primary", small: true, onClick: () => { draft = { name: "", parent: picked, color: randomColour(), properties: [] }; draw(); } }) : null,
        ui.button({ label: selecting ? "Done" : "Select", small: true, onClick: () => { selecting = !selecting; selected.clear(); draw(); } }),
        selecting && selected.size && Vuo.can("categories:delete") ? ui.button({ label: "Delete selected", small: true, variant: "danger", onClick: async () => {
          const n = selected.size;
          if (!(await ui.confirm({ title: "Delete " + n + " " + (n === 1 ? "category" : "categories") + "?", text: "Their sub-categories move up one level. This cannot be undone.", danger: true }))) return;
          const results = await Promise.all([...selected].map((id) => Vuo.api.remove("categories", id).then(() => ({ ok: true }), (e) => ({ ok: false, error: e.message }))));
          const text = deleteReport(results);
          ui.toast(text, results.every((r) => r.ok) ? "success" : "danger");
          selected.clear();
          load();
        } }) : null);
    }
    let live = null;
    ctx.onCleanup(Vuo.on("categories.*", () => { clearTimeout(live); live = setTimeout(load, 500); }));
    ctx.onCleanup(() => clearTimeout(live));
    load();
    return h("div", null, ui.pageHeader({ title: "Categories" }), toolBox, h("div", { class: "cat-layout" }, treeBox, detailBox));
  };
}
