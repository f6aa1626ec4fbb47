// The five jobs pages, the job drawer address and the "Start a job" dialog.
import { h, replace } from "../core/dom.js";
import { GROUPS, CHIPS, kindTitle } from "./jobs-helpers.js";
import { jobsTable } from "./jobs-table.js";
import { openJobDrawer } from "./jobs-detail.js";
import { cleanArgs } from "../views/run.js";

function startJob(Vuo, onDone) {
  const ui = Vuo.ui;
  const kinds = Vuo.state.meta?.job_kinds || [];
  const sel = h("select", { "aria-label": "Kind of job" }, kinds.map((k) => h("option", { value: k.name || k.kind }, kindTitle(k.name || k.kind, kinds))));
  const formBox = h("div");
  let f = null;
  let dlg = null;
  const draw = () => {
    const k = kinds.find((x) => (x.name || x.kind) === sel.value) || kinds[0];
    f = ui.form(k?.args || [], {}, {
      submitLabel: "Start",
      onCancel: () => dlg.close(),
      onSubmit: async (values) => {
        await Vuo.api.command("jobs.enqueue", { kind: sel.value, title: kindTitle(sel.value, kinds), payload: cleanArgs(values) });
        ui.toast("The job was started.", "success");
        dlg.close();
        onDone();
      },
    });
    replace(formBox, k?.help ? h("p", { class: "muted" }, k.help) : null, f.el);
  };
  sel.addEventListener("change", draw);
  draw();
  dlg = ui.modal({ title: "Start a job", content: [ui.field({ label: "Kind", id: "" }, sel), formBox] });
}

export function jobsPage(Vuo, groupId) {
  const group = GROUPS.find((g) => g.id === groupId) || GROUPS[0];
  return async (ctx) => {
    const ui = Vuo.ui;
    const canStart = (Vuo.state.meta?.job_kinds || []).length > 0 && Vuo.can("jobs:write") && Vuo.hasCommand("jobs.enqueue");
    const openDrawer = async (id) => {
      const dlg = await openJobDrawer(Vuo, id, {
        onChanged: () => table.reload(),
        onClose: () => {
          if (!ctx.signal.aborted && location.hash.startsWith("#/jobs/") && ctx.params.id) history.replaceState(history.state, "", Vuo.href("/jobs"));
        },
      });
      return dlg;
    };
    const groupTabs = h("div", { class: "tabs jobs-tabs", role: "tablist", "aria-label": "Job groups" });
    const drawTabs = (counts) => replace(groupTabs, GROUPS.map((g) => {
      const c = g.id === "all" ? counts?.all : counts?.groups?.[g.id];
      const n = c ? (Number(c.queued) || 0) + (Number(c.running) || 0) : 0;
      return h("a", { class: ["tab", g.id === group.id && "is-active"], role: "tab", "aria-selected": g.id === group.id ? "true" : "false", tabindex: g.id === group.id ? "0" : "-1", href: Vuo.href(g.route) },
        g.title, n ? h("span", { class: "tab-count" }, String(n)) : null);
    }));
    // A tab list is one stop; the arrow keys (and Home, End) move between its tabs, Enter opens one.
    groupTabs.addEventListener("keydown", (e) => {
      const tabs = [...groupTabs.querySelectorAll("[role=tab]")];
      const at = tabs.indexOf(document.activeElement);
      if (at < 0 || !["ArrowRight", "ArrowLeft", "Home", "End"].includes(e.key)) return;
      e.preventDefault();
      const back = (e.key === "ArrowLeft") !== (getComputedStyle(groupTabs).direction === "rtl");
      const next = e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : (at + (back ? tabs.length - 1 : 1)) % tabs.length;
      tabs.forEach((t, i) => { t.tabIndex = i === next ? 0 : -1; });
      tabs[next].focus();
    });
    const loadTabs = async () => {
      if (!Vuo.hasCommand("jobs.counts")) return drawTabs(null);
      try {
        drawTabs(await Vuo.api.command("jobs.counts", {}, { signal: ctx.signal }));
      } catch {
        /* counts are optional */
      }
    };
    let tabTimer = null;
    ctx.onCleanup(Vuo.on("job.*", () => { clearTimeout(tabTimer); tabTimer = setTimeout(loadTabs, 400); }));
    ctx.onCleanup(() => clearTimeout(tabTimer));
    drawTabs(null);
    loadTabs();
    let table;
    let content;
    if (group.id === "ingestion") {
      const box = h("div");
      const tabs = ui.tabs({ items: [{ id: "done", label: "In progress and completed" }, { id: "queued", label: "Queued" }], onChange: (id) => {
        const queued = id === "queued";
        table = jobsTable(Vuo, { ...ctx, query: {} }, { group: "ingestion", onOpen: openDrawer, ingestion: true,
          chips: queued ? CHIPS.filter((c) => c.id === "queued") : CHIPS.filter((c) => c.id !== "queued"),
          extraQuery: queued ? { status: "queued" } : { status__ne: "queued" } });
        replace(box, table.el);
      } });
      content = [tabs.el, box];
    } else {
      table = jobsTable(Vuo, ctx, { group: group.id, onOpen: openDrawer });
      content = table.el;
    }
    if (ctx.params.id) openDrawer(ctx.params.id);
    return h("div", null, ui.pageHeader({ title: group.id === "all" ? "Jobs" : group.title, subtitle: group.help,
      actions: canStart ? ui.button({ label: "Start a job", icon: "play", variant: "primary", onClick: () => startJob(Vuo, () => table.reload()) }) : null }), groupTabs, content);
  };
}
