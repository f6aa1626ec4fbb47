// Running declared actions and commands, and deleting documents, with the questions they need.
import { h } from "../core/dom.js";

const RISKY = /clear|delete|remove|reset|disable|cancel|revoke|purge|sign_out/;

function cleanArgs(values) {
  const out = {};
  for (const [k, v] of Object.entries(values || {})) {
    if (v === null || v === undefined || (Array.isArray(v) && !v.length)) continue;
    out[k] = v;
  }
  return out;
}

export function runDeclared(Vuo, spec, run, { confirmText, onDone } = {}) {
  const ui = Vuo.ui;
  const title = spec.title || Vuo.util.humanize(spec.name);
  const args = spec.args || [];
  if (!args.length) {
    return ui.confirm({ title: title + "?", text: confirmText || spec.help || "Do you want to go ahead?", danger: RISKY.test(spec.name), confirmLabel: title }).then(async (yes) => {
      if (!yes) return false;
      try {
        const result = await run({});
        ui.toast(title + ": done.", "success");
        if (onDone) onDone(result);
        return true;
      } catch (e) {
        ui.toast(e.message, "danger");
        return false;
      }
    });
  }
  return new Promise((resolve) => {
    let ran = false;
    let dlg = null;
    const f = ui.form(args, {}, {
      submitLabel: title,
      onCancel: () => dlg.close(),
      onSubmit: async (values) => {
        const result = await run(cleanArgs(values));
        ran = true;
        ui.toast(title + ": done.", "success");
        dlg.close(true);
        if (onDone) onDone(result);
      },
    });
    dlg = ui.modal({ title, content: [spec.help ? h("p", { class: "muted" }, spec.help) : null, f.el], onClose: () => resolve(ran) });
  });
}

export function runAction(Vuo, res, doc, action, onDone) {
  return runDeclared(Vuo, action, (args) => Vuo.api.action(res.name, doc.id, action.name, args), { onDone });
}

export async function deleteDoc(Vuo, res, doc, label) {
  const what = label || res?.singular || "this item";
  const yes = await Vuo.ui.confirm({ title: "Delete " + what + "?", text: "This cannot be undone.", danger: true });
  if (!yes) return false;
  try {
    await Vuo.api.remove(res.name, doc.id);
    Vuo.ui.forgetTitles();
    Vuo.ui.toast("Deleted.", "success");
    return true;
  } catch (e) {
    Vuo.ui.toast(e.message, "danger");
    return false;
  }
}

export { cleanArgs };
