// One category: name, parent, colour, guide text and properties, read-only until Edit.
import { h, replace } from "../core/dom.js";
import { hexColor } from "../core/util.js";
import { checkCategory, cleanProperties, parentOptions, randomColour, MAX_PROPERTIES } from "./categories-helpers.js";
import { guidesCard } from "./category-guides.js";

export function categoryDetail(Vuo, cat, { tree, isNew, onSaved, onDeleted, setDirty }) {
  const ui = Vuo.ui;
  const me = Vuo.state.me;
  const canChange = Vuo.can("categories:write") && (isNew || !!cat.org || !!me?.superadmin);
  let editing = isNew;
  const root = h("div");
  function draw() {
    const ro = !editing;
    const name = h("input", { type: "text", value: cat.name || "", readOnly: ro, "aria-label": "Name" });
    const parent = h("select", { disabled: ro, "aria-label": "Parent category" }, h("option", { value: "" }, "No parent (top level)"),
      parentOptions(tree, cat.id).filter((o) => !isBelow(tree, cat.id, o.id)).map((o) => h("option", { value: o.id, selected: o.id === cat.parent }, o.label)));
    const colorPick = h("input", { type: "color", value: hexColor(cat.color, "#8a94a6"), disabled: ro, "aria-label": "Colour" });
    const colorText = h("input", { type: "text", value: cat.color || "", readOnly: ro, "aria-label": "Colour as text", class: "mono" });
    colorPick.addEventListener("input", () => { colorText.value = colorPick.value; setDirty(true); });
    colorText.addEventListener("input", () => { if (/^#[0-9a-f]{6}$/i.test(colorText.value)) colorPick.value = colorText.value; setDirty(true); });
    const guide = h("textarea", { rows: 4, readOnly: ro, "aria-label": "How to recognise it" });
    guide.value = cat.guide || "";
    let props = (cat.properties || []).map((p) => ({ ...p }));
    const propBox = h("div");
    const drawProps = () => {
      if (ro) return replace(propBox, props.length ? ui.kv(props.map((p) => [p.name, p.value])) : h("p", { class: "muted" }, "No extra properties. Press Edit to add some."));
      replace(propBox, props.map((p, i) => h("div", { class: "prop-row list-tools" },
        h("input", { type: "text", value: p.name || "", placeholder: "Name", "aria-label": "Property name", on: { input: (e) => { p.name = e.target.value; setDirty(true); } } }),
        h("input", { type: "text", value: p.value || "", placeholder: "Value", "aria-label": "Property value", on: { input: (e) => { p.value = e.target.value; setDirty(true); } } }),
        ui.button({ icon: "x", small: true, variant: "ghost", title: "Remove", onClick: () => { props.splice(i, 1); drawProps(); } }))),
      ui.button({ label: "Add a property", icon: "plus", small: true, disabled: props.length >= MAX_PROPERTIES, onClick: () => { props.push({ name: "", value: "" }); drawProps(); } }));
    };
    drawProps();
    const error = h("p", { class: "field-error", role: "alert", hidden: true });
    const save = async () => {
      const body = { name: name.value.trim(), parent: parent.value || null, color: colorText.value.trim() || null, guide: guide.value, properties: props };
      const problem = checkCategory(body);
      if (problem) {
        error.textContent = problem;
        error.hidden = false;
        return;
      }
      body.properties = cleanProperties(props);
      try {
        const saved = isNew ? await Vuo.api.create("categories", body) : await Vuo.api.update("categories", cat.id, body);
        setDirty(false);
        ui.toast("Saved.", "success");
        onSaved(saved);
      } catch (e) {
        error.textContent = e.message;
        error.hidden = false;
      }
    };
    const actions = [];
    if (canChange && !editing) actions.push(ui.button({ label: "Edit", icon: "edit", small: true, onClick: () => { editing = true; draw(); } }));
    if (editing) {
      actions.push(ui.button({ label: "Cancel", small: true, onClick: () => { setDirty(false); if (isNew) onDeleted(); else { editing = false; draw(); } } }));
      actions.push(ui.button({ label: "Save", small: true, variant: "primary", onClick: save }));
    }
    if (!isNew && Vuo.can("categories:delete") && canChange && !editing) actions.push(ui.button({ label: "Delete", icon: "trash", small: true, variant: "danger", onClick: async () => {
      if (!(await ui.confirm({ title: "Delete " + cat.name + "?", text: "Its sub-categories move up one level. Items sorted under it keep working but lose this label.", danger: true }))) return;
      try {
        await Vuo.api.remove("categories", cat.id);
        ui.toast("Deleted.", "success");
        onDeleted();
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    } }));
    replace(root, ui.card({ title: isNew ? "New category" : String(cat.name ?? ""), actions },
      !canChange && !isNew ? h("p", { class: "muted" }, "Built-in categories can only be changed by a system administrator.") : null, error,
      ui.field({ label: "Name" }, name), ui.field({ label: "Parent category" }, parent),
      ui.field({ label: "Colour" }, h("div", { class: "list-tools" }, colorPick, colorText, editing ? ui.button({ label: "Random colour", small: true, onClick: () => { const c = randomColour(); colorText.value = c; colorPick.value = c; } }) : null)),
      ui.field({ label: "How to recognise it" }, guide), h("h3", null, "Properties"), propBox),
    isNew ? null : guidesCard(Vuo, cat, canChange));
  }
  draw();
  return root;
}

function isBelow(tree, ancestorId, id) {
  const find = (nodes) => {
    for (const n of nodes) {
      if (n.cat.id === ancestorId) return n;
      const f = find(n.children);
      if (f) return f;
    }
    return null;
  };
  const start = find(tree);
  if (!start) return false;
  const walk = (nodes) => nodes.some((n) => n.cat.id === id || walk(n.children));
  return walk(start.children);
}
