// A job's drawer: what it is, what it says, its log and the two actions.
import { h } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { ACTIVE, FINISHED, kindTitle, logLine } from "./jobs-helpers.js";

export async function openJobDrawer(Vuo, id, { onClose, onChanged } = {}) {
  const ui = Vuo.ui;
  let job;
  try {
    job = await Vuo.api.getOne("jobs", id);
  } catch (e) {
    ui.toast(e.message, "danger");
    return null;
  }
  const s = job.summary || {};
  const logs = Array.isArray(job.logs) ? job.logs : [];
  const canWrite = Vuo.can("jobs:write");
  let dlg;
  const act = async (action) => {
    try {
      await Vuo.api.action("jobs", job.id, action, {});
      ui.toast(action === "rerun" ? "A new job was queued." : "Cancelling…", action === "rerun" ? "success" : "info");
      if (onChanged) onChanged();
      dlg.close();
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  };
  const actions = [];
  if (canWrite && FINISHED.has(job.status)) actions.push(ui.button({ label: "Run again", icon: "refresh", variant: "primary", onClick: () => act("rerun") }));
  if (canWrite && ACTIVE.has(job.status)) actions.push(ui.button({ label: "Cancel the job", icon: "stop", variant: "danger", onClick: () => act("cancel") }));
  const content = [
    ui.kv([
      ["Status", ui.badge(Vuo.util.humanize(job.status), ui.tone(job.status))],
      ["Progress", ACTIVE.has(job.status) || job.progress ? ui.progress(job.progress || 0) : null],
      ["What it says", job.message ? String(job.message) : null],
      ["Kind", kindTitle(job.kind, Vuo.state.meta?.job_kinds)],
      ["Model", s.model?.name ? s.model.name + (s.model.version !== undefined ? " - v" + s.model.version : "") : null],
      ["Picture", s.picture?.name || null],
      ["File", s.file?.name || null],
      ["Started by", s.by?.name || null],
      ["Started", job.started_at ? fmt.time(job.started_at) : null],
      ["Finished", job.finished_at ? fmt.time(job.finished_at) : null],
      ["Attempts", job.attempts !== undefined ? String(job.attempts) : null],
      ["Repeats", job.rerun_of ? h("a", { href: Vuo.href("/jobs/" + encodeURIComponent(job.rerun_of)) }, "an earlier job") : null],
    ]),
    job.error ? h("div", { class: "error-panel" }, h("div", null, h("h3", null, "It did not finish"), h("p", null, String(job.error)))) : null,
    job.result !== undefined && job.result !== null ? [h("h3", null, "Result"), h("pre", { class: "code" }, h("code", null, JSON.stringify(job.result, null, 2)))] : null,
    logs.length ? [h("h3", null, "Log"), h("pre", { class: "code" }, h("code", null, logs.map(logLine).join("\n")))] : null,
    job.payload !== undefined && job.payload !== null ? h("details", null, h("summary", null, "What was asked"), h("pre", { class: "code" }, h("code", null, JSON.stringify(job.payload, null, 2)))) : null,
  ];
  dlg = ui.drawer({ title: job.title || kindTitle(job.kind, Vuo.state.meta?.job_kinds), content, actions, onClose, wide: true });
  return dlg;
}
