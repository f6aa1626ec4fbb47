// "Model information and configuration": the Active switch, the model's facts and, for picture kinds, the
// settings form.
import { h } from "../core/dom.js";
import { docLink } from "./model-cards.js";
import { jobType, gsdText, isPictureKind, settingsChange, isActive, obj } from "./models-logic.js";


function activeSwitch(Vuo, model, onChanged) {
  const ui = Vuo.ui;
  const canWrite = Vuo.can("models:write");
  const on = isActive(model);
  const box = h("input", { type: "checkbox", role: "switch", checked: on, disabled: !canWrite, "aria-label": "Active" });
  box.addEventListener("change", async () => {
    const next = box.checked;
    box.disabled = true;
    try {
      await Vuo.api.update("models", model.id, { state: next ? "active" : "inactive" });
      ui.toast(next ? "Model switched on" : "Model switched off", "success");
      onChanged();
    } catch (e) {
      box.checked = !next;
      box.disabled = false;
      ui.toast(e.message, "danger");
    }
  });
  return h("label", { class: "model-switch" }, box, h("span", { class: "model-switch-label" }, "Active"),
    h("span", { class: "muted" }, on ? "This model can be run." : "This model cannot be run until you switch it on."));
}

function facts(Vuo, model, arch) {
  const ui = Vuo.ui;
  const p = obj(model.params);
  const kind = arch?.name;
  const idCell = h("span", { class: "model-id" }, h("code", null, String(model.id)),
    ui.button({ icon: "copy", title: "Copy", small: true, variant: "ghost", onClick: () => ui.copy(model.id) }));
  const pairs = [["Model id", idCell], ["Version", model.version ? String(model.version) : "Not trained"], ["Kind", arch?.title || kind || ""], ["Job type", jobType(model, arch)]];
  const editable = Vuo.can("models:write");
  if (isPictureKind(kind) && !editable) {
    pairs.push(["Family", p.family ? String(p.family) : ""], ["Model type", p.model_type === "sar" ? "SAR" : "Optical"], ["Picture pixel size", gsdText(p.min_gsd_m, p.max_gsd_m)]);
    if (kind === "image_onnx") {
      pairs.push(["Tile size", p.input_size ? p.input_size + " pixels" : ""], ["Confidence threshold", p.score_threshold ?? ""], ["NMS threshold", p.iou_threshold ?? ""],
        ["Configuration", p.config_mode === "manual" ? "Manual" : "Automatic"]);
    }
  } else if (!isPictureKind(kind)) {
    const trained = model.trained_on ? docLink(Vuo, "sources", model.trained_on) : "";
    pairs.push(["Trained on", trained], ["Inputs", (Array.isArray(model.features) ? model.features : []).join(", ")], ["Predicts", model.target ? String(model.target) : ""]);
  }
  return ui.kv(pairs.map(([k, v]) => [k, v === "" ? null : v instanceof Node ? v : String(v)]));
}

function settingsForm(Vuo, model, arch, onSaved) {
  const ui = Vuo.ui;
  const p = obj(model.params);
  const fields = [
    { name: "family", kind: "text", label: "Family", help: "For example yolov8. Shown in the list." },
    { name: "model_type", kind: "enum", label: "Model type", values: ["optical", "sar"], required: true },
    { name: "min_gsd_m", kind: "float", label: "Smallest pixel size (m)" },
    { name: "max_gsd_m", kind: "float", label: "Largest pixel size (m)" },
    { name: "default_gsd_m", kind: "float", label: "Usual pixel size (m)" },
  ];
  if (arch?.name === "image_onnx") {
    fields.push({ name: "input_size", kind: "int", label: "Tile size (pixels)" }, { name: "score_threshold", kind: "float", label: "Confidence threshold" },
      { name: "iou_threshold", kind: "float", label: "NMS threshold" },
      { name: "config_mode", kind: "enum", label: "Configuration", values: ["automatic", "manual"], required: true,
        help: "Automatic: every run uses the settings saved here. Manual: a run may change the confidence and NMS thresholds." });
  }
  fields.push({ name: "description", kind: "long", label: "Description" });
  const values = { ...p, model_type: p.model_type || "optical", config_mode: p.config_mode || "automatic", description: model.description ?? null };
  const f = ui.form(fields, values, { editing: true, submitLabel: "Save changes", onSubmit: async (vals) => {
    const { description, ...edits } = vals;
    const params = settingsChange(p, edits);
    await Vuo.api.update("models", model.id, { description: typeof description === "string" ? description.trim() : null, params });
    ui.toast("Saved", "success");
    onSaved();
  } });
  return f.el;
}

export function infoCard(Vuo, ctx, { model, arch, onChanged }) {
  const ui = Vuo.ui;
  const canWrite = Vuo.can("models:write");
  const del = canWrite ? ui.button({ label: "Delete model", icon: "trash", variant: "danger", small: true, onClick: async () => {
    if (!(await ui.confirm({ title: "Delete", text: "\"" + model.name + "\"? This cannot be undone.", danger: true }))) return;
    try {
      await Vuo.api.remove("models", model.id);
      ui.toast("Model deleted", "success");
      Vuo.go("/models");
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  } }) : null;
  return ui.card({ title: "Model information and configuration", actions: del },
    activeSwitch(Vuo, model, onChanged), facts(Vuo, model, arch),
    isPictureKind(arch?.name) && canWrite ? h("div", { class: "model-settings" }, h("h3", null, "Settings"), settingsForm(Vuo, model, arch, onChanged)) : null);
}
