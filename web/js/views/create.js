// The generic create screen: a form of the writable fields, started from the address's query.
import { h } from "../core/dom.js";
import { humanize, formFields, emptyValue } from "../core/util.js";

export function createScreen(Vuo, res) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const singular = res.singular || "item";
    const fields = formFields(res, { creating: true });
    const start = {};
    for (const f of fields) {
      const q = ctx.query[f.name];
      if (q === undefined) start[f.name] = emptyValue(f);
      else if (f.kind === "int" || f.kind === "float") start[f.name] = Number(q);
      else if (f.kind === "bool") start[f.name] = q === "true";
      else if (f.kind === "tags") start[f.name] = Vuo.util.parseTags(q);
      else start[f.name] = q;
    }
    const form = ui.form(fields, start, {
      submitLabel: "Create " + singular,
      onDirty: (d) => ctx.setDirty(d),
      onCancel: () => Vuo.go("/" + res.name),
      onSubmit: async (values) => {
        const body = {};
        for (const [k, v] of Object.entries(values)) if (!(v === null || v === undefined || (Array.isArray(v) && !v.length))) body[k] = v;
        const doc = await Vuo.api.create(res.name, body);
        ctx.setDirty(false);
        ui.toast(humanize(singular) + " created.", "success");
        Vuo.go("/" + res.name + "/" + encodeURIComponent(doc.id));
      },
    });
    return h("div", { class: "create-screen" },
      ui.pageHeader({ title: "New " + singular, subtitle: res.help, back: { href: Vuo.href("/" + res.name), label: res.title } }),
      ui.card({}, form.el));
  };
}
