// Test sets with their frozen versions and validation runs, and the "Try a model" page.
import { h, replace } from "../core/dom.js";
import { sandboxPanel, metricsView, jobCard, jobIdOf, docLink } from "./model-cards.js";
import { CSS } from "./models.js";
import { obj } from "./models-logic.js";

const TASKS = ["classification", "regression"];

export function resultText(metrics) {
  const m = obj(metrics);
  if (typeof m.accuracy === "number") return (m.accuracy * 100).toFixed(1) + "%";
  if (typeof m.r2 === "number") return "R² " + m.r2.toFixed(3);
  return "-";
}

// Reads each version's runs, at most four reads at a time, and merges them newest first.
export async function runsOfVersions(Vuo, versionIds, signal) {
  const queue = [...versionIds];
  const out = [];
  const worker = async () => {
    while (queue.length) {
      const version = queue.shift();
      const page = await Vuo.api.list("validation_runs", { version, sort: "-created_at", limit: 100 }, { signal });
      out.push(...(page?.items || []));
    }
  };
  await Promise.all(Array.from({ length: Math.min(4, queue.length) }, worker));
  return out.sort((a, b) => String(b.created_at ?? "").localeCompare(String(a.created_at ?? "")));
}

function newSetDialog(Vuo) {
  const ui = Vuo.ui;
  let dlg = null;
  const fields = [
    { name: "name", kind: "text", label: "Name", required: true },
    { name: "description", kind: "long", label: "Description" },
    { name: "task", kind: "enum", label: "Task", values: TASKS, required: true, default: "classification" },
    { name: "label_field", kind: "text", label: "Label field", help: "The column that holds the true answer." },
  ];
  const f = ui.form(fields, { task: "classification" }, { submitLabel: "Create", onCancel: () => dlg.close(), onSubmit: async (v) => {
    const doc = { name: v.name, task: v.task || "classification" };
    if (v.description) doc.description = v.description;
    if (v.label_field) doc.label_field = v.label_field;
    const made = await Vuo.api.create("validation_sets", doc);
    dlg.close();
    Vuo.go("/validation/" + made.id);
  } });
  dlg = ui.modal({ title: "New test set", content: f.el });
}

export function validationPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    const page = await Vuo.api.list("validation_sets", { sort: "-updated_at", limit: 60 }, { signal: ctx.signal });
    const sets = page?.items || [];
    const canWrite = Vuo.can("validation_sets:write");
    const body = sets.length
      ? h("div", { class: "set-cards" }, sets.map((s) => h("a", { class: "card set-card", href: "#/validation/" + encodeURIComponent(s.id) },
        h("h2", { class: "card-title" }, String(s.name ?? "")),
        h("p", { class: "set-task" }, String(s.task ?? "")),
        h("p", { class: "muted" }, s.description ? String(s.description) : "No description."),
        s.label_field ? h("p", { class: "small" }, "True answer in \"" + s.label_field + "\"") : null)))
      : ui.empty({ title: "No test sets yet", text: "A test set is a source whose answers you trust. Create one to measure your models.", icon: "shield" });
    return h("div", null,
      ui.pageHeader({ title: "Validation", subtitle: "Check models against answers you trust.", actions: [
        canWrite ? ui.button({ label: "New test set", icon: "plus", variant: "primary", onClick: () => newSetDialog(Vuo) }) : null] }),
      body);
  };
}

function runDialog(Vuo, run) {
  const ui = Vuo.ui;
  const failed = run.status === "failed";
  const content = failed ? h("p", { class: "field-error" }, run.message ? String(run.message) : "The run failed.") : metricsView(run.metrics, { ui });
  const dlg = ui.modal({ title: "Validation result", content, wide: true, actions: [ui.button({ label: "Close", onClick: () => dlg.close() })] });
}

export function validationSetPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    const set = await Vuo.api.getOne("validation_sets", ctx.params.id, { signal: ctx.signal });
    ctx.setTitle(set.name);
    const versions = (await Vuo.api.list("validation_versions", { set: set.id, sort: "-version", limit: 50 }, { signal: ctx.signal }))?.items || [];
    const runs = versions.length ? await runsOfVersions(Vuo, versions.map((v) => v.id), ctx.signal) : [];
    const versionOf = new Map(versions.map((v) => [v.id, v]));
    const canModels = Vuo.can("models:write");

    const newVersion = Vuo.can("validation_versions:write") ? ui.button({ label: "New version", icon: "plus", onClick: async () => {
      const sources = (await Vuo.api.list("sources", { sort: "name", limit: 200 }))?.items || [];
      const sid = ui.nextId("src");
      const pick = h("select", { id: sid }, h("option", { value: "" }, "Choose a source"), sources.map((s) => h("option", { value: s.id }, String(s.name ?? s.id))));
      const nid = ui.nextId("notes");
      const notes = h("textarea", { id: nid, rows: 3 });
      const go = ui.button({ label: "Create version", variant: "primary" });
      const dlg = ui.modal({ title: "New version", content: [h("p", null, "We keep a frozen copy, so later changes to the source cannot change old results."),
        ui.field({ label: "Source", id: sid }, pick), ui.field({ label: "Notes", id: nid }, notes)], actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), go] });
      go.addEventListener("click", ui.busy(go, async () => {
        if (!pick.value) {
          ui.toast("Choose a source.", "warning");
          return;
        }
        try {
          const doc = { set: set.id, source: pick.value };
          if (notes.value.trim()) doc.notes = notes.value.trim();
          await Vuo.api.create("validation_versions", doc);
          dlg.close();
          Vuo.reload();
        } catch (e) {
          ui.toast(e.message, "danger");
        }
      }));
    } }) : null;

    const versionTable = ui.table({ columns: [
      { key: "version", label: "Version", render: (v) => "Version " + v.version },
      { key: "feature_count", label: "Items", align: "right", render: (v) => String(v.feature_count ?? "") },
      { key: "snapshot", label: "Frozen copy", render: (v) => (typeof v.snapshot === "string" && v.snapshot ? docLink(Vuo, "sources", v.snapshot) : null) },
      { key: "notes", label: "Notes", render: (v) => (v.notes ? String(v.notes) : null) },
      { key: "created_at", label: "Made", render: (v) => (v.created_at ? Vuo.fmt.date(v.created_at) : null) },
    ], rows: versions, empty: { title: "No versions yet", text: "Freeze a source as the first version of this test set.", icon: "layers" } });

    let check = null;
    if (versions.length && canModels) {
      const models = (await Vuo.api.list("models", { sort: "name", limit: 200 }, { signal: ctx.signal }))?.items || [];
      const mid = ui.nextId("model");
      const modelSel = h("select", { id: mid }, h("option", { value: "" }, "Choose a model"), models.map((m) => h("option", { value: m.id }, String(m.name ?? m.id))));
      const vid = ui.nextId("ver");
      const verSel = h("select", { id: vid }, versions.map((v) => h("option", { value: v.id }, "Version " + v.version)));
      verSel.value = versions[0].id;
      const job = jobCard(Vuo, ctx, { onDone: (_, ok) => ok && setTimeout(() => Vuo.reload(), 400) });
      const go = ui.button({ label: "Run validation", variant: "primary" });
      go.addEventListener("click", ui.busy(go, async () => {
        if (!modelSel.value || !verSel.value) {
          ui.toast("Choose a model and a version.", "warning");
          return;
        }
        try {
          const answer = await Vuo.api.action("models", modelSel.value, "validate", { version: verSel.value });
          const id = jobIdOf(answer);
          if (id) job.follow("Validating", id);
        } catch (e) {
          ui.toast(e.message, "danger");
        }
      }));
      check = ui.card({ title: "Check a model" }, h("div", { class: "form-grid" }, ui.field({ label: "Model", id: mid }, modelSel), ui.field({ label: "Version", id: vid }, verSel)),
        h("div", { class: "form-actions" }, go), job.el);
    }

    const runTable = ui.table({ columns: [
      { key: "model", label: "Model", render: (r) => (typeof r.model === "string" ? docLink(Vuo, "models", r.model) : null) },
      { key: "version", label: "Version", render: (r) => (versionOf.get(r.version) ? "Version " + versionOf.get(r.version).version : null) },
      { key: "status", label: "Status", render: (r) => ui.badge(String(r.status ?? "")) },
      { key: "metrics", label: "Result", render: (r) => resultText(r.metrics) },
      { key: "created_at", label: "Run", render: (r) => (r.created_at ? Vuo.fmt.ago(r.created_at) : null) },
    ], rows: runs, onRow: (r) => runDialog(Vuo, r), empty: { title: "No runs yet", text: "Check a model against a version to see how it does.", icon: "flask" } });

    return h("div", null,
      ui.pageHeader({ title: String(set.name ?? ""), subtitle: set.description ? String(set.description) : null, back: { href: "#/validation", label: "Validation" }, actions: [newVersion] }),
      ui.glance([{ label: "Task", value: String(set.task ?? "") }, { label: "True answer in", value: set.label_field ? String(set.label_field) : "—" }, { label: "Versions", value: versions.length }, { label: "Runs", value: runs.length }]),
      ui.card({ title: "Versions" }, versionTable), check, ui.card({ title: "Runs" }, runTable));
  };
}

export function sandboxPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss(CSS).catch(() => null);
    const models = (await Vuo.api.list("models", { sort: "name", limit: 200 }, { signal: ctx.signal }))?.items || [];
    const given = typeof ctx.query?.model === "string" ? ctx.query.model : "";
    const sid = ui.nextId("model");
    const pick = h("select", { id: sid }, h("option", { value: "" }, "Choose a model"), models.map((m) => h("option", { value: m.id }, String(m.name ?? m.id))));
    const box = h("div", { class: "sandbox-box" });
    async function draw() {
      if (!pick.value) {
        replace(box, h("p", { class: "muted" }, "Choose a model to try it."));
        return;
      }
      let model = models.find((m) => m.id === pick.value);
      if (!model) {
        try {
          model = await Vuo.api.getOne("models", pick.value, { signal: ctx.signal });
        } catch (e) {
          if (e.name !== "AbortError") replace(box, ui.errorPanel(e));
          return;
        }
      }
      if (model.status !== "ready") {
        replace(box, ui.empty({ title: "This model is not ready", text: "Train it first, then come back.", icon: "cube", action: { label: "Open the model", href: "#/models/" + encodeURIComponent(model.id) } }));
        return;
      }
      replace(box, sandboxPanel(model, { Vuo }));
    }
    if (given) {
      if (!models.some((m) => m.id === given)) pick.appendChild(h("option", { value: given }, given));
      pick.value = given;
    }
    pick.addEventListener("change", draw);
    draw();
    return h("div", null, ui.pageHeader({ title: "Try a model", subtitle: "A quick test with one made-up row." }), ui.card({}, ui.field({ label: "Model", id: sid }, pick), box));
  };
}
