// The auto models screen: figures, then the experiments, the datasets they can learn from and the saved models.
import { h, replace } from "../core/dom.js";
import { FILTERS, inFilter, filterCounts, runFigures, runStatus, bestScore, scoreText, datasetsOf, savedVersions, trialKind, trialSettings } from "./amd-logic.js";
import { docLink } from "./model-cards.js";
import { CSS } from "./models.js";
import { obj } from "./models-logic.js";


function experiments(Vuo, runs) {
  const ui = Vuo.ui;
  let filter = "all";
  const counts = filterCounts(runs);
  const chips = h("div");
  const body = h("div");
  function draw() {
    replace(chips, ui.filterChips(FILTERS.map(([value, label]) => ({ value, label, count: counts[value], pressed: filter === value, onClick: () => { filter = value; draw(); } }))));
    const shown = runs.filter((r) => inFilter(r, filter));
    if (!runs.length) {
      replace(body, ui.empty({ title: "No auto runs yet", text: "Pick a table or a labelled picture. The app tries several settings and shows which one works best.", icon: "sparkles",
        action: Vuo.can("amd_runs:write") ? { label: "New experiment", href: "#/amd/new" } : null }));
      return;
    }
    replace(body, ui.table({ columns: [
      { key: "name", label: "Name", render: (r) => String(r.name ?? "") },
      { key: "kind", label: "Data", render: (r) => (r.kind === "picture" ? "Picture" : "Table") },
      { key: "target", label: "Predicts", render: (r) => (r.kind === "picture" ? "The class of the ground" : r.target ? String(r.target) : null) },
      { key: "status", label: "Status", render: (r) => ui.badge(runStatus(r)) },
      { key: "best", label: "Best score", render: (r) => scoreText(r.task, bestScore(r)) },
      { key: "created_at", label: "Started", render: (r) => (r.created_at ? Vuo.fmt.ago(r.created_at) : null) },
    ], rows: shown, rowHref: (r) => "#/amd/" + encodeURIComponent(r.id), empty: { title: "Nothing here", text: "No experiment has this status.", icon: "filter" } }));
  }
  draw();
  return h("div", null, chips, body);
}

function datasets(Vuo, runs, sources) {
  const ui = Vuo.ui;
  const list = datasetsOf(sources);
  if (!list.length) return ui.empty({ title: "No datasets yet", icon: "database", action: { label: "Load data", href: "#/ingest" } });
  const canWrite = Vuo.can("amd_runs:write");
  const best = (s) => {
    const done = runs.filter((r) => r.source === s.id && runStatus(r) === "done" && bestScore(r) !== null);
    if (!done.length) return null;
    const top = done.reduce((a, b) => (bestScore(b) > bestScore(a) ? b : a));
    return scoreText(top.task, bestScore(top)) + " · " + String(top.task ?? "");
  };
  return ui.table({ columns: [
    { key: "name", label: "Name", render: (s) => h("a", { href: "#/sources/" + encodeURIComponent(s.id) }, String(s.name ?? "")) },
    { key: "kind", label: "Kind", render: (s) => s.kindLabel },
    { key: "feature_count", label: "Rows or shapes", align: "right", render: (s) => String(Number(s.feature_count) || 0) },
    { key: "runs", label: "Experiments", align: "right", render: (s) => String(runs.filter((r) => r.source === s.id).length) },
    { key: "best", label: "Best score", render: best },
    { key: "new", label: "", render: (s) => (canWrite ? ui.button({ label: "New experiment", small: true, href: "#/amd/new?source=" + encodeURIComponent(s.id) }) : null) },
  ], rows: list });
}

function versions(Vuo, runs) {
  const ui = Vuo.ui;
  const saved = savedVersions(runs);
  if (!saved.length) return ui.empty({ title: "No saved models yet", text: "A finished run saves its best model here.", icon: "cube" });
  const words = (r) => {
    const b = obj(r.best);
    const t = { architecture: b.architecture, params: b.params };
    return trialKind(t) + (b.params ? " · " + trialSettings(t) : "");
  };
  return h("div", null,
    saved.length > 1 ? ui.chart.line("Score of each saved model, oldest first", saved.map((r, i) => ({ label: String(i + 1), value: bestScore(r) ?? 0 }))) : null,
    ui.table({ columns: [
      { key: "model", label: "Saved model", render: (r) => docLink(Vuo, "models", r.model) },
      { key: "name", label: "From experiment", render: (r) => h("a", { href: "#/amd/" + encodeURIComponent(r.id) }, String(r.name ?? "")) },
      { key: "source", label: "Dataset", render: (r) => (typeof r.source === "string" ? docLink(Vuo, "sources", r.source) : null) },
      { key: "best", label: "Kind of model", render: words },
      { key: "score", label: "Score", render: (r) => scoreText(r.task, bestScore(r)) },
      { key: "finished_at", label: "Saved", render: (r) => (r.finished_at || r.created_at ? Vuo.fmt.date(r.finished_at || r.created_at) : null) },
    ], rows: saved }));
}

export function amdOverviewPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    // A source made without a kind or a status is a ready vector source, so the list is filtered here.
    const [runPage, srcPage] = await Promise.all([
      Vuo.api.list("amd_runs", { sort: "-created_at", limit: 200 }, { signal: ctx.signal }),
      Vuo.api.list("sources", { sort: "-updated_at", limit: 100 }, { signal: ctx.signal }).catch((e) => {
        if (e.name === "AbortError") throw e;
        return { items: [] };
      }),
    ]);
    const runs = runPage?.items || [];
    const sources = srcPage?.items || [];
    const f = runFigures(runs);
    const tab = ["runs", "datasets", "versions"].includes(ctx.query?.tab) ? ctx.query.tab : "runs";
    const tabs = ui.tabs({ active: tab, items: [
      { id: "runs", label: "Experiments", render: () => experiments(Vuo, runs) },
      { id: "datasets", label: "Datasets", render: () => datasets(Vuo, runs, sources) },
      { id: "versions", label: "Versions", render: () => versions(Vuo, runs) },
    ] });
    return h("div", null,
      ui.pageHeader({ title: "Auto models", subtitle: "Let the app try several kinds of model and settings, and keep the best.",
        actions: [Vuo.can("amd_runs:write") ? ui.button({ label: "New experiment", icon: "plus", variant: "primary", href: "#/amd/new" }) : null] }),
      ui.glance([{ label: "Experiments", value: f.experiments }, { label: "Running now", value: f.running }, { label: "Finished", value: f.finished }, { label: "Models saved", value: f.saved }]),
      tabs.el);
  };
}
