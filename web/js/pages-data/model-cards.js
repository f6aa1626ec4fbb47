// What other pages reuse of the model screens: a model's metrics drawn as figures, charts and a confusion
// table, the try-it box, and the card that follows a job started from a page.
import { h, replace } from "../core/dom.js";
import { followJob, jobState, BUSY, metricText, metricLabel, splitMetrics } from "./lib.js";
import { tryValue, predictionPairs, confusionRows, labelScores, groupSizes } from "./models-logic.js";

function figure(label, value) {
  return h("div", { class: "model-figure" }, h("span", { class: "model-figure-value" }, value), h("span", { class: "model-figure-label" }, label));
}

function confusionTable(confusion) {
  const { names, rows } = confusionRows(confusion);
  if (!names.length) return null;
  const head = h("tr", null, h("th", { scope: "col" }, h("span", { class: "sr-only" }, "True answer")), names.map((n) => h("th", { scope: "col" }, n)));
  const body = rows.map((row, i) => h("tr", null, h("th", { scope: "row" }, names[i]),
    names.map((_, j) => h("td", { class: ["num", i === j && "is-diagonal"] }, String(row[j] ?? 0)))));
  return h("div", { class: "table-wrap" }, h("table", { class: "table confusion" }, h("thead", null, head), h("tbody", null, body)));
}

// A model's metrics: the plain figures, group sizes, the confusion table and the score of each label.
export function metricsView(metrics, options = {}) {
  const ui = options.ui;
  const { numbers, confusion, sizes } = splitMetrics(metrics);
  const figures = Object.entries(numbers).map(([k, v]) => figure(metricLabel(k), metricText(k, v)));
  const parts = [];
  if (figures.length) parts.push(h("div", { class: "model-figures" }, figures));
  const groups = groupSizes(sizes);
  if (groups.length && ui) parts.push(ui.chart.bar("Items in each group", groups));
  if (confusion) {
    const table = confusionTable(confusion);
    if (table) parts.push(h("section", { class: "model-confusion" }, h("h3", null, "What it got right and wrong"),
      h("p", { class: "muted" }, "Rows are the true answer, columns are what the model said."), table));
  }
  const scores = labelScores(metrics);
  if (scores.length && ui) parts.push(ui.chart.bar("Score for each label", scores));
  if (!parts.length) return h("p", { class: "muted" }, "No results yet.");
  return h("div", { class: "model-metrics" }, parts);
}

// The try-it box: one box per input column, or one JSON box for a model without named inputs.
export function sandboxPanel(model, options = {}) {
  const Vuo = options.Vuo;
  const ui = Vuo.ui;
  const features = (Array.isArray(model?.features) ? model.features : []).filter((f) => typeof f === "string" && f);
  const answer = h("div", { class: "sandbox-answer", role: "status" });
  const boxes = features.map((name) => {
    const id = ui.nextId("try");
    const box = h("input", { type: "text", id, "aria-label": name });
    return { name, box, row: ui.field({ label: name, id }, box) };
  });
  const jsonId = ui.nextId("try");
  const json = features.length ? null : h("textarea", { id: jsonId, rows: 4, placeholder: "{\"name\": 1}" });
  const show = (prediction) => {
    if (prediction && typeof prediction === "object" && typeof prediction.error === "string") {
      replace(answer, h("p", { class: "field-error" }, prediction.error));
      return;
    }
    replace(answer, ui.kv(predictionPairs(prediction).map(([k, v]) => [k, v])));
  };
  const run = ui.button({ label: "Try it", variant: "primary" });
  run.addEventListener("click", ui.busy(run, async () => {
    let row;
    if (json) {
      const r = Vuo.util.parseJson(json.value);
      if (!r.ok || !r.value || typeof r.value !== "object" || Array.isArray(r.value)) {
        replace(answer, h("p", { class: "field-error" }, r.ok ? "Write one row as a JSON object." : r.error));
        return;
      }
      row = r.value;
    } else {
      row = {};
      for (const b of boxes) row[b.name] = tryValue(b.box.value);
    }
    try {
      const out = await Vuo.api.command("models.sandbox", { model: model.id, inputs: [row] });
      const list = Array.isArray(out?.predictions) ? out.predictions : [];
      show(list[0]);
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));
  return h("div", { class: "sandbox" },
    boxes.length ? h("div", { class: "form-grid" }, boxes.map((b) => b.row)) : ui.field({ label: "One row", id: jsonId }, json),
    h("div", { class: "form-actions" }, run), answer);
}

// The state of a job started here: progress, a warning, the error or "Finished." with the result.
export function jobCard(Vuo, ctx, { onDone } = {}) {
  const ui = Vuo.ui;
  const el = h("div", { class: "job-card", role: "status" });
  let stop = null;
  ctx.onCleanup(() => stop && stop());
  function draw(title, job) {
    const state = jobState(job);
    const warning = job?.warning || job?.result?.warning;
    const kids = [h("p", { class: "job-card-title" }, title)];
    if (BUSY.includes(state)) {
      kids.push(ui.progress(Number(job?.progress) || 0));
      if (job?.message) kids.push(h("p", { class: "muted" }, String(job.message)));
    } else if (state === "succeeded") {
      kids.push(h("p", { class: "job-done" }, "Finished."));
      const src = job?.result?.source;
      if (typeof src === "string" && src) kids.push(ui.button({ label: "Open the result", small: true, href: "#/sources/" + encodeURIComponent(src) }));
    } else {
      kids.push(h("p", { class: "field-error" }, job?.error ? String(job.error) : "It did not finish."));
    }
    if (warning) kids.push(h("p", { class: "job-warning" }, String(warning)));
    replace(el, kids);
  }
  return {
    el,
    follow(title, jobId) {
      if (stop) stop();
      draw(title, { state: "queued" });
      stop = followJob(Vuo, jobId, (job) => {
        draw(title, job);
        const state = jobState(job);
        if (!BUSY.includes(state) && onDone) onDone(job, state === "succeeded");
      });
    },
  };
}

export function jobIdOf(answer) {
  if (!answer || typeof answer !== "object") return null;
  return typeof answer.id === "string" ? answer.id : typeof answer.job === "string" ? answer.job : typeof answer.job?.id === "string" ? answer.job.id : null;
}

// A link to a document named by its title once it is read (the id's start meanwhile).
export function docLink(Vuo, resource, id) {
  const a = h("a", { href: "#/" + resource + "/" + encodeURIComponent(id) }, String(id).slice(0, 8));
  Vuo.ui.refTitle(resource, id).then((t) => { a.textContent = String(t); });
  return a;
}
