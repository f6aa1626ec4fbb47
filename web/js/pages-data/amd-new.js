// A new auto run: a table and the column to predict, or labelled shapes on a picture; then how hard to try.
import { h, replace } from "../core/dom.js";
import { tiledPictures, pictureName } from "./picture-models.js";
import { CSS } from "./models.js";

const KINDS = [
  ["table", "A table of data", "Learn to predict one column, such as the type of a parcel, from the other columns."],
  ["picture", "A satellite picture", "Learn from shapes you labelled on a picture (water, forest, sand), then paint every pixel with a class."],
];

export function amdNewPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    const sources = (await Vuo.api.list("sources", { sort: "name", limit: 200 }, { signal: ctx.signal }))?.items || [];
    let kind = "table";
    let columns = null;
    let target = "";
    let task = "classification";
    const features = new Set();
    let pictures = null;

    const nid = ui.nextId("name");
    const name = h("input", { type: "text", id: nid });
    const kindBox = h("div", { class: "kind-cards kind-two", role: "radiogroup", "aria-label": "What to learn from" });
    const body = h("div", { class: "amd-new-body" });
    const bid = ui.nextId("budget");
    const budget = h("input", { type: "number", id: bid, min: 1, max: 20, step: 1, value: "6" });
    const start = ui.button({ label: "Start", variant: "primary", icon: "play" });
    const startRow = h("div", { class: "form-actions" }, start);
    const sid = ui.nextId("src");
    const source = h("select", { id: sid });
    const pid = ui.nextId("pic");
    const picture = h("select", { id: pid });

    function drawKinds() {
      replace(kindBox, KINDS.map(([value, label, text]) => h("button", { type: "button", role: "radio", "aria-checked": kind === value ? "true" : "false",
        class: ["kind-card", kind === value && "is-chosen"], on: { click: () => {
          if (kind === value) return;
          kind = value;
          source.value = "";
          picture.value = "";
          columns = null;
          target = "";
          features.clear();
          drawKinds();
          drawBody();
        } } }, h("span", { class: "kind-card-title" }, label), h("span", { class: "kind-card-text muted" }, text))));
    }

    function fillSources() {
      const list = sources.filter((s) => (kind === "picture" ? s.kind === "vector" : s.kind !== "raster"));
      const keep = source.value;
      replace(source, h("option", { value: "" }, "Choose a source"), list.map((s) => h("option", { value: s.id }, String(s.name ?? s.id))));
      source.value = list.some((s) => s.id === keep) ? keep : "";
    }

    async function suggest() {
      columns = null;
      target = "";
      features.clear();
      drawBody();
      if (!source.value) return;
      try {
        const answer = await Vuo.api.command("amd.suggest", { source: source.value }, { signal: ctx.signal });
        columns = (Array.isArray(answer?.columns) ? answer.columns : []).filter((c) => c && typeof c.name === "string");
      } catch (e) {
        if (e.name !== "AbortError") ui.toast(e.message, "danger");
        columns = null;
      }
      drawBody();
    }
    source.addEventListener("change", () => {
      if (kind === "table") suggest();
    });

    function tableFields() {
      if (!columns) return null;
      const tid = ui.nextId("target");
      const pick = h("select", { id: tid }, h("option", { value: "" }, "Choose a column"), columns.map((c) => h("option", { value: c.name }, c.name + " (" + String(c.kind ?? "") + ")")));
      pick.value = target;
      pick.addEventListener("change", () => {
        target = pick.value;
        const col = columns.find((c) => c.name === target);
        task = col?.task === "regression" ? "regression" : "classification";
        features.clear();
        for (const c of columns) if (c.numeric && c.name !== target) features.add(c.name);
        drawBody();
      });
      const kid = ui.nextId("task");
      const taskSel = h("select", { id: kid }, h("option", { value: "classification" }, "A label (classification)"), h("option", { value: "regression" }, "A number (regression)"));
      taskSel.value = task;
      taskSel.addEventListener("change", () => { task = taskSel.value; });
      const inputs = columns.filter((c) => c.numeric && c.name !== target);
      return [ui.field({ label: "What to predict", id: tid }, pick), ui.field({ label: "Kind of answer", id: kid }, taskSel),
        h("fieldset", { class: "train-inputs" }, h("legend", null, "Columns to learn from"),
          inputs.length ? inputs.map((c) => h("label", { class: "check" }, h("input", { type: "checkbox", value: c.name, checked: features.has(c.name), on: { change: (e) => {
            if (e.target.checked) features.add(c.name);
            else features.delete(c.name);
          } } }), h("span", null, c.name))) : h("p", { class: "muted" }, "No number columns besides the one to predict."))];
    }

    function drawBody() {
      fillSources();
      if (kind === "picture") {
        if (!pictures) {
          pictures = [];
          tiledPictures(Vuo, ctx.signal).then((list) => {
            pictures = list;
            drawBody();
          }, () => {});
        }
        const keep = picture.value;
        replace(picture, h("option", { value: "" }, "Choose a picture"), pictures.map((p) => h("option", { value: p.file }, pictureName(Vuo, p))));
        picture.value = pictures.some((p) => p.file === keep) ? keep : "";
        replace(body, ui.field({ label: "Labelled shapes", id: sid }, source), ui.field({ label: "Picture", id: pid }, picture));
        startRow.hidden = false;
      } else {
        replace(body, ui.field({ label: "Source", id: sid }, source), tableFields());
        startRow.hidden = !columns;
      }
    }

    start.addEventListener("click", ui.busy(start, async () => {
      const n = name.value.trim();
      const b = Math.round(Number(budget.value));
      if (kind === "picture" ? !n || !source.value || !picture.value : !n || !source.value || !target) {
        ui.toast(kind === "picture" ? "Give the run a name and choose the labelled shapes and the picture." : "Give the run a name and choose what to predict.", "warning");
        return;
      }
      if (!Number.isFinite(b) || b < 1 || b > 20) {
        ui.toast("How hard to try is a whole number from 1 to 20.", "warning");
        return;
      }
      const doc = kind === "picture"
        ? { name: n, kind, source: source.value, picture: picture.value, budget: b }
        : { name: n, kind, source: source.value, task, target, features: columns.filter((c) => features.has(c.name)).map((c) => c.name), budget: b };
      try {
        const run = await Vuo.api.create("amd_runs", doc);
        try {
          await Vuo.api.action("amd_runs", run.id, "start", {});
        } catch (e) {
          ui.toast(e.message, "danger");
        }
        Vuo.go("/amd/" + run.id);
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    }));

    const given = typeof ctx.query?.source === "string" ? ctx.query.source : "";
    if (given) {
      const doc = sources.find((s) => s.id === given) || (await Vuo.api.getOne("sources", given, { signal: ctx.signal }).catch(() => null));
      if (doc) {
        if (!sources.some((s) => s.id === doc.id)) sources.push(doc);
        kind = doc.kind === "vector" ? "picture" : "table";
        fillSources();
        source.value = doc.id;
      }
    }
    drawKinds();
    drawBody();
    if (kind === "table" && source.value) suggest();
    const help = "Settings to try for each kind of model. More is slower" + (Vuo.billing ? " and costs more credits." : ".");
    return h("div", { class: "amd-new" },
      ui.pageHeader({ title: "New auto run", back: { href: "#/amd", label: "Auto models" } }),
      ui.card({}, ui.field({ label: "Name", id: nid, required: true }, name), kindBox, body,
        ui.field({ label: "How hard to try", id: bid, help }, budget), startRow));
  };
}
