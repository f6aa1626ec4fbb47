// One model: its header and glance, information, mapping, results and the work it can do.
import { h, replace } from "../core/dom.js";
import { BUSY, jobState, paramFields, cleanParams, numericColumns, downloadFile } from "./lib.js";
import { howWell, isPictureKind, isActive, obj } from "./models-logic.js";
import { metricsView, sandboxPanel, jobCard, jobIdOf } from "./model-cards.js";
import { infoCard } from "./model-info.js";
import { mappingCard } from "./model-mapping.js";
import { pictureRunCard, pixelTeachCard } from "./picture-models.js";


function sourceSelect(sources, value) {
  const sel = h("select", null, h("option", { value: "" }, "Choose a source"), sources.map((s) => h("option", { value: s.id }, String(s.name ?? s.id))));
  sel.value = value && sources.some((s) => s.id === value) ? value : "";
  return sel;
}

// "Train", "Train again" or "Settings": the data, its columns, the kind's settings and the split.
function trainingCard(Vuo, ctx, { model, arch, sources, onDone }) {
  const ui = Vuo.ui;
  const trainable = arch?.trainable !== false;
  const title = !trainable ? "Settings" : model.version ? "Train again" : "Train";
  const job = jobCard(Vuo, ctx, { onDone: (_, ok) => ok && onDone() });
  const schema = (Array.isArray(arch?.param_schema) ? arch.param_schema : []).filter((s) => s && s.name !== "label_map");
  const form = ui.form(paramFields(schema), obj(model.params), { hideActions: true });
  const chosen = new Set((Array.isArray(model.features) ? model.features : []).filter((f) => typeof f === "string"));
  let target = typeof model.target === "string" ? model.target : "";
  let columns = [];
  let numeric = [];
  const colsBox = h("div", { class: "train-columns" });
  const sid = ui.nextId("src");
  const pick = sourceSelect(sources, model.trained_on);
  pick.id = sid;
  const tid = ui.nextId("target");
  const targetSel = h("select", { id: tid });
  const needsTarget = arch?.needs_target !== false;

  function drawColumns() {
    if (!pick.value) {
      replace(colsBox);
      return;
    }
    const inputs = numeric.filter((c) => c !== target);
    if (!chosen.size || ![...chosen].some((c) => inputs.includes(c))) {
      chosen.clear();
      for (const c of inputs) chosen.add(c);
    }
    const boxes = inputs.map((c) => h("label", { class: "check" }, h("input", { type: "checkbox", value: c, checked: chosen.has(c), on: { change: (e) => {
      if (e.target.checked) chosen.add(c);
      else chosen.delete(c);
    } } }), h("span", null, c)));
    replace(targetSel, h("option", { value: "" }, "Choose a column"), columns.map((c) => h("option", { value: c }, c)));
    targetSel.value = columns.includes(target) ? target : "";
    replace(colsBox,
      h("fieldset", { class: "train-inputs" }, h("legend", null, "Input columns"), boxes.length ? boxes : h("p", { class: "muted" }, "This source has no number columns.")),
      needsTarget ? ui.field({ label: "What to predict", id: tid }, targetSel) : null);
  }
  targetSel.addEventListener("change", () => {
    target = targetSel.value;
    chosen.delete(target);
    drawColumns();
  });
  async function readColumns() {
    columns = [];
    numeric = [];
    if (!pick.value) return drawColumns();
    replace(colsBox, ui.skeleton(2));
    try {
      const stats = await Vuo.api.command("sources.stats", { source: pick.value }, { signal: ctx.signal });
      columns = (stats?.properties || []).map((p) => p.name).filter((n) => typeof n === "string");
      numeric = numericColumns(stats);
      drawColumns();
    } catch (e) {
      if (e.name !== "AbortError") replace(colsBox, ui.errorPanel(e));
    }
  }
  pick.addEventListener("change", () => {
    chosen.clear();
    readColumns();
  });

  const split = h("input", { type: "text", inputmode: "decimal", value: "0.2", id: ui.nextId("split") });
  const seed = h("input", { type: "text", inputmode: "numeric", value: "1", id: ui.nextId("seed") });
  const go = ui.button({ label: trainable ? title : "Save settings", variant: "primary" });
  go.addEventListener("click", ui.busy(go, async () => {
    if (!form.validate()) return;
    const params = cleanParams(form.getValues());
    if (!trainable) {
      try {
        await Vuo.api.update("models", model.id, { params: { ...obj(model.params), ...params } });
        ui.toast("Saved", "success");
        onDone();
      } catch (e) {
        ui.toast(e.message, "danger");
      }
      return;
    }
    if (!pick.value) {
      ui.toast("Choose the data to learn from.", "warning");
      return;
    }
    if (needsTarget && !target) {
      ui.toast("Choose what to predict.", "warning");
      return;
    }
    const share = Vuo.util.parseNumber(split.value, "float");
    if (!share.ok || share.value === null || share.value < 0 || share.value > 0.5) {
      ui.toast("The share kept for testing is a number from 0 to 0.5.", "warning");
      return;
    }
    const s = Vuo.util.parseNumber(seed.value, "int");
    if (!s.ok) {
      ui.toast(s.error, "warning");
      return;
    }
    const body = { source: pick.value, params, validation_split: share.value, seed: s.value ?? 1,
      features: numeric.filter((c) => chosen.has(c) && c !== target) };
    if (needsTarget) body.target = target;
    try {
      const answer = await Vuo.api.action("models", model.id, "train", body);
      const id = jobIdOf(answer);
      if (id) job.follow("Training", id);
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));
  if (pick.value) readColumns();
  return ui.card({ title },
    trainable ? [ui.field({ label: "Data to learn from", id: sid }, pick), colsBox] : null,
    form.el,
    trainable ? h("div", { class: "form-grid" }, ui.field({ label: "Share kept for testing", id: split.id, help: "0 to 0.5" }, split), ui.field({ label: "Random seed", id: seed.id }, seed)) : null,
    h("div", { class: "form-actions" }, go), job.el);
}

function useOnSourceCard(Vuo, ctx, { model, sources }) {
  const ui = Vuo.ui;
  const job = jobCard(Vuo, ctx);
  const sid = ui.nextId("src");
  const pick = sourceSelect(sources, "");
  pick.id = sid;
  const nid = ui.nextId("out");
  const name = h("input", { type: "text", id: nid });
  const run = ui.button({ label: "Run on this source", variant: "primary" });
  run.addEventListener("click", ui.busy(run, async () => {
    if (!pick.value) {
      ui.toast("Choose a source.", "warning");
      return;
    }
    try {
      const answer = await Vuo.api.action("models", model.id, "infer", cleanParams({ source: pick.value, output_name: name.value.trim() || null }));
      const id = jobIdOf(answer);
      if (id) job.follow("Running on your data", id);
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));
  return ui.card({ title: "Use it on a source", subtitle: "Makes a new source with the predictions added to every item." },
    ui.field({ label: "Source", id: sid }, pick), ui.field({ label: "Result name", id: nid, help: "Optional." }, name), h("div", { class: "form-actions" }, run), job.el);
}

function workCards(Vuo, ctx, parts) {
  const { model, arch } = parts;
  const ui = Vuo.ui;
  if (!Vuo.can("models:write")) return null;
  if (!isActive(model)) {
    return ui.card({ title: "This model is switched off" },
      h("p", null, "An inactive model cannot be taught or run. Use the Active switch in Model information to switch it on."));
  }
  const ready = model.status === "ready";
  const kind = arch?.name;
  if (kind === "pixel_classifier") return [arch ? pixelTeachCard(Vuo, ctx, parts) : null, ready ? pictureRunCard(Vuo, ctx, parts) : null];
  if (kind === "image_onnx") return pictureRunCard(Vuo, ctx, parts);
  return [trainingCard(Vuo, ctx, parts),
    ready ? ui.card({ title: "Try it", subtitle: "A quick test with one made-up row." }, sandboxPanel(model, { Vuo })) : null,
    ready ? useOnSourceCard(Vuo, ctx, parts) : null];
}

function switchedOffNote(Vuo, model) {
  if (isActive(model) || Vuo.can("models:write")) return null;
  return Vuo.ui.card({ title: "This model is switched off" },
    h("p", null, "An inactive model cannot be taught or run. Ask someone who can change models to switch it on."));
}

// A training started elsewhere: the newest queued or running job whose payload names this model.
async function runningTraining(Vuo, model, signal) {
  try {
    const page = await Vuo.api.list("jobs", { sort: "-created_at", limit: 10 }, { signal });
    return (page?.items || []).find((j) => BUSY.includes(jobState(j)) && obj(j.payload).model === model.id) || null;
  } catch {
    return null;
  }
}

export async function modelDetail(Vuo, ctx, { id, archs, onChanged }) {
  const ui = Vuo.ui;
  const el = h("div", { class: "model-detail" });
  let model;
  try {
    model = await Vuo.api.getOne("models", id, { signal: ctx.signal });
  } catch (e) {
    if (e.name === "AbortError") throw e;
    return h("div", { class: "model-detail" }, ui.empty({ title: "This model could not be opened", text: e.message, icon: "cube", action: { label: "Back to the models", href: "#/models" } }));
  }
  let arch = archs.find((a) => a.id === model.architecture) || null;
  if (!arch && model.architecture) arch = await Vuo.api.getOne("architectures", model.architecture, { signal: ctx.signal }).catch(() => null);
  const sources = await Vuo.api.list("sources", { sort: "name", limit: 200 }, { signal: ctx.signal }).then((p) => p?.items || [], () => []);
  ctx.setTitle(model.name);
  const reload = () => onChanged(model.id);
  const parts = { model, arch, sources, onDone: () => setTimeout(reload, 600), onChanged: reload, onSaved: reload };

  const well = howWell(model.metrics);
  const wellCell = well ? h("span", null, h("span", { class: "model-well" }, well.text), well.verdict ? [" ", ui.badge(well.verdict, well.verdict === "Good" ? "success" : well.verdict === "Usable" ? "info" : "warning")] : null) : "—";
  const more = ui.menu({ label: "More", items: [
    { label: "Export model", icon: "download", onClick: async () => {
      try {
        const answer = await Vuo.api.action("models", model.id, "export", {});
        if (answer?.file) await downloadFile(Vuo, answer.file);
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    } },
    Vuo.can("models:write") ? { label: "Duplicate", icon: "copy", onClick: async () => {
      try {
        const copy = await Vuo.api.action("models", model.id, "duplicate", {});
        const cid = copy?.id || copy?.model?.id || (typeof copy?.model === "string" ? copy.model : null);
        ui.toast("Copy created", "success");
        if (cid) Vuo.go("/models/" + cid);
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    } } : null,
  ] });
  const badges = [ui.badge(isActive(model) ? "Active" : "Inactive", isActive(model) ? "success" : "neutral"), model.status && model.status !== "ready" ? ui.badge(String(model.status)) : null].filter(Boolean);
  const training = h("div");
  if (model.status === "training") {
    runningTraining(Vuo, model, ctx.signal).then((j) => {
      if (!j) return;
      const card = jobCard(Vuo, ctx, { onDone: (_, ok) => ok && setTimeout(reload, 600) });
      replace(training, ui.card({ title: "Training" }, card.el));
      card.follow("Training", j.id);
    });
  }
  const picture = isPictureKind(arch?.name);
  replace(el,
    ui.pageHeader({ title: String(model.name ?? ""), subtitle: model.description ? String(model.description) : null, back: { href: "#/models", label: "Models" }, badges, actions: [more] }),
    ui.glance([{ label: "How well it works", value: wellCell }, { label: "Version", value: model.version ? String(model.version) : "Not trained" },
      { label: "Last changed", value: model.updated_at ? Vuo.fmt.ago(model.updated_at) : "—" }]),
    model.status === "failed" && obj(model.meta).error ? h("p", { class: "field-error model-error", role: "alert" }, String(model.meta.error)) : null,
    training,
    switchedOffNote(Vuo, model),
    workCards(Vuo, ctx, parts),
    infoCard(Vuo, ctx, parts),
    picture ? mappingCard(Vuo, ctx, parts) : null,
    ui.card({ title: "How well it works" }, metricsView(model.metrics, { ui })));
  return el;
}
