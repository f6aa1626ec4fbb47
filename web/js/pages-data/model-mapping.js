// The mapping of a picture model's labels to categories.
import { h, replace } from "../core/dom.js";
import { modelLabels, mappingChange, paintable, obj } from "./models-logic.js";


export function mappingCard(Vuo, ctx, { model, onSaved }) {
  const ui = Vuo.ui;
  const canWrite = Vuo.can("models:write");
  const stored = obj(model.params);
  const storedMap = obj(stored.label_map);
  const rows = modelLabels(stored, model.metrics).map((label) => ({ label, category: typeof storedMap[label] === "string" ? storedMap[label] : "" }));
  let categories = [];
  const body = h("div", { class: "mapping" }, ui.skeleton(2));
  const save = ui.button({ label: "Save mapping", variant: "primary", disabled: true });
  const refresh = () => { save.disabled = mappingChange(stored, rows) === null; };

  const swatch = (id) => {
    const cat = categories.find((c) => c.id === id);
    const el = h("span", { class: "swatch", "aria-hidden": "true" });
    if (cat && paintable(cat.color)) el.style.background = cat.color;
    return el;
  };

  function rowEl(r) {
    const sw = h("span", { class: "mapping-swatch" }, swatch(r.category));
    let control;
    if (canWrite) {
      control = h("select", { "aria-label": "Category for " + r.label, on: { change: () => {
        r.category = control.value;
        replace(sw, swatch(r.category));
        refresh();
      } } }, h("option", { value: "" }, "No category"), categories.map((c) => h("option", { value: c.id }, String(c.name ?? c.id))));
      control.value = r.category;
    } else {
      const cat = categories.find((c) => c.id === r.category);
      control = h("span", null, cat ? String(cat.name ?? cat.id) : r.category ? String(r.category) : "Not mapped");
    }
    return h("li", { class: "mapping-row" }, h("span", { class: "mapping-label" }, r.label), h("span", { class: "mapping-arrow", "aria-hidden": "true" }, "→"), sw, control);
  }

  function draw() {
    const list = rows.length
      ? h("ul", { class: "mapping-rows" }, rows.map(rowEl))
      : ui.empty({ title: "No labels yet", text: "Add the names of the labels this model gives out, such as car or water, then choose a category for each.", icon: "tag" });
    let adder = null;
    if (canWrite) {
      const id = ui.nextId("label");
      const box = h("input", { type: "text", id, placeholder: "car" });
      const add = () => {
        const label = box.value.trim();
        if (!label) return;
        if (!rows.some((r) => r.label === label)) rows.push({ label, category: "" });
        draw();
        refresh();
      };
      box.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          add();
        }
      });
      adder = h("div", { class: "mapping-add" }, ui.field({ label: "New label", id }, box), ui.button({ label: "Add label", icon: "plus", onClick: add }));
    }
    replace(body, list, adder, canWrite ? h("div", { class: "form-actions" }, save) : null);
  }

  save.addEventListener("click", ui.busy(save, async () => {
    const params = mappingChange(stored, rows);
    if (!params) return;
    try {
      await Vuo.api.update("models", model.id, { params });
      ui.toast("Mapping saved", "success");
      onSaved();
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));

  Vuo.api.list("categories", { sort: "name", limit: 200 }, { signal: ctx.signal }).then((page) => {
    categories = page?.items || [];
    draw();
    refresh();
  }, (e) => {
    if (e.name !== "AbortError") replace(body, ui.errorPanel(e));
  });
  return ui.card({ title: "Mapping", subtitle: "Choose the category each label means. Results get that category and its colour. A label with no category keeps its own name." }, body);
}
