// One auto run: its state while it works, then the leaderboard, the best choice and what it learned from.
import { h, replace } from "../core/dom.js";
import { metricText } from "./lib.js";
import { isBusyRun, runStatus, trialKind, trialSettings, barName, scoreText, refresher } from "./amd-logic.js";
import { metricsView, docLink } from "./model-cards.js";
import { tiledPictures } from "./picture-models.js";
import { CSS } from "./models.js";
import { obj } from "./models-logic.js";

const POLL_MS = 2000;

function leaderboard(Vuo, run) {
  const ui = Vuo.ui;
  const trials = Array.isArray(run.trials) ? run.trials.filter((t) => t && typeof t === "object") : [];
  if (!trials.length) return ui.empty({ title: "No results yet", text: "The leaderboard fills in as the run tries each setting.", icon: "sparkles" });
  const regression = run.task === "regression";
  const other = (t) => {
    const m = obj(t.metrics);
    if (typeof m.macro_f1 === "number") return "Macro F1 " + m.macro_f1.toFixed(3);
    if (typeof m.rmse === "number") return "RMSE " + m.rmse.toFixed(3);
    return null;
  };
  return h("div", null,
    ui.chart.bar(regression ? "R² of each try" : "Accuracy of each try", trials.map((t, i) => ({ label: barName(t, i + 1), value: typeof t.score === "number" ? t.score : 0 }))),
    ui.table({ columns: [
      { key: "rank", label: "#", render: (t) => String(trials.indexOf(t) + 1) },
      { key: "architecture", label: "Kind of model", render: (t) => trialKind(t) },
      { key: "params", label: "Settings", render: (t) => trialSettings(t) },
      { key: "score", label: regression ? "R²" : "Accuracy", align: "right", render: (t) => (typeof t.score === "number" ? (regression ? t.score.toFixed(3) : metricText("accuracy", t.score)) : "-") },
      { key: "other", label: "Other score", align: "right", render: other },
      { key: "seconds", label: "Time", align: "right", render: (t) => (typeof t.seconds === "number" ? t.seconds.toFixed(2) + " s" : null) },
    ], rows: trials }),
    h("p", { class: "muted small" }, "Every try, best first. Scores come from data the model did not learn from."));
}

function bestChoice(Vuo, run) {
  const ui = Vuo.ui;
  const first = Array.isArray(run.trials) ? run.trials[0] : null;
  if (!first || typeof first !== "object") return h("p", { class: "muted" }, "No winner yet");
  const metrics = obj(first.metrics);
  const importances = obj(metrics.importances);
  const bars = Object.entries(importances).filter(([, v]) => typeof v === "number").map(([label, value]) => ({ label, value }));
  const { importances: _drop, ...rest } = metrics;
  return h("div", null,
    h("p", { class: "amd-best" }, h("strong", null, trialKind(first)), " · ", trialSettings(first)),
    metricsView(rest, { ui }),
    bars.length ? h("section", null, h("h3", null, "Which inputs mattered"), ui.chart.bar("Share of the decision, by band", bars)) : null);
}

function about(Vuo, run, pictureNames) {
  const ui = Vuo.ui;
  const saved = typeof run.model === "string" && run.model ? ui.button({ label: "Open the model", small: true, href: "#/models/" + encodeURIComponent(run.model) }) : "not saved yet";
  const src = typeof run.source === "string" && run.source ? docLink(Vuo, "sources", run.source) : null;
  if (run.kind === "picture") {
    const holdout = typeof run.holdout === "number" ? run.holdout : 0.25;
    return ui.kv([["Labelled shapes", src], ["Picture", pictureNames.get(run.picture) || (run.picture ? String(run.picture) : null)],
      ["Tries per kind", String(run.budget ?? 6)], ["Held back for scoring", Math.round(holdout * 100) + "%"], ["Saved model", saved]]);
  }
  const feats = Array.isArray(run.features) && run.features.length ? run.features.join(", ") : "every number column";
  return ui.kv([["Source", src], ["Predicts", run.target ? String(run.target) : null], ["Task", run.task ? String(run.task) : null], ["Learns from", feats],
    ["Tries per kind", String(run.budget ?? 6)], ["Saved model", saved]]);
}

export function amdRunPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    let run = await Vuo.api.getOne("amd_runs", ctx.params.id, { signal: ctx.signal });
    ctx.setTitle(run.name);
    const pictureNames = new Map();
    if (run.kind === "picture") {
      for (const p of await tiledPictures(Vuo, ctx.signal).catch(() => [])) pictureNames.set(p.file, p.name);
    }
    const canRun = Vuo.can("amd_runs:write") && Vuo.can("amd:write");
    const el = h("div", { class: "amd-run" });
    const working = h("div", { role: "status" });
    let job = null;
    let timer = null;
    let off = null;
    let left = false;
    let finished = !isBusyRun(run);
    let asked = false;

    const act = (label, name, opts = {}) => ui.button({ label, variant: opts.primary ? "primary" : "secondary", icon: opts.icon, onClick: async () => {
      try {
        await Vuo.api.action("amd_runs", run.id, name, {});
        if (opts.done) ui.toast(opts.done, "success");
        await reread();
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    } });

    function drawWorking() {
      const message = job?.message || run.message || "Waiting to start";
      replace(working, ui.card({ title: "Working" }, ui.progress(Number(job?.progress) || 0), h("p", { class: "muted" }, String(message))));
    }

    function draw() {
      const status = runStatus(run);
      const actions = [];
      if (canRun) {
        if (isBusyRun(run)) actions.push(act("Cancel", "cancel", { icon: "x" }));
        if (status === "done" && !run.model && Vuo.can("models:write")) actions.push(act("Save model", "save_model", { primary: true, done: "Model saved" }));
        if (status === "done") actions.push(act("Run again", "start", { icon: "refresh" }));
        if (["failed", "cancelled", "draft"].includes(status)) actions.push(act("Start", "start", { primary: true, icon: "play" }));
      }
      const busy = isBusyRun(run);
      if (busy) drawWorking();
      replace(el,
        ui.pageHeader({ title: String(run.name ?? ""), subtitle: run.message ? String(run.message) : null, back: { href: "#/amd", label: "Auto models" }, badges: [ui.badge(status)], actions }),
        busy ? working : null,
        h("div", { class: "amd-grid" },
          ui.card({ title: "Results" }, leaderboard(Vuo, run)),
          h("div", null, ui.card({ title: "The best choice" }, bestChoice(Vuo, run)), ui.card({ title: "About" }, about(Vuo, run, pictureNames)))));
    }

    // The run and its job, one pair of reads at a time; when the run is no longer busy the page is drawn again.
    async function readOnce() {
      if (left || (finished && !asked)) return;
      asked = false;
      const wasBusy = isBusyRun(run);
      if (typeof run.job === "string" && run.job) job = await Vuo.api.getOne("jobs", run.job, { signal: ctx.signal }).catch(() => job);
      if (left) return;
      run = await Vuo.api.getOne("amd_runs", run.id, { signal: ctx.signal });
      if (left) return;
      if (isBusyRun(run)) {
        if (!wasBusy) draw();
        else drawWorking();
        follow();
      } else {
        finished = true;
        stopFollowing();
        draw();
      }
    }
    const reads = refresher(readOnce);
    const tick = () => reads.kick();
    // An action changes the run's state: read it again even when it had finished.
    const reread = () => {
      asked = true;
      finished = false;
      return reads.kick();
    };

    function follow() {
      if (left) return;
      if (!timer) timer = setInterval(tick, POLL_MS);
      if (!off) {
        off = Vuo.on("job.*", (data) => {
          const id = data && typeof data === "object" ? data.id : undefined;
          if (id === undefined || id === null || id === run.job) tick();
        });
      }
    }
    function stopFollowing() {
      clearInterval(timer);
      timer = null;
      if (off) off();
      off = null;
    }
    ctx.onCleanup(() => {
      left = true;
      reads.stop();
      stopFollowing();
    });
    draw();
    if (isBusyRun(run)) follow();
    return el;
  };
}
