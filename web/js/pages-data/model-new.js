// Adding a model: its kind as cards, the kind's settings, a name and a description.
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { paramFields, cleanParams } from "./lib.js";
import { sortArchitectures, JOB_TYPES } from "./models-logic.js";
import { CSS } from "./models.js";

export function modelNewPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    const archPage = await Vuo.api.list("architectures", { limit: 50 }, { signal: ctx.signal });
    const archs = sortArchitectures(archPage?.items || []);
    let chosen = archs[0] || null;
    let form = null;
    const settingsBox = h("div", { class: "model-new-settings" });
    const cards = h("div", { class: "kind-cards", role: "radiogroup", "aria-label": "Kind of model" });

    function drawCards() {
      replace(cards, archs.map((a) => {
        const on = a === chosen;
        return h("button", { type: "button", role: "radio", "aria-checked": on ? "true" : "false", class: ["kind-card", on && "is-chosen"], on: { click: () => {
          chosen = a;
          drawCards();
          drawSettings();
        } } },
        h("span", { class: "kind-card-title" }, String(a.title ?? a.name ?? "")),
        h("span", { class: "kind-card-text muted" }, String(a.description ?? "")),
        a.task ? h("span", { class: "kind-card-task" }, JOB_TYPES[a.task] || String(a.task)) : null);
      }));
    }
    function drawSettings() {
      const schema = (Array.isArray(chosen?.param_schema) ? chosen.param_schema : []).filter((s) => s && s.name !== "label_map");
      const fields = paramFields(schema);
      form = fields.length ? ui.form(fields, {}, { hideActions: true }) : null;
      replace(settingsBox, form ? [h("p", { class: "muted" }, "What this kind of model needs. You can change them later."), form.el] : h("p", { class: "muted" }, "This kind has no settings."));
    }
    const nid = ui.nextId("name");
    const name = h("input", { type: "text", id: nid });
    const did = ui.nextId("desc");
    const desc = h("textarea", { id: did, rows: 3 });
    const nameRow = ui.field({ label: "Name", id: nid, required: true }, name);
    const create = ui.button({ label: "Create model", variant: "primary" });
    create.addEventListener("click", ui.busy(create, async () => {
      nameRow.setError(null);
      if (!name.value.trim()) {
        nameRow.setError("Give the model a name.");
        name.focus();
        return;
      }
      if (!chosen) return;
      if (form && !form.validate()) return;
      const doc = { name: name.value.trim(), architecture: chosen.id };
      if (desc.value.trim()) doc.description = desc.value.trim();
      const params = form ? cleanParams(form.getValues()) : {};
      if (Object.keys(params).length) doc.params = params;
      try {
        const made = await Vuo.api.create("models", doc);
        Vuo.go("/models/" + made.id);
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    }));
    drawCards();
    drawSettings();
    const teach = canOpen(Vuo, "/teach") && Vuo.can("annotation_projects:write")
      ? ui.card({ title: "Teach it with your own examples" }, h("p", null, "Label examples on your pictures and the app teaches a model from them."), ui.button({ label: "Teach a model", href: "#/teach" }))
      : null;
    return h("div", { class: "model-new" },
      ui.pageHeader({ title: "Add a model", back: { href: "#/models", label: "Models" } }),
      ui.card({ title: "Kind of model" }, cards),
      ui.card({ title: "Settings" }, settingsBox),
      teach,
      ui.card({ title: "About the model" }, nameRow, ui.field({ label: "Description", id: did }, desc), h("div", { class: "form-actions" }, create)));
  };
}
