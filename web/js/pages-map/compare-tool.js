// "Compare two layers": a left and a right layer and a dividing line the slider moves.
import { h, replace } from "../core/dom.js";

export function compareTool(Vuo, ed) {
  const ui = Vuo.ui;
  const el = h("div", { class: "tool compare-tool" });
  let on = false;
  const note = h("p", { class: "small muted", "aria-live": "polite" });
  const left = h("select", { "aria-label": "Left layer" });
  const right = h("select", { "aria-label": "Right layer" });
  const slider = h("input", { type: "range", min: 0, max: 100, step: 1, value: 50, "aria-label": "Dividing line" });
  const toggle = ui.button({ label: "Compare", small: true });
  const apply = () => {
    if (!on) return;
    const ids = ed.layers().map((l) => l.id);
    if (left.value === right.value) {
      note.textContent = "Choose two different layers.";
      ed.map.setCompare(null);
      return;
    }
    if (!ids.includes(left.value) || !ids.includes(right.value)) {
      note.textContent = "One of those layers is no longer on the map.";
      ed.map.setCompare(null);
      return;
    }
    note.textContent = "";
    ed.map.setCompare({ left: left.value, right: right.value, at: Number(slider.value) / 100 });
  };
  const setOn = (flag) => {
    on = flag;
    toggle.querySelector(".btn-label").textContent = on ? "Stop comparing" : "Compare";
    if (on) apply();
    else ed.map.setCompare(null);
  };
  toggle.addEventListener("click", () => setOn(!on));
  for (const c of [left, right, slider]) c.addEventListener("input", apply);
  function refresh() {
    const list = ed.layers().filter((l) => l.id);
    if (list.length < 2) {
      if (on) setOn(false);
      replace(el, h("h3", null, "Compare two layers"), h("p", { class: "small muted" }, "Add two layers to compare them."));
      return;
    }
    const keep = [left.value, right.value];
    const opts = (sel) => list.map((l) => h("option", { value: l.id, selected: l.id === sel }, String(l.name ?? l.id)));
    replace(left, opts(keep[0] || list[0].id));
    replace(right, opts(keep[1] || list[1].id));
    replace(el, h("h3", null, "Compare two layers"), h("div", { class: "list-tools" }, left, right), slider, toggle, note);
    apply();
  }
  refresh();
  return { el, refresh };
}
