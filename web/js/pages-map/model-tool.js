// "Try a model here": a ready picture model on the picture under the view, its result joined as a layer.
import { h, replace } from "../core/dom.js";
import { followJob, BUSY, jobState } from "../pages-data/lib.js";
import { viewAreaKm2, picturesFor, viewLine, scoreLine, canTry, resultClasses, foundLine, classLine } from "./model-tool-logic.js";

export function modelTool(Vuo, ed) {
  const ui = Vuo.ui;
  const el = h("div", { class: "tool model-tool" }, h("h3", null, "Try a model here"));
  const body = h("div");
  el.appendChild(body);
  let models = null;
  let stop = null;
  let timer = 0;
  const modelSel = h("select", { "aria-label": "Model" });
  const pictureSel = h("select", { "aria-label": "Picture" });
  const line = h("p", { class: "small", "aria-live": "polite" });
  const score = h("p", { class: "small muted" });
  const result = h("div", { class: "small", "aria-live": "polite" });
  const runBtn = ui.button({ label: "Run on this view", variant: "primary", small: true });
  async function load() {
    if (models) return;
    replace(body, ui.loading());
    if (!Vuo.hasResource("models")) {
      models = [];
      replace(body, line);
      line.textContent = viewLine({ models: 0 }).text;
      return;
    }
    try {
      const [m, a] = await Promise.all([Vuo.api.list("models", { limit: 100 }), Vuo.api.list("architectures", { limit: 50 }).catch(() => ({ items: [] }))]);
      models = (m?.items || []).filter((x) => canTry(x, a?.items || []));
    } catch (e) {
      replace(body, ui.errorPanel(e, { title: "The models could not be listed", retry: () => { models = null; load(); } }));
      return;
    }
    replace(modelSel, models.map((x) => h("option", { value: x.id }, String(x.name ?? x.id))));
    replace(body, modelSel, pictureSel, line, score, runBtn, result);
    check();
  }
  function view() {
    return ed.map.getView().bounds;
  }
  function check() {
    if (!models) return;
    const box = view();
    const pics = picturesFor(ed.catalog.images, box);
    const keep = pictureSel.value;
    replace(pictureSel, pics.map((p) => h("option", { value: p.file, selected: p.file === keep }, String(p.name ?? p.file) + (p.date ? " (" + String(p.date).slice(0, 10) + ")" : ""))));
    const v = viewLine({ models: models.length, area: viewAreaKm2(box), pictures: pics.length });
    line.textContent = v.text;
    runBtn.disabled = !v.ok;
    const model = models.find((x) => x.id === modelSel.value);
    score.textContent = model ? scoreLine(model) : "";
  }
  modelSel.addEventListener("change", check);
  const offMove = ed.map.on("move", () => {
    clearTimeout(timer);
    timer = setTimeout(check, 300);
  });
  runBtn.addEventListener("click", ui.busy(runBtn, async () => {
    const model = models.find((x) => x.id === modelSel.value);
    if (!model || !pictureSel.value) return;
    replace(result, "Starting…");
    try {
      const job = await Vuo.api.action("models", model.id, "infer_picture", { picture: pictureSel.value, bbox: view() });
      const jobId = job?.job_id || job?.id || job?.job?.id;
      await new Promise((resolve) => {
        stop = followJob(Vuo, jobId, (j) => {
          const state = jobState(j);
          if (BUSY.includes(state)) {
            result.textContent = "Working… " + Math.round((Number(j.progress) || 0) * 100) + "%";
            return;
          }
          resolve();
          if (state !== "succeeded") {
            result.textContent = j.error || "The run ended: " + state + ".";
            return;
          }
          finished(model, j.result || {});
        });
      });
    } catch (e) {
      result.textContent = e.message || "Something went wrong. Please try again.";
    }
  }));
  async function finished(model, res) {
    const src = String(res.source || "");
    const id = "try-" + src.slice(0, 12);
    let text;
    if (res.file) {
      let palette = {};
      try {
        palette = (await Vuo.api.getOne("sources", src))?.meta?.palette || {};
      } catch {
        palette = {};
      }
      ed.add({ id, name: model.name + ": result", type: "raster", file: res.file, opacity: 0.55, visible: true, classes: resultClasses(palette) });
      text = classLine(res.class_area_km2 || res.areas || {});
    } else {
      ed.add({ id, name: model.name + ": found", type: "source", source: src, visible: true, opacity: 1, style: { color: "#e0662d", width: 2, fill_opacity: 0.25 } });
      text = foundLine(Number(res.count ?? res.detections ?? 0));
    }
    ed.reloadCatalog();
    replace(result, h("p", null, text), h("p", null, "It is now a layer on this map. Save the map to keep it."));
  }
  return {
    el,
    open: load,
    stop() {
      offMove();
      clearTimeout(timer);
      if (stop) stop();
    },
  };
}
