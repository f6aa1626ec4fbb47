// The generic detail screen: read view, edit form, actions, record card and related documents.
import { h, replace } from "../core/dom.js";
import { humanize, titleOf, changedFields, formFields } from "../core/util.js";
import { fmt } from "../core/fmt.js";
import { hooks } from "./hooks.js";
import { runAction, deleteDoc } from "./run.js";

const NOT_RELATED = new Set(["api_tokens", "credit_ledger", "history", "uploads", "notifications", "features", "mfa_factors"]);
const FACT_NAME = /(count|size|total|bytes|credits|balance|price|score)$/;

function filled(v) {
  return !(v === null || v === undefined || v === "" || (Array.isArray(v) && !v.length));
}

export function detailScreen(Vuo, res) {
  return async (ctx) => {
    const ui = Vuo.ui;
    let doc = await Vuo.api.getOne(res.name, ctx.params.id, { signal: ctx.signal });
    const canWrite = Vuo.can(res.name + ":write");
    const editable = formFields(res);
    const canEdit = res.can_update !== false && canWrite && editable.length > 0;
    let editing = false;
    const root = h("div", { class: "detail-screen" });
    const statusField = (res.fields || []).find((f) => f.kind === "enum" && (f.name === "status" || f.name === "state"));

    function header() {
      const title = titleOf(res, doc);
      ctx.setTitle(title);
      const st = statusField && filled(doc[statusField.name]) ? [ui.badge(humanize(doc[statusField.name]), ui.tone(doc[statusField.name]))] : [];
      const actions = [];
      if (canEdit && !editing) actions.push(ui.button({ label: "Edit", icon: "edit", onClick: () => { editing = true; draw(); } }));
      if (canWrite) for (const a of res.actions || []) if (a.allowed !== false) actions.push(ui.button({ label: a.title || humanize(a.name), onClick: () => runAction(Vuo, res, doc, a, reload) }));
      if (!editing && hooks.detail[res.name]) actions.push(hooks.detail[res.name](Vuo, doc, reload));
      if (res.can_delete !== false && Vuo.can(res.name + ":delete")) actions.push(ui.button({ label: "Delete", icon: "trash", variant: "danger", onClick: async () => {
        if (await deleteDoc(Vuo, res, doc, title)) {
          ctx.setDirty(false);
          Vuo.go("/" + res.name);
        }
      } }));
      return ui.pageHeader({ title, subtitle: res.help, back: { href: Vuo.href("/" + res.name), label: res.title }, badges: st, actions });
    }

    function facts() {
      const fs = res.fields || [];
      const enums = fs.filter((f) => f.kind === "enum" && f.name !== "status" && f.name !== "state" && filled(doc[f.name])).slice(0, 2)
        .map((f) => ({ label: f.label || humanize(f.name), value: humanize(doc[f.name]) }));
      const nums = fs.filter((f) => (f.kind === "int" || f.kind === "float") && FACT_NAME.test(f.name) && filled(doc[f.name])).slice(0, 2)
        .map((f) => ({ label: f.label || humanize(f.name), value: f.name === "size" || f.name.endsWith("bytes") ? fmt.bytes(doc[f.name]) : Number(doc[f.name]) }));
      const cells = [...enums, ...nums];
      if (doc.updated_at) cells.push({ label: "Last changed", value: fmt.ago(doc.updated_at) });
      return cells.length >= 2 ? ui.glance(cells.slice(0, 4)) : null;
    }

    function readView() {
      const fs = (res.fields || []).filter((f) => f.kind !== "secret" || filled(doc[f.name]));
      const shown = fs.filter((f) => filled(doc[f.name]));
      const hidden = (res.fields || []).length - shown.length;
      const body = shown.length ? ui.kv(shown.map((f) => [f.label || humanize(f.name), ui.value(f, doc[f.name], doc, { full: true })])) : h("p", { class: "muted" }, "Nothing has been filled in yet.");
      const note = canEdit && hidden > 0 ? h("p", { class: "muted small" }, hidden + " empty " + (hidden === 1 ? "field is" : "fields are") + " hidden. Choose Edit to fill them in.") : null;
      return ui.card({ title: "Details" }, body, note);
    }

    function editView() {
      const f = ui.form(editable, doc, {
        editing: true,
        submitLabel: "Save changes",
        onDirty: (d) => ctx.setDirty(d),
        onCancel: () => { editing = false; ctx.setDirty(false); draw(); },
        onSubmit: async (values) => {
          const patch = changedFields(doc, values);
          for (const fd of editable) if (fd.kind === "secret" && !filled(patch[fd.name])) delete patch[fd.name];
          if (!Object.keys(patch).length) {
            ui.toast("Nothing was changed.", "info");
            return;
          }
          doc = await Vuo.api.update(res.name, doc.id, patch);
          ui.forgetTitles();
          ctx.setDirty(false);
          ui.toast("Saved.", "success");
          editing = false;
          draw();
        },
      });
      return ui.card({ title: "Edit " + (res.singular || "item") }, f.el);
    }

    function recordCard() {
      return ui.card({ title: "Record" }, ui.kv([
        ["Created", doc.created_at ? ui.value({ kind: "time" }, doc.created_at, doc, { full: true }) : null],
        ["Last changed", doc.updated_at ? ui.value({ kind: "time" }, doc.updated_at, doc, { full: true }) : null],
        ["Created by", doc.created_by ? ui.value({ kind: "ref", target: "users" }, doc.created_by) : null],
        ["Identifier", h("code", null, String(doc.id))],
      ]));
    }

    const relatedBox = h("div", { class: "related" });
    async function related() {
      const pairs = [];
      for (const r of Vuo.state.meta?.resources || []) {
        if (r.name === res.name || NOT_RELATED.has(r.name) || !Vuo.can(r.name + ":read")) continue;
        for (const f of r.fields || []) if (f.kind === "ref" && f.target === res.name) pairs.push([r, f]);
      }
      const cards = await Promise.all(pairs.slice(0, 6).map(async ([r, f]) => {
        try {
          const a = await Vuo.api.list(r.name, { [f.name]: doc.id, limit: 5 }, { signal: ctx.signal });
          const items = a?.items || [];
          if (!items.length) return null;
          const more = (Number(a.total) || items.length) - items.length;
          return ui.card({ title: r.title || humanize(r.name), subtitle: "Linked through \u201c" + humanize(f.name) + "\u201d" },
            h("ul", { class: "related-list" }, items.map((d) => h("li", null, h("a", { href: Vuo.href("/" + r.name + "/" + encodeURIComponent(d.id)) }, titleOf(r, d))))),
            more > 0 ? h("p", { class: "muted small" }, "and " + more + " more") : null);
        } catch {
          return null;
        }
      }));
      replace(relatedBox, cards.filter(Boolean));
    }

    function draw() {
      replace(root, header(), facts(), h("div", { class: "detail-grid" }, h("div", null, editing ? editView() : readView()), h("div", null, recordCard(), relatedBox)));
    }
    async function reload() {
      doc = await Vuo.api.getOne(res.name, doc.id, { signal: ctx.signal });
      if (!editing) draw();
    }
    ctx.onCleanup(Vuo.on(res.name + ".updated", (data) => {
      const id = data?.id ?? data?.doc?.id;
      if (id === doc.id && !editing) reload().catch(() => {});
    }));
    draw();
    related();
    return root;
  };
}
