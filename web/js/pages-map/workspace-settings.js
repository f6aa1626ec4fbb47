// The settings dialog in four steps: info and privacy, filters, data, models. Nothing changes before Save.
import { h, replace } from "../core/dom.js";
import { tagsInput } from "../core/pickers.js";
import { cleanFilter, filterProblem, filterWords, KINDS } from "./workspace-logic.js";
import { sourceLayer } from "./shared.js";
import { sharingFields } from "./sharing-fields.js";

const STEPS = ["Info and privacy", "Filters", "Data", "Models"];
const MAX_FILTERS = 10;
const MAX_MODELS = 10;
const PICTURE_MB = 5;
const PICTURES = ["image/png", "image/jpeg", "image/webp"];

// `onSave(next, changed)` gets the whole new map and the names of the fields the dialog changed.
export function settingsDialog(Vuo, ed, onSave) {
  const ui = Vuo.ui;
  const m = ed.state();
  const next = { ...m, layers: [...m.layers], auto_filters: [...(m.auto_filters || [])], auto_models: [...(m.auto_models || [])] };
  const changed = new Set();
  let step = 0;
  const body = h("div");
  const err = h("p", { class: "field-error", role: "alert", hidden: true });
  const field = (label, control) => {
    const id = ui.nextId("set");
    control.id = id;
    return ui.field({ label, id }, control);
  };
  function info() {
    const name = h("input", { type: "text", maxlength: 120, value: next.name || "", on: { input: () => { next.name = name.value; } } });
    const what = h("textarea", { rows: 3, on: { input: () => { next.description = what.value; } } }, next.description || "");
    const pic = h("div", { class: "small" });
    const drawPic = () => replace(pic, next.thumbnail ? [h("span", null, "A picture is set. "), ui.button({ label: "Remove picture", small: true, variant: "ghost", onClick: () => { next.thumbnail = null; changed.add("thumbnail"); drawPic(); } })] : null);
    const file = h("input", { type: "file", accept: PICTURES.join(","), on: { change: async () => {
      const f = file.files[0];
      if (!f) return;
      if (!PICTURES.includes(f.type) || f.size > PICTURE_MB * 1024 * 1024) {
        ui.toast("Choose a picture under " + PICTURE_MB + " MB.", "danger");
        file.value = "";
        return;
      }
      try {
        const doc = await Vuo.api.upload(f, { folder: "maps" });
        next.thumbnail = doc.id;
        changed.add("thumbnail");
        drawPic();
      } catch (e) {
        ui.toast(e.message || "Something went wrong. Please try again.", "danger");
      }
    } } });
    drawPic();
    const tags = tagsInput({ value: next.tags || [], onChange: () => { next.tags = tags.get(); } });
    return [field("Name", name), field("What this map is for", what),
      sharingFields(Vuo, next, (s) => { next.sharing = s.sharing; next.shared_with = s.shared_with; }),
      field("Picture for the map card", file), pic, field("Tags", tags.el)];
  }
  function filters() {
    const list = h("ul", { class: "filter-list" });
    const drawList = () => replace(list, next.auto_filters.length
      ? next.auto_filters.map((f, i) => h("li", null, filterWords(f), " ", ui.button({ label: "Remove", small: true, variant: "ghost", onClick: () => { next.auto_filters.splice(i, 1); changed.add("auto_filters"); drawList(); } })))
      : h("li", { class: "muted" }, "No filters yet"));
    const tags = h("input", { type: "text", placeholder: "Tags, separated by commas" });
    const text = h("input", { type: "text", maxlength: 80 });
    const kind = h("select", null, ["any", ...KINDS].map((k) => h("option", { value: k }, k)));
    const add = ui.button({ label: "Add filter", small: true, onClick: () => {
      const f = { tags: tags.value.split(",").map((t) => t.trim()).filter(Boolean), text: text.value, kind: kind.value };
      const problem = filterProblem(f);
      if (problem) return ui.toast(problem, "danger");
      if (next.auto_filters.length >= MAX_FILTERS) return ui.toast("A map can have at most " + MAX_FILTERS + " filters.", "danger");
      next.auto_filters.push(cleanFilter(f));
      changed.add("auto_filters");
      tags.value = "";
      text.value = "";
      drawList();
    } });
    drawList();
    return [h("p", { class: "muted" }, "When a file finishes loading, the data it makes joins this map as a layer if it fits one of these filters."),
      list, field("Tags", tags), field("Name has the words", text), field("Kind", kind), add];
  }
  function data() {
    const sources = ed.catalog.sources.filter((s) => s.kind !== "raster");
    const box = h("input", { type: "search", class: "list-search", placeholder: "Search your data", "aria-label": "Search your data" });
    const list = h("ul");
    const draw = () => {
      const q = box.value.trim().toLowerCase();
      replace(list, sources.filter((s) => String(s.name ?? "").toLowerCase().includes(q)).slice(0, 200).map((s) => {
        const tick = h("input", { type: "checkbox", checked: next.layers.some((l) => l.type === "source" && l.source === s.id), on: { change: () => {
          if (tick.checked) next.layers.push(sourceLayer(s, next.layers.length, "src-" + String(s.id).slice(0, 12)));
          else next.layers = next.layers.filter((l) => !(l.type === "source" && l.source === s.id));
        } } });
        return h("li", null, h("label", { class: "check" }, tick, " ", String(s.name ?? "")));
      }));
    };
    box.addEventListener("input", draw);
    draw();
    return [box, list];
  }
  function models() {
    const wrap = h("div", null, ui.loading());
    Vuo.api.list("models", { sort: "-updated_at", limit: 200 }).then((a) => {
      const items = a?.items || [];
      replace(wrap, h("p", { class: "muted" }, "Chosen models (up to " + MAX_MODELS + ") run by themselves, as you, on every source that joins this map through a filter." + (Vuo.billing ? " They use your credits." : "")),
        h("ul", null, items.map((mo) => {
          const tick = h("input", { type: "checkbox", checked: next.auto_models.includes(mo.id), on: { change: () => {
            next.auto_models = next.auto_models.filter((x) => x !== mo.id);
            if (tick.checked) next.auto_models.push(mo.id);
            if (next.auto_models.length > MAX_MODELS) next.auto_models.shift();
            changed.add("auto_models");
            for (const b of wrap.querySelectorAll("input[type=checkbox]")) b.checked = next.auto_models.includes(b.dataset.id);
          } }, dataset: { id: mo.id } });
          return h("li", null, h("label", { class: "check" }, tick, " ", String(mo.name ?? mo.id)));
        })));
    }, (e) => replace(wrap, ui.errorPanel(e, { title: "The models could not be listed" })));
    return wrap;
  }
  const back = ui.button({ label: "Back", onClick: () => go(step - 1) });
  const fwd = ui.button({ label: "Next", onClick: () => go(step + 1) });
  const save = ui.button({ label: "Save", variant: "primary", onClick: () => {
    if (!String(next.name || "").trim()) {
      go(0);
      err.textContent = "Give the map a name first.";
      err.hidden = false;
      return;
    }
    dlg.close();
    onSave(next, changed);
  } });
  const pages = [info(), filters(), data(), models()];
  function go(n) {
    step = Math.max(0, Math.min(STEPS.length - 1, n));
    err.hidden = true;
    replace(body, ui.stepper(STEPS, step), h("div", { class: "settings-step" }, pages[step]), err);
    back.disabled = step === 0;
    fwd.disabled = step === STEPS.length - 1;
  }
  go(0);
  const dlg = ui.modal({ title: "Settings (privacy, filters, models)", wide: true, content: body,
    actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), back, fwd, save] });
  return dlg;
}
