// Form controls for every field kind, labelled rows and whole forms built from field declarations.
import { h } from "./dom.js";
import { humanize, parseNumber, toLocalInput, fromLocalInput, sameValue, fieldFromMessage } from "./util.js";
import { nextId, button } from "./ui.js";
import { tagsInput, jsonInput, refPicker, fileInput, permsInput, markdownInput } from "./pickers.js";
import { shared } from "./shared.js";

const MASK = "********";

function textControl(el, parse) {
  return { el, get: () => parse(el.value), set: (v) => { el.value = v === null || v === undefined ? "" : String(v); }, focus: () => el.focus() };
}

export function input(field, value, { onChange, id, readonly, editing } = {}) {
  const ro = !!(readonly || field.readonly);
  const changed = () => onChange && onChange();
  const kind = field.kind || "text";
  let c;
  if (kind === "bool") {
    const box = h("input", { type: "checkbox", id, checked: !!value, disabled: ro, on: { change: changed } });
    const help = field.help && field.help.length < 40 ? field.help : "Yes";
    c = { el: h("label", { class: "check" }, box, h("span", null, help)), get: () => box.checked, set: (v) => { box.checked = !!v; }, focus: () => box.focus() };
  } else if (kind === "enum") {
    const values = field.values || [];
    const sel = h("select", { id, disabled: ro, on: { change: changed } },
      !field.required || value === null || value === undefined ? h("option", { value: "" }, "— none —") : null,
      values.map((v) => h("option", { value: String(v) }, humanize(v))));
    sel.value = value === null || value === undefined ? "" : String(value);
    c = { el: sel, get: () => (sel.value === "" ? null : values.find((v) => String(v) === sel.value) ?? sel.value), set: (v) => { sel.value = v ?? ""; }, focus: () => sel.focus() };
  } else if (kind === "long" && field.format === "markdown") {
    c = markdownInput({ value, onChange: changed, id, readonly: ro });
  } else if (kind === "long") {
    const area = h("textarea", { id, rows: 4, readOnly: ro, on: { input: changed } });
    c = textControl(area, (t) => (t === "" ? null : t));
    c.set(value);
  } else if (kind === "int" || kind === "float") {
    const box = h("input", { type: "text", id, inputmode: kind === "int" ? "numeric" : "decimal", readOnly: ro, on: { input: changed } });
    c = textControl(box, (t) => {
      const r = parseNumber(t, kind);
      return r.ok ? r.value : null;
    });
    c.check = () => {
      const r = parseNumber(box.value, kind);
      return r.ok ? null : r.error;
    };
    c.set(value);
  } else if (kind === "time") {
    const box = h("input", { type: "datetime-local", id, readOnly: ro, on: { input: changed } });
    c = { el: box, get: () => fromLocalInput(box.value), set: (v) => { box.value = toLocalInput(v); }, focus: () => box.focus() };
    c.set(value);
  } else if (kind === "secret") {
    const box = h("input", { type: "password", id, autocomplete: "new-password", readOnly: ro, placeholder: editing ? "Leave empty to keep it as it is" : null, on: { input: changed } });
    c = textControl(box, (t) => (t === "" ? null : t));
    c.set(value === MASK ? null : value);
    c.secret = true;
  } else if (kind === "json") {
    c = jsonInput({ value, onChange: changed, id, readonly: ro });
  } else if (kind === "tags") {
    c = field.name === "perms" ? permsInput({ value, onChange: changed, id, readonly: ro }) : tagsInput({ value, onChange: changed, id, readonly: ro });
  } else if (kind === "ref") {
    c = refPicker({ resource: field.target, value, onChange: changed, id, readonly: ro });
  } else if (kind === "file") {
    c = fileInput({ value, onChange: changed, folder: field.folder, id, readonly: ro });
  } else if (kind === "geo") {
    const box = h("div", { class: "geo-box" });
    const picker = shared.Vuo.ui.geoPicker(box, { value, types: field.values, onChange: changed });
    c = { el: box, get: picker.get, set: picker.set, check: picker.check, focus: () => box.querySelector("textarea,button,input")?.focus(), destroy: picker.destroy };
  } else {
    const type = kind === "email" ? "email" : kind === "url" ? "url" : "text";
    const box = h("input", { type, id, readOnly: ro, on: { input: changed } });
    c = textControl(box, (t) => (t.trim() === "" ? null : t.trim()));
    c.set(value);
  }
  return c;
}

export function field({ label, help, error, required, id }, control) {
  const err = h("p", { class: "field-error", role: "alert", hidden: !error }, error || "");
  const row = h("div", { class: "field" },
    label ? h("label", { class: "field-label", for: id }, label, required ? [h("span", { "aria-hidden": "true" }, " *"), h("span", { class: "sr-only" }, " (required)")] : null) : null,
    control.el || control,
    help ? h("p", { class: "field-help muted" }, help) : null, err);
  row.setError = (text) => {
    err.textContent = text || "";
    err.hidden = !text;
    const target = row.querySelector("input,select,textarea");
    if (target) {
      if (text) target.setAttribute("aria-invalid", "true");
      else target.removeAttribute("aria-invalid");
    }
  };
  return row;
}

const WIDE = new Set(["long", "json", "geo", "tags", "file"]);

function isEmpty(v) {
  return v === null || v === undefined || v === "" || (Array.isArray(v) && v.length === 0);
}

export function form(fields, values = {}, options = {}) {
  const { readonly, editing, skip = [], submitLabel = "Save", cancelLabel = "Cancel", onSubmit, onCancel, onDirty, hideActions } = options;
  const used = fields.filter((f) => !skip.includes(f.name));
  const controls = {};
  const rows = {};
  const banner = h("div", { class: "form-banner", role: "alert", hidden: true });
  const grid = h("div", { class: "form-grid" });
  let saved = {};
  const changed = () => onDirty && onDirty(isDirty());
  for (const f of used) {
    const id = nextId("f");
    const start = values[f.name] !== undefined ? values[f.name] : !editing && f.default !== undefined ? f.default : null;
    const c = input(f, start, { onChange: changed, id, readonly: readonly || f.readonly, editing });
    controls[f.name] = c;
    const row = field({ label: f.label || humanize(f.name), help: f.help, required: f.required && !readonly, id }, c);
    if (WIDE.has(f.kind)) row.classList.add("field-wide");
    rows[f.name] = row;
    grid.appendChild(row);
  }
  function getValues() {
    const out = {};
    for (const f of used) {
      if (f.readonly || readonly) continue;
      const v = controls[f.name].get();
      if (f.kind === "secret" && isEmpty(v)) continue;
      out[f.name] = v;
    }
    return out;
  }
  function setErrors(map) {
    for (const [name, row] of Object.entries(rows)) row.setError(map?.[name] || null);
  }
  function validate() {
    const errors = {};
    for (const f of used) {
      if (f.readonly || readonly) continue;
      const c = controls[f.name];
      const e = c.check ? c.check() : null;
      if (e) {
        errors[f.name] = e;
        continue;
      }
      if (f.required && !(f.kind === "secret" && editing) && isEmpty(c.get())) errors[f.name] = (f.label || humanize(f.name)) + " is required.";
    }
    setErrors(errors);
    banner.hidden = true;
    const first = Object.keys(errors)[0];
    if (first) controls[first].focus();
    return !first;
  }
  function showError(err) {
    const msg = (err && err.message) || String(err);
    const name = fieldFromMessage(msg, used.map((f) => f.name));
    if (name && rows[name]) {
      rows[name].setError(msg);
      controls[name].focus();
    } else {
      banner.textContent = msg;
      banner.hidden = false;
    }
  }
  function isDirty() {
    return !sameValue(saved, getValues());
  }
  function setValues(v) {
    for (const [k, val] of Object.entries(v || {})) if (controls[k]) controls[k].set(val);
    saved = getValues();
    changed();
  }
  saved = getValues();
  const submit = onSubmit && !readonly && !hideActions ? button({ label: submitLabel, variant: "primary", type: "submit" }) : null;
  const actions = submit ? h("div", { class: "form-actions" }, onCancel ? button({ label: cancelLabel, onClick: onCancel }) : null, submit) : null;
  const el = h("form", { class: "form", novalidate: true }, banner, grid, actions);
  el.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!onSubmit || (submit && submit.disabled)) return;
    if (!validate()) return;
    const vals = getValues();
    if (submit) submit.disabled = true;
    try {
      await onSubmit(vals);
      saved = vals;
      changed();
    } catch (err) {
      if (!(err && err.name === "AbortError")) showError(err);
    } finally {
      if (submit) submit.disabled = false;
    }
  });
  return { el, getValues, validate, setErrors, showError, isDirty, controls, setValues };
}

