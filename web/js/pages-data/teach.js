// Teach a model, steps 1 and 2: what to find, its classes and name, and the picture to teach it on.
import { h } from "../core/dom.js";
import { classEditor, pictureTabs } from "./teach-parts.js";
import { startClasses, minClasses, defaultName, teachProblem, teachProjectBody, MAX_MODEL_NAME } from "./teach-logic.js";
import { placeTab } from "./teach-place.js";

export const STEPS = ["Describe", "Picture", "Label", "Teach and check"];
const KINDS = [
  ["objects", "Single objects (YOLO11)", "Palm trees, cars, trucks, boats. You draw a box around each one."],
  ["areas", "Areas", "Water, farms, groves, built-up land. You draw their outlines."],
];
const HINTS = { objects: ["palm tree"], areas: ["water", "other"] };
// A project's picture as last read here: its facts are then asked for beside the project's own read.
export const knownPictures = new Map();

export function teachPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/js/pages-data/teach.css")]);
    const catalog = await Vuo.api.command("maps.layer_catalog", {}, { signal: ctx.signal }).catch(() => ({ images: [] }));
    const state = { kind: "objects", classes: startClasses("objects"), name: "", typed: false, picture: "", pictureLine: "" };
    const nid = ui.nextId("mn");
    const nameBox = h("input", { type: "text", id: nid, maxlength: String(MAX_MODEL_NAME) });
    const problem = h("p", { class: "form-problem muted", role: "status" });
    const chosenLine = h("p", { class: "teach-chosen", role: "status" });
    const start = ui.button({ label: "Start labeling", variant: "primary" });
    const editorBox = h("div");
    let editor = null;

    const check = () => {
      if (!state.typed) {
        state.name = defaultName(state.classes);
        nameBox.value = state.name;
      }
      const p = teachProblem(state);
      problem.textContent = p;
      start.disabled = !!p;
      chosenLine.textContent = state.picture ? "Chosen: " + (state.pictureLine || state.picture) : "";
    };
    const drawEditor = () => {
      editor = classEditor({ state, min: minClasses(state.kind), addLabel: state.kind === "areas" ? "Add another thing to tell apart" : "Add another thing to find", hints: HINTS[state.kind], onChange: check });
      editorBox.replaceChildren(editor.el);
    };
    nameBox.addEventListener("input", () => {
      state.typed = nameBox.value !== "";
      state.name = nameBox.value;
      check();
    });
    const kindName = ui.nextId("kind");
    const kindGroup = h("div", { class: "teach-kinds", role: "radiogroup", "aria-label": "What to find" }, KINDS.map(([v, label, text]) => {
      const id = ui.nextId("k");
      const r = h("input", { type: "radio", name: kindName, id, value: v, checked: v === state.kind });
      r.addEventListener("change", () => {
        if (!r.checked) return;
        state.kind = v;
        state.classes = startClasses(v);
        drawEditor();
        check();
      });
      return h("label", { class: "teach-kind", for: id }, r, h("span", { class: "teach-kind-text" }, h("strong", null, label), h("span", { class: "small muted" }, text)));
    }));
    const choose = (file, line) => {
      state.picture = file;
      state.pictureLine = line || "";
      choose.pending = 0;
      check();
    };
    choose.current = () => state.picture;
    const tabs = pictureTabs(Vuo, { catalog, choose, signal: ctx.signal, placeTab: Vuo.hasCommand("acquire.search") && Vuo.hasCommand("acquire.buy") ? () => placeTab(Vuo, ctx, { choose }) : null });
    start.addEventListener("click", ui.busy(start, async () => {
      if (teachProblem(state)) return;
      try {
        const doc = await Vuo.api.create("annotation_projects", teachProjectBody(state));
        if (doc?.picture) knownPictures.set(String(doc.id), doc.picture);
        location.hash = "#/teach/" + encodeURIComponent(doc.id);
      } catch (e) {
        ui.toast(e?.message || "Something went wrong. Please try again.", "danger");
      }
    }));
    drawEditor();
    check();
    return h("div", { class: "page teach-page" },
      ui.pageHeader({ title: "Teach a model", subtitle: "Describe what to find, pick a picture, label a few examples and let the model learn." }),
      ui.stepper(STEPS, 0),
      ui.card({ title: "What should it find?" }, kindGroup),
      ui.card({ title: "The things to find" }, editorBox, ui.field({ label: "Name of the model", id: nid }, nameBox)),
      ui.card({ title: "The picture" }, tabs.el, chosenLine),
      h("div", { class: "form-actions" }, start, problem));
  };
}
