// Teaching and its verdict: the model's training job or the detector job, followed each second, then plain words.
import { h } from "../core/dom.js";
import { followJob, jobState, BUSY } from "./lib.js";
import { areasVerdict, detectorVerdict } from "./teach-logic.js";

const FAILED = "Something went wrong. Please try again.";
const jobIdOf = (a) => (a && typeof a === "object" ? (typeof a.job === "string" ? a.job : a.job?.id || (a.kind !== undefined || a.state !== undefined ? a.id : "")) : "");
const jobError = (job) => String(job?.error || job?.message || "");

export function trainPanel(Vuo, ctx, { project, detector, pictureBox, background, onProject }) {
  const ui = Vuo.ui;
  const name = String(project.name ?? "");
  const status = h("p", { class: "teach-status", role: "status" });
  const verdict = h("div", { class: "teach-verdict" });
  const teach = ui.button({ label: project.model ? "Teach it again" : "Teach the model", variant: "primary", icon: "bolt", disabled: true });
  let ready = false;
  let stop = null;
  ctx.onCleanup(() => stop && stop());
  const setReady = (flag) => {
    ready = flag;
    teach.disabled = !ready || !!stop;
  };

  function follow(id, { busyText, failText, done }) {
    if (stop) stop();
    teach.disabled = true;
    status.textContent = "Getting ready";
    stop = followJob(Vuo, id, (job) => {
      const st = jobState(job);
      if (BUSY.includes(st)) {
        status.textContent = st === "queued" ? "Getting ready" : String(job.message || busyText);
        return;
      }
      stop = null;
      teach.disabled = !ready;
      if (st === "succeeded" || st === "done") {
        status.textContent = "";
        done(job);
      } else {
        status.textContent = jobError(job) || failText + st + ".";
      }
    });
  }

  async function readModel(id) {
    try {
      return await Vuo.api.getOne("models", id, { signal: ctx.signal });
    } catch {
      return null;
    }
  }

  async function newMap(body) {
    try {
      const ws = await Vuo.api.create("workspaces", body);
      location.hash = "#/maps/" + encodeURIComponent(ws.id);
    } catch (e) {
      ui.toast(e?.message || FAILED, "danger");
    }
  }
  const centre = () => (pictureBox ? [(pictureBox[0] + pictureBox[2]) / 2, (pictureBox[1] + pictureBox[3]) / 2] : [0, 20]);
  const pictureLayer = () => ({ id: "picture", name: "Picture", type: "raster", file: project.picture, visible: true, opacity: 1 });
  const viewOf = (zoom) => ({ center: centre(), zoom: pictureBox ? zoom : 2 });

  async function showAreas(modelId) {
    const model = await readModel(modelId);
    const v = areasVerdict(model?.metrics);
    const table = v.rows.length ? h("div", { class: "table-wrap" }, h("table", { class: "table" },
      h("thead", null, h("tr", null, h("th", { scope: "col" }, "Class"), h("th", { scope: "col", class: "num" }, "Found"), h("th", { scope: "col", class: "num" }, "Right when it says so"))),
      h("tbody", null, v.rows.map((r) => h("tr", null, h("td", null, r.name), h("td", { class: "num" }, r.recall === null ? "—" : Math.round(r.recall * 100) + "%"), h("td", { class: "num" }, r.precision === null ? "—" : Math.round(r.precision * 100) + "%")))))) : null;
    const modelName = String(model?.name ?? name);
    const tryIt = ui.button({ label: "Try it on a map", icon: "map" });
    tryIt.addEventListener("click", ui.busy(tryIt, () => newMap({ name: name + ": try it",
      description: "Open the Tools tab and use \"Try a model here\" to test " + modelName + " on this picture.",
      view: viewOf(11), basemap: background() || "none", layers: [pictureLayer()] })));
    // replaceChildren would write a null as the text "null".
    verdict.replaceChildren(...[h("h3", { class: "teach-headline" }, v.headline), v.miss ? h("p", null, v.miss) : null, v.note ? h("p", { class: "small muted" }, v.note) : null, table,
      h("div", { class: "form-actions" }, Vuo.hasResource("workspaces") ? tryIt : null, ui.button({ label: "Open the model", href: "#/models/" + encodeURIComponent(modelId) })),
      h("p", { class: "small muted" }, "To improve it: draw more shapes (especially where it is wrong) and teach it again.")].filter(Boolean));
  }

  async function showDetector(modelId) {
    const model = await readModel(modelId);
    const v = detectorVerdict(model?.metrics);
    if (!v) {
      verdict.replaceChildren(h("p", null, "No score was saved."));
      return;
    }
    const modelName = String(model?.name ?? name);
    const findBtn = ui.button({ label: "Find them on the picture", icon: "search" });
    const findStatus = h("p", { role: "status" });
    findBtn.addEventListener("click", ui.busy(findBtn, async () => {
      let answer;
      try {
        answer = await Vuo.api.action("models", modelId, "infer_picture", { picture: project.picture, output_name: modelName + ": found" });
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
        return;
      }
      const id = jobIdOf(answer);
      if (!id) return;
      findStatus.textContent = "Looking over the picture";
      await new Promise((resolve) => {
        const halt = followJob(Vuo, id, async (job) => {
          const st = jobState(job);
          if (BUSY.includes(st)) return;
          resolve();
          if (st !== "succeeded" && st !== "done") {
            findStatus.textContent = jobError(job) || "Finding ended: " + st + ".";
            return;
          }
          findStatus.textContent = "";
          const result = job.result || {};
          let n = Number(result.detections);
          if (!Number.isFinite(n) && result.source) {
            const s = await Vuo.api.getOne("sources", result.source).catch(() => null);
            n = Number(s?.feature_count) || 0;
          }
          const layers = [pictureLayer()];
          if (result.source) layers.push({ id: "found", name: modelName + ": found", type: "source", source: result.source, visible: true, opacity: 1, style: { color: "#e0662d", width: 2, fill_opacity: 0.25 } });
          await newMap({ name: modelName + ": " + (Number.isFinite(n) ? n : 0) + " found", view: viewOf(14), basemap: background() || "none", layers });
        });
        ctx.onCleanup(halt);
      });
    }));
    verdict.replaceChildren(...[...v.lines.map((l) => h("p", null, l)), h("h3", { class: "teach-headline" }, v.word), v.advice ? h("p", null, v.advice) : null,
      h("div", { class: "form-actions" }, findBtn, ui.button({ label: "Open the model", href: "#/models/" + encodeURIComponent(modelId) })), findStatus].filter(Boolean));
  }

  async function teachAreas() {
    let modelId = project.model;
    if (!modelId) {
      const archs = await Vuo.api.list("architectures", { limit: 50 }, { signal: ctx.signal });
      const arch = (archs?.items || []).find((a) => a.name === "pixel_classifier");
      if (!arch) {
        status.textContent = "This system cannot teach picture models yet.";
        return;
      }
      const model = await Vuo.api.create("models", { name, description: String(project.description ?? ""), architecture: arch.id });
      modelId = model.id;
      project = await Vuo.api.update("annotation_projects", project.id, { model: modelId });
      onProject(project);
      teach.querySelector(".btn-label").textContent = "Teach it again";
    }
    const answer = await Vuo.api.action("models", modelId, "train", { source: project.target_source, picture: project.picture });
    const id = jobIdOf(answer);
    if (!id) return showAreas(modelId);
    follow(id, { busyText: "Teaching", failText: "Teaching ended: ", done: () => showAreas(modelId) });
  }

  async function teachDetector() {
    const job = await Vuo.api.command("jobs.enqueue", { kind: "detector.train", title: "Teach " + name, payload: { project: project.id } });
    const id = jobIdOf(job) || job?.id;
    follow(id, { busyText: "Teaching", failText: "Teaching ended: ", done: async (j) => {
      const modelId = j?.result?.model || project.model;
      if (j?.result?.model && j.result.model !== project.model) {
        project = { ...project, model: j.result.model };
        onProject(project);
        teach.querySelector(".btn-label").textContent = "Teach it again";
      }
      if (modelId) await showDetector(modelId);
    } });
  }

  teach.addEventListener("click", async () => {
    if (!ready || stop) return;
    teach.disabled = true;
    try {
      if (detector) await teachDetector();
      else await teachAreas();
    } catch (e) {
      ui.toast(e?.message || FAILED, "danger");
    }
    if (!stop) teach.disabled = !ready;
  });

  if (project.model) {
    if (detector) showDetector(project.model);
    else showAreas(project.model);
  }
  const needs = h("p", { class: "small muted" }, detector ? "Needs a work area and at least 10 boxes. Every object inside a work area must be boxed." : "Needs a few shapes of every class, in different places.");
  return { el: h("div", { class: "teach-train" }, needs, h("div", { class: "form-actions" }, teach), status, verdict), setReady };
}
