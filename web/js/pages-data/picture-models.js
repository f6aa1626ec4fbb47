// The work cards of picture models: running one on a stored picture, and teaching a pixel classifier.
import { h, replace } from "../core/dom.js";
import { paramFields, cleanParams } from "./lib.js";
import { jobCard, jobIdOf } from "./model-cards.js";
import { GSD_KEYS, obj } from "./models-logic.js";

const PIXEL_OWN = ["family", "model_type", ...GSD_KEYS, "label_map"];

// The catalogue's tiled pictures, newest first, named with their date.
export async function tiledPictures(Vuo, signal) {
  const cat = await Vuo.api.command("maps.layer_catalog", {}, { signal });
  return (Array.isArray(cat?.images) ? cat.images : []).filter((i) => i && i.tiled === true && typeof i.file === "string");
}

export function pictureName(Vuo, pic) {
  const name = String(pic?.name ?? pic?.file ?? "");
  return pic?.date ? name + " · " + Vuo.fmt.date(pic.date) : name;
}

function pictureSelect(Vuo, pictures) {
  return h("select", null, h("option", { value: "" }, "Choose a picture"), pictures.map((p) => h("option", { value: p.file }, pictureName(Vuo, p))));
}

const SUBTITLES = { detect: "A box on the map for everything it finds, with its class and score.", segment: "A map of the classes, as a picture and as shapes." };

export function pictureRunCard(Vuo, ctx, { model, arch }) {
  const ui = Vuo.ui;
  const p = obj(model.params);
  const subtitle = arch?.name === "pixel_classifier" ? "A map of the classes, with the area of each." : SUBTITLES[p.task] || (p.task === "classify" ? "The class of the picture, with a score." : SUBTITLES.detect);
  const body = h("div", null, ui.skeleton(2));
  const job = jobCard(Vuo, ctx);
  tiledPictures(Vuo, ctx.signal).then((pictures) => {
    if (!pictures.length) {
      replace(body, ui.empty({ title: "No GeoTIFF pictures yet", icon: "image" }));
      return;
    }
    const pick = pictureSelect(Vuo, pictures);
    const pid = ui.nextId("pic");
    pick.id = pid;
    const nid = ui.nextId("out");
    const name = h("input", { type: "text", id: nid });
    const manual = arch?.name === "image_onnx" && p.config_mode === "manual";
    const sid = ui.nextId("thr");
    const iid = ui.nextId("thr");
    const score = manual ? h("input", { type: "text", id: sid, inputmode: "decimal", placeholder: p.score_threshold !== undefined ? String(p.score_threshold) : "" }) : null;
    const iou = manual ? h("input", { type: "text", id: iid, inputmode: "decimal", placeholder: p.iou_threshold !== undefined ? String(p.iou_threshold) : "" }) : null;
    const run = ui.button({ label: "Run on this picture", variant: "primary" });
    run.addEventListener("click", ui.busy(run, async () => {
      if (!pick.value) {
        ui.toast("Choose a picture first.", "warning");
        return;
      }
      const args = { picture: pick.value, output_name: name.value.trim() || null };
      for (const [key, box] of [["score_threshold", score], ["iou_threshold", iou]]) {
        if (!box || box.value.trim() === "") continue;
        const r = Vuo.util.parseNumber(box.value, "float");
        if (!r.ok) {
          ui.toast(r.error, "warning");
          return;
        }
        args[key] = r.value;
      }
      try {
        const answer = await Vuo.api.action("models", model.id, "infer_picture", cleanParams(args));
        const id = jobIdOf(answer);
        if (id) job.follow("Reading the picture", id);
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    }));
    replace(body, ui.field({ label: "Picture", id: pid }, pick), ui.field({ label: "Result name", id: nid, help: "Optional." }, name),
      manual ? [ui.field({ label: "Confidence threshold", id: sid, help: "For this run only. Empty uses the saved one." }, score),
        ui.field({ label: "NMS threshold", id: iid, help: "For this run only. Empty uses the saved one." }, iou)] : null,
      h("div", { class: "form-actions" }, run));
  }, (e) => {
    if (e.name !== "AbortError") replace(body, ui.errorPanel(e));
  });
  return ui.card({ title: "Run on a picture", subtitle }, body, h("p", { class: "muted small" }, "Only GeoTIFF pictures can be used. Load one from Load data, or order a free Sentinel-2 scene in Imagery."), job.el);
}

export function pixelTeachCard(Vuo, ctx, { model, arch, sources, onDone }) {
  const ui = Vuo.ui;
  const job = jobCard(Vuo, ctx, { onDone: (_, ok) => ok && onDone() });
  const pid = ui.nextId("pic");
  const pick = h("select", { id: pid }, h("option", { value: "" }, "Choose a picture"));
  tiledPictures(Vuo, ctx.signal).then((pictures) => {
    for (const p of pictures) pick.appendChild(h("option", { value: p.file }, pictureName(Vuo, p)));
  }, () => {});
  const sid = ui.nextId("shapes");
  const shapes = h("select", { id: sid }, h("option", { value: "" }, "Choose a source"),
    sources.filter((s) => s.kind === "vector" || !s.kind).map((s) => h("option", { value: s.id }, String(s.name ?? s.id))));
  shapes.value = typeof model.trained_on === "string" && sources.some((s) => s.id === model.trained_on) ? model.trained_on : "";
  const schema = (Array.isArray(arch?.param_schema) ? arch.param_schema : []).filter((s) => s && !PIXEL_OWN.includes(s.name));
  const form = ui.form(paramFields(schema), obj(model.params), { hideActions: true });
  const teach = ui.button({ label: model.version ? "Teach it again" : "Teach it", variant: "primary" });
  teach.addEventListener("click", ui.busy(teach, async () => {
    if (!pick.value || !shapes.value) {
      ui.toast("Choose a picture and the labelled shapes first.", "warning");
      return;
    }
    if (!form.validate()) return;
    try {
      const params = { ...obj(model.params), ...cleanParams(form.getValues()) };
      const answer = await Vuo.api.action("models", model.id, "train", { source: shapes.value, picture: pick.value, params });
      const id = jobIdOf(answer);
      if (id) job.follow("Training", id);
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));
  return ui.card({ title: model.version ? "Teach it again" : "Teach it" },
    ui.field({ label: "Picture", id: pid }, pick),
    ui.field({ label: "Labelled shapes", id: sid, help: "A data source of points or areas. Each needs a property called class, such as water or city." }, shapes),
    form.el, h("div", { class: "form-actions" }, teach), job.el);
}
