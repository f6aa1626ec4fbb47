// The one table behind the five jobs pages: chips, search, selection, bulk actions, paging and live reloads.
import { h, replace } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { CHIPS, ACTIVE, FINISHED, chipFromQuery, kindTitle, jobLines, bulkMessage, tookSeconds } from "./jobs-helpers.js";
import { rowThumb } from "./thumb-grid.js";
import { pagerParts } from "../views/pager.js";

const GROUP_ICON = { ingestion: "upload", inference: "cpu", analytics: "chart", training: "flask", all: "bolt" };

export function jobsTable(Vuo, ctx, { group, onOpen, chips = CHIPS, extraQuery = {}, ingestion = false }) {
  const ui = Vuo.ui;
  const canWrite = Vuo.can("jobs:write");
  const st = { chip: chipFromQuery(ctx.query.status, chips), q: "", offset: 0, limit: 25 };
  const selected = new Set();
  const chipBox = h("div", { class: "chip-box status-strip" });
  const bulkBox = h("div");
  const body = h("div", null, ui.skeleton(5));
  const pager = h("div", { class: "pager" });
  const search = h("input", { type: "search", class: "list-search", placeholder: "Search jobs", "aria-label": "Search jobs" });
  let counts = {};
  let rows = [];
  let asked = 0;
  let poll = null;
  let searchTimer = null;
  let liveTimer = null;

  function drawChips() {
    replace(chipBox, ui.filterChips(chips.map((c) => ({
      label: c.label, value: c.id, pressed: st.chip === c.id, warn: c.id === "failed" && counts.failed > 0,
      count: c.states.reduce((a, s) => a + (Number(counts[s]) || 0), 0),
      onClick: () => { st.chip = st.chip === c.id ? null : c.id; st.offset = 0; drawChips(); load(); },
    }))), st.chip ? ui.button({ label: "Clear", small: true, variant: "ghost", onClick: () => { st.chip = null; st.offset = 0; drawChips(); load(); } }) : null);
  }
  async function loadCounts() {
    if (!Vuo.hasCommand("jobs.counts")) return drawChips();
    try {
      const a = await Vuo.api.command("jobs.counts", group && group !== "all" ? { group } : {}, { signal: ctx.signal });
      counts = a?.counts || {};
    } catch (e) {
      if (e.name !== "AbortError") console.warn("job counts", e);
    }
    drawChips();
  }
  function drawBulk() {
    if (!canWrite || !selected.size) return replace(bulkBox);
    const choice = h("select", { "aria-label": "Bulk action" }, h("option", { value: "rerun" }, "Re-run"), h("option", { value: "cancel" }, "Cancel"));
    const apply = ui.button({ label: "Apply", small: true, variant: "primary" });
    apply.addEventListener("click", ui.busy(apply, async () => {
      try {
        const a = await Vuo.api.command("jobs.bulk", { action: choice.value, ids: [...selected] });
        const m = bulkMessage(choice.value, a);
        ui.toast(m.text, m.level);
      } catch (e) {
        ui.toast(e.message, "danger");
      }
      selected.clear();
      drawBulk();
      reloadAll();
    }));
    replace(bulkBox, h("div", { class: "bulk-bar" }, h("span", null, selected.size + " selected"), choice, apply,
      ui.button({ label: "Clear selection", small: true, variant: "ghost", onClick: () => { selected.clear(); drawBulk(); draw(); } })));
  }
  async function act(job, action) {
    try {
      await Vuo.api.action("jobs", job.id, action, {});
      ui.toast(action === "rerun" ? "A new job was queued." : "Cancelling…", action === "rerun" ? "success" : "info");
      reloadAll();
      return true;
    } catch (e) {
      ui.toast(e.message, "danger");
      return false;
    }
  }
  const rowMenu = (job) => {
    const items = [{ label: "Open", icon: "arrow-right", onClick: () => onOpen(job.id) }];
    if (canWrite && FINISHED.has(job.status)) items.push({ label: "Run again", icon: "refresh", onClick: () => act(job, "rerun") });
    if (canWrite && ACTIVE.has(job.status)) items.push({ label: "Cancel the job", icon: "stop", danger: true, onClick: () => act(job, "cancel") });
    return ui.menu({ items, title: "Actions for " + jobLines(job).main });
  };
  const statusCell = (j) => h("div", null, ui.badge(Vuo.util.humanize(j.status), ui.tone(j.status)), j.status === "running" || j.status === "cancelling" ? ui.progress(j.progress || 0) : null);
  function columns() {
    const kinds = Vuo.state.meta?.job_kinds || [];
    const pick = canWrite ? [{ key: "_pick", label: h("input", { type: "checkbox", "aria-label": "Select all on this page", checked: rows.length > 0 && rows.every((r) => selected.has(r.id)),
      on: { change: (e) => { for (const r of rows) if (e.target.checked) selected.add(r.id); else selected.delete(r.id); drawBulk(); draw(); } } }),
      render: (j) => h("input", { type: "checkbox", "aria-label": "Select " + jobLines(j).main, checked: selected.has(j.id), on: { change: (e) => { if (e.target.checked) selected.add(j.id); else selected.delete(j.id); drawBulk(); } } }) }] : [];
    const jobCell = (j) => {
      const l = jobLines(j);
      return h("div", { class: "job-cell" }, rowThumb(Vuo, j, { mode: "raster", fallback: GROUP_ICON[j.summary?.group] || "bolt" }),
        h("div", null, h("button", { type: "button", class: "job-main", on: { click: () => onOpen(j.id) } }, l.main), l.small ? h("span", { class: "job-small" }, l.small) : null));
    };
    if (ingestion) {
      return [...pick,
        { key: "file", label: "File", render: (j) => h("div", null, h("button", { type: "button", class: "job-main", on: { click: () => onOpen(j.id) } }, j.summary?.file?.name || j.title || "Job"),
          j.summary?.file?.size !== undefined ? h("span", { class: "job-small" }, fmt.bytes(j.summary.file.size)) : null) },
        { key: "status", label: "Status", render: statusCell },
        { key: "by", label: "Uploaded by", render: (j) => j.summary?.by?.name || null },
        { key: "created_at", label: "Uploaded at", render: (j) => ui.value({ kind: "time" }, j.created_at) },
        { key: "_open", label: h("span", { class: "sr-only" }, "Open"), render: (j) => ui.button({ label: "Open", small: true, onClick: () => onOpen(j.id) }) },
        { key: "_menu", label: h("span", { class: "sr-only" }, "Actions"), render: rowMenu }];
    }
    return [...pick,
      { key: "job", label: "Job", render: jobCell },
      { key: "kind", label: "Type", render: (j) => kindTitle(j.kind, kinds) },
      { key: "status", label: "Status", render: statusCell },
      { key: "started", label: "Started", render: (j) => h("div", null, j.summary?.by?.name || null, j.started_at ? h("span", { class: "job-small" }, fmt.ago(j.started_at)) : null) },
      { key: "finished", label: "Finished", render: (j) => { const t = tookSeconds(j); return h("div", null, j.finished_at ? fmt.ago(j.finished_at) : "—", t !== null ? h("span", { class: "job-small" }, fmt.duration(t)) : null); } },
      { key: "_menu", label: h("span", { class: "sr-only" }, "Actions"), render: rowMenu }];
  }
  let total = 0;
  function draw() {
    const filtered = st.chip || st.q;
    replace(body, ui.table({ columns: columns(), rows, caption: "Jobs",
      empty: filtered ? ui.empty({ title: "No jobs match", text: "Try a different search, or clear the state filter.", icon: "search" })
        : ui.empty({ title: "No jobs here yet", text: "Jobs appear here when you load data or run an analysis.", icon: "bolt" }) }));
    if (!total) return replace(pager);
    const per = h("select", { "aria-label": "Rows per page", on: { change: (e) => { st.limit = Number(e.target.value); st.offset = 0; load(); } } },
      [10, 25, 50, 100].map((n) => h("option", { value: String(n), selected: n === st.limit }, String(n))));
    replace(pager, pagerParts(ui, { offset: st.offset, count: rows.length, total, size: st.limit, onPage: (o) => { st.offset = o; load(); },
      extra: h("label", { class: "small muted" }, "Rows per page ", per) }));
  }
  async function load({ quiet } = {}) {
    const n = ++asked;
    const chip = chips.find((c) => c.id === st.chip);
    const params = { sort: "-updated_at", limit: st.limit, offset: st.offset, q: st.q || undefined, ...extraQuery };
    if (group && group !== "all") params.group = group;
    if (chip) {
      params.status = chip.id;
      delete params.status__ne;
    }
    if (!quiet) replace(body, ui.skeleton(5));
    try {
      const a = await Vuo.api.list("jobs", params, { signal: ctx.signal });
      if (n !== asked) return;
      rows = a?.items || [];
      total = Number(a?.total) || 0;
      draw();
      schedulePoll();
    } catch (e) {
      if (n !== asked || e.name === "AbortError") return;
      replace(pager);
      replace(body, ui.errorPanel(e, { retry: () => load() }));
    }
  }
  function schedulePoll() {
    clearTimeout(poll);
    poll = null;
    if (!rows.some((r) => ACTIVE.has(r.status))) return;
    poll = setTimeout(() => {
      if (document.visibilityState === "visible") load({ quiet: true });
      else schedulePoll();
    }, 3000);
  }
  function reloadAll() {
    loadCounts();
    load({ quiet: true });
  }
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { st.q = search.value.trim(); st.offset = 0; load(); }, 250);
  });
  ctx.onCleanup(Vuo.on("job.*", () => { clearTimeout(liveTimer); liveTimer = setTimeout(reloadAll, 300); }));
  ctx.onCleanup(() => { clearTimeout(poll); clearTimeout(searchTimer); clearTimeout(liveTimer); });
  drawChips();
  loadCounts();
  load();
  const el = h("div", { class: "jobs-table" }, chipBox, h("div", { class: "list-tools" }, search), bulkBox, body, pager);
  return { el, reload: reloadAll };
}
