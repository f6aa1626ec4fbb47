// The richer controls: tags, JSON, reference, file, permissions, Markdown and the geometry box.
import { h, replace, icon } from "./dom.js";
import { parseJson, parseTags, titleOf } from "./util.js";
import { bytes } from "./fmt.js";
import { nextId, button, chip } from "./ui.js";
import { markdown } from "./markdown.js";
import { shared } from "./shared.js";

export function tagsInput({ value, onChange, id, readonly, placeholder = "Type and press Enter" } = {}) {
  let tags = Array.isArray(value) ? value.map(String) : [];
  const list = h("span", { class: "tags-list" });
  const box = h("input", { type: "text", id, class: "tags-entry", placeholder, readOnly: readonly });
  const el = h("div", { class: "tags-input" }, list, readonly ? null : box);
  const draw = () => replace(list, tags.map((t) => chip(t, readonly ? {} : { onRemove: () => { tags = tags.filter((x) => x !== t); draw(); onChange && onChange(); } })));
  const addTyped = () => {
    const add = parseTags(box.value).filter((t) => !tags.includes(t));
    box.value = "";
    if (!add.length) return;
    for (const t of add) if (!tags.includes(t)) tags.push(t);
    draw();
    onChange && onChange();
  };
  box.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === ",") {
      e.preventDefault();
      addTyped();
    } else if (e.key === "Backspace" && box.value === "" && tags.length) {
      tags = tags.slice(0, -1);
      draw();
      onChange && onChange();
    }
  });
  box.addEventListener("blur", addTyped);
  draw();
  return {
    el,
    get: () => [...tags],
    set: (v) => { tags = Array.isArray(v) ? v.map(String) : []; draw(); },
    focus: () => box.focus(),
    add(t) {
      if (!tags.includes(t)) {
        tags.push(t);
        draw();
        onChange && onChange();
      }
    },
  };
}

export function jsonInput({ value, onChange, id, readonly, rows = 6 } = {}) {
  const area = h("textarea", { id, rows, spellcheck: "false", class: "mono", readOnly: readonly });
  const line = h("p", { class: "json-state small" });
  const check = () => {
    const r = parseJson(area.value);
    if (area.value.trim() === "") line.textContent = "";
    else line.textContent = r.ok ? "Valid JSON" : r.error;
    line.classList.toggle("is-bad", !r.ok);
    return r;
  };
  area.addEventListener("input", () => {
    check();
    onChange && onChange();
  });
  const set = (v) => {
    area.value = v === null || v === undefined ? "" : JSON.stringify(v, null, 2);
    check();
  };
  set(value);
  return {
    el: h("div", { class: "json-input" }, area, line),
    get: () => {
      const r = parseJson(area.value);
      return r.ok ? r.value : null;
    },
    set,
    focus: () => area.focus(),
    check: () => {
      const r = check();
      return r.ok ? null : r.error;
    },
  };
}

// The JSON box stands in for the drawing map until the map replaces Vuo.ui.geoPicker.
export function geoPicker(container, { value, types, onChange } = {}) {
  const c = jsonInput({ value, onChange });
  const hint = types && types.length ? "A GeoJSON " + types.join(" or ") + ", longitude first." : "A GeoJSON shape, longitude first.";
  container.appendChild(c.el);
  container.appendChild(h("p", { class: "field-help muted" }, hint));
  return { get: c.get, set: c.set, check: c.check, destroy: () => replace(container) };
}

export function refPicker({ resource, value, onChange, id, placeholder, readonly } = {}) {
  const Vuo = shared.Vuo;
  const res = Vuo.resource(resource);
  let chosen = value ?? null;
  let chosenTitle = "";
  const listId = nextId("ref");
  const box = h("input", { type: "text", id, role: "combobox", "aria-expanded": "false", "aria-controls": listId, "aria-autocomplete": "list", autocomplete: "off", readOnly: readonly,
    placeholder: placeholder || "Search " + String(res?.title || resource || "").toLowerCase() + "…" });
  const list = h("ul", { id: listId, class: "ref-list", role: "listbox", hidden: true });
  const clear = button({ icon: "x", variant: "ghost", small: true, title: "Clear", onClick: () => { chosen = null; chosenTitle = ""; box.value = ""; onChange && onChange(null, null); } });
  const el = h("div", { class: "ref-picker" }, box, readonly ? null : clear, list);
  let options = [];
  let at = -1;
  let timer = null;
  let ask = 0;
  const closeList = () => {
    list.hidden = true;
    box.setAttribute("aria-expanded", "false");
  };
  const mark = () => options.forEach((o, i) => o.el.setAttribute("aria-selected", i === at ? "true" : "false"));
  const pick = (o) => {
    chosen = o.doc.id;
    chosenTitle = titleOf(res, o.doc);
    box.value = chosenTitle;
    closeList();
    onChange && onChange(chosen, o.doc);
  };
  async function search() {
    const n = ++ask;
    try {
      const answer = await Vuo.api.list(resource, { q: box.value.trim() || undefined, limit: 8 });
      if (n !== ask) return;
      const docs = answer?.items || [];
      options = docs.map((doc) => ({ doc, el: h("li", { role: "option", class: "ref-option", on: { mousedown: (e) => { e.preventDefault(); pick({ doc }); } } }, titleOf(res, doc)) }));
      at = -1;
      replace(list, options.length ? options.map((o) => o.el) : h("li", { class: "ref-none muted" }, "Nothing found"));
      list.hidden = false;
      box.setAttribute("aria-expanded", "true");
    } catch {
      closeList();
    }
  }
  if (!readonly) {
    box.addEventListener("focus", search);
    box.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(search, 200);
    });
    box.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (!options.length) return;
        at = (at + (e.key === "ArrowDown" ? 1 : options.length - 1)) % options.length;
        mark();
      } else if (e.key === "Enter") {
        if (!list.hidden && options.length) {
          e.preventDefault();
          pick(options[Math.max(0, at)]);
        }
      } else if (e.key === "Escape") {
        closeList();
      }
    });
    box.addEventListener("blur", () => setTimeout(() => {
      closeList();
      box.value = chosenTitle;
    }, 120));
  }
  const show = (v) => {
    chosen = v ?? null;
    chosenTitle = "";
    box.value = "";
    if (chosen) Vuo.ui.refTitle(resource, chosen).then((t) => { if (chosen === v) { chosenTitle = t; box.value = t; } });
  };
  show(value);
  return { el, get: () => chosen, set: show, focus: () => box.focus() };
}

export function fileInput({ value, onChange, accept, folder, id, readonly } = {}) {
  const Vuo = shared.Vuo;
  let current = value ?? null;
  const pickerEl = h("input", { type: "file", id, accept, class: "sr-only", disabled: readonly });
  const shown = h("div", { class: "file-shown" });
  const status = h("div", { class: "file-status" });
  const chooser = h("label", { class: "btn btn-secondary", for: id }, icon("upload", 18), h("span", null, "Choose a file"));
  const drop = h("div", { class: "file-drop" }, pickerEl, readonly ? null : chooser, readonly ? null : h("span", { class: "muted" }, "or drop a file here"));
  const el = h("div", { class: "file-input" }, drop, status, shown);
  async function showFile(fileId) {
    replace(shown);
    if (!fileId) return;
    let doc = null;
    try {
      doc = await Vuo.api.getOne("files", fileId);
    } catch {
      doc = null;
    }
    const name = doc?.name || String(fileId).slice(0, 8);
    const kids = [h("a", { href: "#/files/" + encodeURIComponent(fileId) }, name), doc?.size !== undefined ? h("span", { class: "muted" }, " " + bytes(doc.size)) : null];
    if (!readonly) kids.push(button({ label: "Remove", small: true, variant: "ghost", onClick: () => { current = null; replace(shown); onChange && onChange(); } }));
    if (doc && /^image\//.test(doc.mime || "")) {
      Vuo.api.link(fileId).then((href) => {
        if (typeof href === "string" && href.startsWith("/")) shown.prepend(h("img", { class: "file-thumb", src: href, alt: "" }));
      }).catch(() => {});
    }
    replace(shown, kids);
  }
  async function take(file) {
    if (!file || readonly) return;
    const bar = h("progress", { max: 1, value: 0 });
    replace(status, h("span", null, "Uploading " + file.name + "…"), bar);
    try {
      const doc = await Vuo.api.upload(file, { folder, onProgress: (f) => { bar.value = f; } });
      replace(status);
      current = doc.id;
      onChange && onChange();
      showFile(current);
    } catch (e) {
      replace(status, h("span", { class: "field-error" }, e.message || String(e)));
    }
  }
  pickerEl.addEventListener("change", () => take(pickerEl.files[0]));
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("is-over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("is-over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("is-over");
    take(e.dataTransfer?.files?.[0]);
  });
  showFile(current);
  return { el, get: () => current, set: (v) => { current = v ?? null; showFile(current); }, focus: () => pickerEl.focus() };
}

const VERBS = ["read", "write", "delete"];
const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);

export function permsInput({ value, onChange, id, readonly } = {}) {
  const Vuo = shared.Vuo;
  const tags = tagsInput({ value, onChange, id, readonly });
  if (readonly) return tags;
  const names = (Vuo?.state.meta?.resources || []).map((r) => r.name).sort();
  const sel = h("select", { class: "perm-add", "aria-label": "Add a permission" },
    h("option", { value: "" }, "Add a permission…"),
    h("option", { value: "*" }, "Everything (*)"),
    VERBS.map((v) => h("option", { value: "*:" + v }, cap(v) + " anything (*:" + v + ")")),
    names.map((n) => h("optgroup", { label: n }, h("option", { value: n + ":*" }, "All of " + n + " (" + n + ":*)"), VERBS.map((v) => h("option", { value: n + ":" + v }, n + ":" + v)))));
  const deny = h("input", { type: "checkbox" });
  sel.addEventListener("change", () => {
    if (!sel.value) return;
    tags.add((deny.checked ? "!" : "") + sel.value);
    sel.value = "";
  });
  const el = h("div", { class: "perms-input" }, tags.el, h("div", { class: "perms-tools" }, sel, h("label", { class: "check" }, deny, h("span", null, "Deny instead"))));
  return { ...tags, el };
}

export function markdownInput({ value, onChange, id, readonly } = {}) {
  const area = h("textarea", { id, rows: 10, readOnly: readonly });
  area.value = value ?? "";
  const preview = h("div", { class: "md-preview markdown", hidden: true });
  const write = button({ label: "Write", small: true, variant: "ghost" });
  const look = button({ label: "Preview", small: true, variant: "ghost" });
  const mode = (p) => {
    area.hidden = p;
    preview.hidden = !p;
    write.setAttribute("aria-pressed", p ? "false" : "true");
    look.setAttribute("aria-pressed", p ? "true" : "false");
    if (p) replace(preview, area.value.trim() ? markdown(area.value) : h("p", { class: "muted" }, "Nothing to preview yet."));
  };
  write.addEventListener("click", () => mode(false));
  look.addEventListener("click", () => mode(true));
  area.addEventListener("input", () => onChange && onChange());
  mode(false);
  return {
    el: h("div", { class: "md-input" }, h("div", { class: "md-toggle" }, write, look), area, preview,
      h("p", { class: "field-help muted" }, "You can use Markdown: # headings, **bold**, - lists and [links](https://example.com).")),
    get: () => (area.value === "" ? null : area.value),
    set: (v) => { area.value = v ?? ""; },
    focus: () => area.focus(),
  };
}
