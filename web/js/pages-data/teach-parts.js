// Parts of the teaching and labeling screens: the class rows, the picture tabs and the readiness table.
import { h, icon } from "../core/dom.js";
import { CLASS_COLORS, MAX_CLASSES, MAX_CLASS_NAME, SHAPES, classColor, paintColor, myPictures, pictureLine, uploadProblem } from "./teach-logic.js";

// Class rows: colour, name, (shape), removal while more than `min` remain, and an add button up to 8.
// `state.classes` is changed in place; `onChange` runs after every edit.
export function classEditor({ state, min = 1, withShape = false, addLabel = "Add a class", hints = [], onChange }) {
  const list = h("ol", { class: "class-rows" });
  const add = h("button", { type: "button", class: "btn btn-secondary btn-sm class-add" }, icon("plus", 16), h("span", { class: "btn-label" }, addLabel));
  const changed = () => onChange && onChange();
  function draw() {
    const rows = state.classes.map((c, i) => {
      const n = i + 1;
      const color = h("input", { type: "color", class: "class-color", value: paintColor(c.color), "aria-label": "Colour of class " + n });
      color.addEventListener("input", () => {
        c.color = color.value;
        changed();
      });
      const name = h("input", { type: "text", class: "class-name", value: c.name || "", maxlength: String(MAX_CLASS_NAME + 1), placeholder: hints[i] || "", "aria-label": "Name of class " + n });
      name.addEventListener("input", () => {
        c.name = name.value;
        changed();
      });
      let shape = null;
      if (withShape) {
        shape = h("select", { class: "class-shape", "aria-label": "Shape of class " + n }, SHAPES.map(([v, label]) => h("option", { value: v, selected: (c.shape || "polygon") === v }, label)));
        shape.addEventListener("change", () => {
          c.shape = shape.value;
          changed();
        });
      }
      const remove = state.classes.length > min
        ? h("button", { type: "button", class: "btn btn-ghost btn-sm btn-icon", title: "Remove class " + n, "aria-label": "Remove class " + n, on: { click: () => {
          state.classes.splice(i, 1);
          draw();
          changed();
        } } }, icon("x", 16))
        : null;
      return h("li", { class: "class-row" }, color, name, shape, remove);
    });
    list.replaceChildren(...rows);
    add.hidden = state.classes.length >= MAX_CLASSES;
  }
  add.addEventListener("click", () => {
    if (state.classes.length >= MAX_CLASSES) return;
    state.classes.push({ name: "", color: classColor(state.classes.length), shape: "polygon" });
    draw();
    changed();
    list.querySelector("li:last-child .class-name")?.focus();
  });
  draw();
  return { el: h("div", { class: "class-editor" }, list, add), redraw: draw };
}

export const COLORS = CLASS_COLORS;

// "My pictures", "Upload an image" and, when given, "A place on the map". `choose(file, line)` records the choice.
export function pictureTabs(Vuo, { catalog, choose, placeTab, signal }) {
  const ui = Vuo.ui;
  const pics = myPictures(catalog?.images);
  const chosenId = () => choose.current?.();
  const mine = () => {
    if (!pics.length) {
      return h("div", { class: "teach-none" },
        h("p", null, "You have no pictures yet. Upload an image, or order a free satellite picture of a place."),
        h("div", { class: "form-actions" },
          ui.button({ label: "Upload an image", icon: "upload", onClick: () => tabs.select("upload") }),
          ui.button({ label: "Get a satellite picture", icon: "satellite", href: "#/acquisition/buy" })));
    }
    const group = h("div", { class: "teach-pictures", role: "radiogroup", "aria-label": "My pictures" });
    const name = ui.nextId("pic");
    for (const p of pics) {
      const id = ui.nextId("pic");
      const radio = h("input", { type: "radio", name, id, value: p.file, checked: chosenId() === p.file });
      radio.addEventListener("change", () => radio.checked && choose(p.file, pictureLine(p)));
      group.appendChild(h("label", { class: "teach-picture", for: id }, radio,
        h("span", { class: "teach-picture-name" }, String(p.name ?? p.file)), h("span", { class: "small muted" }, pictureLine(p))));
    }
    return group;
  };
  const upload = () => {
    const status = h("p", { class: "teach-upload-status", role: "status" });
    const inputId = ui.nextId("up");
    const file = h("input", { type: "file", id: inputId, accept: ".tif,.tiff,image/tiff" });
    let serial = 0;
    file.addEventListener("change", async () => {
      const f = file.files && file.files[0];
      if (!f) return;
      const mine = ++serial;
      choose.pending = mine;
      status.textContent = "Uploading 0%";
      try {
        const doc = await Vuo.api.upload(f, { folder: "pictures", onProgress: (x) => {
          if (mine === serial) status.textContent = "Uploading " + Math.round(x * 100) + "%";
        } });
        if (mine !== serial || choose.pending !== mine) return;
        const info = await Vuo.api.command("geo.raster_info", { file: doc.id, stats: false }, { signal });
        if (mine !== serial || choose.pending !== mine) return;
        const size = Number(info?.pixel_size_m);
        const line = (Number.isFinite(size) ? String(Number(size.toFixed(2))) : "?") + " m per pixel, " + (Number(info?.band_count) || 0) + " bands";
        status.textContent = line;
        choose(doc.id, line);
      } catch (e) {
        if (mine !== serial) return;
        status.textContent = uploadProblem(e?.message) || "Something went wrong. Please try again.";
      }
    });
    return h("div", { class: "teach-upload" }, ui.field({ label: "A GeoTIFF picture", id: inputId }, file), status);
  };
  const items = [{ id: "mine", label: "My pictures", render: mine }, { id: "upload", label: "Upload an image", render: upload }];
  if (placeTab) items.push({ id: "place", label: "A place on the map", render: placeTab });
  const tabs = ui.tabs({ items, active: pics.length ? "mine" : "upload" });
  return tabs;
}

// The per-class table of shapes, pixels and what is still needed.
export function readinessTable(result, { pixels = true } = {}) {
  const head = h("tr", null, h("th", { scope: "col" }, "Class"), h("th", { scope: "col", class: "num" }, "Shapes"),
    pixels ? h("th", { scope: "col", class: "num" }, "Pixels") : null, h("th", { scope: "col" }, "What it needs"));
  const rows = result.rows.map((r) => h("tr", { class: r.usable ? "is-ready" : "is-short", dataset: { class: r.name } },
    h("td", null, h("span", { class: "class-dot", style: { background: r.color }, "aria-hidden": "true" }), " ", r.name),
    h("td", { class: "num" }, String(r.shapes)),
    pixels ? h("td", { class: "num" }, r.area ? "—" : String(r.pixels)) : null,
    h("td", { class: "readiness-text" }, r.text)));
  return h("div", { class: "table-wrap" }, h("table", { class: "table readiness" }, h("thead", null, head), h("tbody", null, rows)));
}
