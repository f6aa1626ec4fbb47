// A new labeling project: name, description, instructions and its classes with their shapes.
import { h } from "../core/dom.js";
import { classEditor } from "./teach-parts.js";
import { classColor, projectProblem, newProjectBody } from "./teach-logic.js";

export function annotationNewPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss("/js/pages-data/teach.css");
    const state = { classes: [0, 1].map((i) => ({ name: "", color: classColor(i), shape: "polygon" })) };
    const nid = ui.nextId("pn");
    const did = ui.nextId("pd");
    const iid = ui.nextId("pi");
    const name = h("input", { type: "text", id: nid, maxlength: "160" });
    const desc = h("textarea", { id: did, rows: "2" });
    const instr = h("textarea", { id: iid, rows: "3" });
    const problem = h("p", { class: "form-problem muted", role: "status" });
    const create = ui.button({ label: "Create project", variant: "primary" });
    const check = () => {
      const p = projectProblem({ name: name.value, classes: state.classes });
      problem.textContent = p;
      create.disabled = !!p;
      ctx.setDirty(!!(name.value || state.classes.some((c) => c.name)));
    };
    const editor = classEditor({ state, min: 1, withShape: true, addLabel: "Add a class", hints: ["road", "building"], onChange: check });
    name.addEventListener("input", check);
    create.addEventListener("click", ui.busy(create, async () => {
      if (projectProblem({ name: name.value, classes: state.classes })) return;
      try {
        const doc = await Vuo.api.create("annotation_projects", newProjectBody({ name: name.value, description: desc.value, instructions: instr.value, classes: state.classes }));
        ctx.setDirty(false);
        location.hash = "#/annotation/" + encodeURIComponent(doc.id);
      } catch (e) {
        ui.toast(e?.message || "Something went wrong. Please try again.", "danger");
      }
    }));
    check();
    return h("div", { class: "page labeling-new" },
      ui.pageHeader({ title: "New labeling project", back: { href: "#/annotation", label: "Labeling" } }),
      ui.card({ title: "About the project" },
        ui.field({ label: "Name", id: nid, required: true }, name),
        ui.field({ label: "Description", id: did }, desc),
        ui.field({ label: "Instructions", id: iid, help: "Shown to the people labelling. Markdown works." }, instr)),
      ui.card({ title: "Classes", subtitle: "What people mark, and with which shape." }, editor.el),
      h("div", { class: "form-actions" }, create, problem));
  };
}
