// The models list: facts that filter, search, sort and kind, and one row per model.
import { h, replace } from "../core/dom.js";
import { SORTS, sortModels, filterModels, modelLine, isActive, isPictureKind } from "./models-logic.js";

// The choices and the scroll position live for the page session, so a redraw or another model keeps them.
const state = { q: "", sort: "newest", facet: "all", kind: "all", scroll: 0 };

export function modelsList(Vuo, ctx, { models, archOf, current, canWrite, onImport }) {
  const ui = Vuo.ui;
  const rows = h("ul", { class: "model-rows", role: "list" });
  const count = h("p", { class: "model-count muted", role: "status" });
  const facts = h("div", { class: "model-facts" });
  const scroller = h("div", { class: "model-list-scroll" }, rows);
  scroller.addEventListener("scroll", () => { state.scroll = scroller.scrollTop; });
  let timer = null;
  ctx.onCleanup(() => clearTimeout(timer));

  const search = h("input", { type: "search", class: "list-search", placeholder: "Search models", "aria-label": "Search models", value: state.q });
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      state.q = search.value;
      draw();
    }, 200);
  });
  const sort = h("select", { "aria-label": "Sort", on: { change: () => { state.sort = sort.value; draw(); } } }, SORTS.map(([v, l]) => h("option", { value: v }, l)));
  sort.value = state.sort;
  const kind = h("select", { "aria-label": "Kind", on: { change: () => { state.kind = kind.value; draw(); } } },
    [["all", "All kinds"], ["pictures", "Pictures"], ["tables", "Tables"]].map(([v, l]) => h("option", { value: v }, l)));
  kind.value = state.kind;

  function drawFacts() {
    const pictures = models.filter((m) => isPictureKind(archOf(m)?.name)).length;
    const active = models.filter(isActive).length;
    replace(facts, ui.filterChips([
      ["all", "All models", models.length], ["active", "Active", active], ["inactive", "Inactive", models.length - active], ["pictures", "Models for pictures", pictures],
    ].map(([value, label, n]) => ({ value, label, count: n, pressed: state.facet === value, onClick: () => { state.facet = value; draw(); } }))));
  }

  function row(m) {
    const on = m.id === current;
    const arch = archOf(m);
    return h("li", { class: ["model-row", on && "is-current"] },
      h("a", { class: "model-row-link", href: "#/models/" + encodeURIComponent(m.id), "aria-current": on ? "page" : null },
        h("span", { class: "model-row-name" }, String(m.name ?? "")),
        h("span", { class: "model-row-line muted" }, modelLine(m, arch)),
        h("span", { class: "model-row-meta" }, ui.badge(isActive(m) ? "Active" : "Inactive", isActive(m) ? "success" : "neutral"),
          h("span", { class: "muted" }, m.created_at ? Vuo.fmt.date(m.created_at) : ""))));
  }

  function draw() {
    drawFacts();
    const shown = sortModels(filterModels(models, state, archOf), state.sort);
    count.textContent = shown.length + " of " + models.length + " model" + (models.length === 1 ? "" : "s");
    if (!shown.length) {
      replace(rows, h("li", null, models.length
        ? ui.empty({ title: "No model matches", text: "Try other words or another filter.", icon: "search" })
        : ui.empty({ title: "No models yet", icon: "cube", action: canWrite ? { label: "Add a model", href: "#/models/new" } : null })));
      return;
    }
    replace(rows, shown.map(row));
    requestAnimationFrame(() => {
      scroller.scrollTop = state.scroll;
      const cur = rows.querySelector(".is-current");
      if (cur && cur.scrollIntoView) cur.scrollIntoView({ block: "nearest" });
    });
  }
  draw();
  const el = h("div", { class: "model-list" }, facts, h("div", { class: "list-tools model-tools" }, search, sort, kind), count, scroller);
  return { el, redraw: draw };
}
