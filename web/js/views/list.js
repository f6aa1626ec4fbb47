// The generic list screen of a resource: chips, search, filters, table, pager and live refresh.
import { h, replace, icon } from "../core/dom.js";
import { humanize, listFields, isSortable, titleOf, sortParam, nextSort } from "../core/util.js";
import { RESOURCE_ICON } from "../core/nav.js";
import { hooks } from "./hooks.js";
import { runAction, deleteDoc } from "./run.js";
import { pagerParts } from "./pager.js";

const PAGE = 25;
const CHIP_FIELDS = ["status", "state", "kind", "level"];

export function listScreen(Vuo, res) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const lower = String(res.title || res.name).toLowerCase();
    const singular = res.singular || "item";
    const canWrite = Vuo.can(res.name + ":write");
    const canCreate = res.can_create !== false && canWrite;
    const state = { q: "", sort: res.sort ? { key: res.sort, desc: !!res.sort_desc } : null, offset: 0, filters: {} };
    const fields = res.fields || [];
    const chipField = CHIP_FIELDS.map((n) => fields.find((f) => f.kind === "enum" && f.name === n)).find(Boolean);
    const selectFields = fields.filter((f) => f.kind === "enum" || f.kind === "bool").slice(0, 4);
    const reloadAll = () => { loadChips(); load(); };
    const extra = hooks.list[res.name] ? hooks.list[res.name](Vuo, reloadAll) : null;
    const header = ui.pageHeader({ title: res.title || humanize(res.name), subtitle: res.help,
      actions: [extra, canCreate ? ui.button({ label: "New " + singular, icon: "plus", variant: "primary", href: Vuo.href("/" + res.name + "/new") }) : null] });
    const chipBox = h("div", { class: "chip-box status-strip" });
    const search = h("input", { type: "search", class: "list-search", placeholder: "Search " + lower, "aria-label": "Search " + lower });
    const selects = selectFields.map((f) => {
      const sel = h("select", { "aria-label": "All: " + humanize(f.name), dataset: { field: f.name } },
        h("option", { value: "" }, "All: " + humanize(f.name)),
        f.kind === "bool" ? [h("option", { value: "true" }, "Yes"), h("option", { value: "false" }, "No")] : (f.values || []).map((v) => h("option", { value: String(v) }, humanize(v))));
      sel.addEventListener("change", () => setFilter(f.name, sel.value === "" ? null : sel.value));
      return sel;
    });
    const body = h("div", { class: "list-body" });
    const pager = h("div", { class: "pager" });
    let timer = null;
    search.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(() => { state.q = search.value.trim(); state.offset = 0; load(); }, 250);
    });
    ctx.onCleanup(() => clearTimeout(timer));

    function setFilter(name, value) {
      if (value === null) delete state.filters[name];
      else state.filters[name] = value;
      for (const s of selects) if (s.dataset.field === name) s.value = value ?? "";
      state.offset = 0;
      drawChips();
      load();
    }

    let chipData = null;
    function drawChips() {
      if (!chipData) return replace(chipBox);
      const cur = state.filters[chipField.name] ?? null;
      replace(chipBox, h("div", { role: "group", "aria-label": (res.title || res.name) + " by " + humanize(chipField.name) }, ui.filterChips([
        { label: "All " + lower, count: chipData.total, pressed: cur === null, onClick: () => setFilter(chipField.name, null) },
        ...chipData.kept.map((x) => ({ label: humanize(x.v), count: x.n, value: x.v, warn: ui.tone(x.v) === "danger", pressed: cur === String(x.v), onClick: () => setFilter(chipField.name, String(x.v)) })),
      ])));
    }
    async function loadChips() {
      if (!chipField) return;
      try {
        const count = (p) => Vuo.api.list(res.name, { ...p, limit: 1 }, { signal: ctx.signal }).then((a) => Number(a?.total) || 0);
        const values = (chipField.values || []).slice(0, 8);
        const [total, ...counts] = await Promise.all([count({}), ...values.map((v) => count({ [chipField.name]: v }))]);
        const kept = values.map((v, i) => ({ v, n: counts[i] })).filter((x) => x.n > 0).slice(0, 3);
        chipData = total && kept.length ? { total, kept } : null;
        drawChips();
      } catch (e) {
        if (e.name !== "AbortError") console.warn("facts strip", e);
      }
    }

    const listed = listFields(res);
    function columns(rows) {
      const cols = listed.map((f, i) => ({
        key: f.name,
        label: f.label || humanize(f.name),
        sortable: isSortable(f),
        align: f.kind === "int" || f.kind === "float" ? "right" : undefined,
        render: (doc) => {
          const v = ui.value(f, doc[f.name], doc);
          if (i !== 0 || ["ref", "enum", "bool"].includes(f.kind)) return v;
          const about = ["description", "summary"].find((k) => !listed.some((x) => x.name === k) && typeof doc[k] === "string" && doc[k]);
          return h("div", { class: "cell-main" }, h("span", { class: "icon-tile" }, icon(RESOURCE_ICON[res.name] || "list", 16)),
            h("div", null, v, about ? h("span", { class: "cell-sub" }, doc[about].slice(0, 90)) : null));
        },
      }));
      if (rows.some((r) => r.updated_at) && !listed.some((f) => f.name === "updated_at")) {
        cols.push({ key: "updated_at", label: "Updated", sortable: true, render: (doc) => ui.value({ kind: "time" }, doc.updated_at) });
      }
      cols.push({ key: "_menu", label: h("span", { class: "sr-only" }, "Actions"), class: "col-menu", render: (doc) => rowMenu(doc) });
      return cols;
    }
    function rowMenu(doc) {
      const title = titleOf(res, doc);
      const items = [{ label: "Open", icon: "arrow-right", href: Vuo.href("/" + res.name + "/" + encodeURIComponent(doc.id)) }];
      if (canWrite) for (const a of res.actions || []) if (a.allowed !== false) items.push({ label: a.title || humanize(a.name), icon: "play", onClick: () => runAction(Vuo, res, doc, a, reloadAll) });
      if (res.can_delete !== false && Vuo.can(res.name + ":delete")) items.push({ label: "Delete", icon: "trash", danger: true, onClick: async () => { if (await deleteDoc(Vuo, res, doc, title)) reloadAll(); } });
      return ui.menu({ items, title: "Actions for " + title });
    }
    let asked = 0;
    async function load() {
      const n = ++asked;
      try {
        const answer = await Vuo.api.list(res.name, { q: state.q || undefined, sort: sortParam(state.sort?.key, state.sort?.desc), limit: PAGE, offset: state.offset, ...state.filters }, { signal: ctx.signal });
        if (n !== asked) return;
        const rows = answer?.items || [];
        const total = Number(answer?.total) || 0;
        const filtered = state.q || Object.keys(state.filters).length;
        const emptyEl = filtered
          ? ui.empty({ title: "Nothing matches", text: "Try a different search or clear the filters.", icon: "search" })
          : ui.empty({ title: "No " + lower + " yet", text: canCreate ? "Create the first " + singular + " to get started." : "Nothing has been added yet.", icon: RESOURCE_ICON[res.name] || "layers",
            action: canCreate ? { label: "New " + singular, href: Vuo.href("/" + res.name + "/new") } : null });
        replace(body, ui.table({ columns: columns(rows), rows, sort: state.sort, caption: res.title,
          onSort: (key) => { state.sort = nextSort(state.sort, key); state.offset = 0; load(); },
          rowHref: (doc) => Vuo.href("/" + res.name + "/" + encodeURIComponent(doc.id)), empty: emptyEl }));
        replace(pager, pagerParts(ui, { offset: state.offset, count: rows.length, total, size: PAGE, onPage: (o) => { state.offset = o; load(); } }));
      } catch (e) {
        if (n !== asked || e.name === "AbortError") return;
        replace(pager);
        replace(body, ui.errorPanel(e, { retry: load }));
      }
    }
    let live = null;
    const onLive = () => {
      clearTimeout(live);
      live = setTimeout(reloadAll, 400);
    };
    ctx.onCleanup(Vuo.on(res.name + ".*", onLive));
    if (res.name === "jobs") ctx.onCleanup(Vuo.on("job.*", onLive));
    ctx.onCleanup(() => clearTimeout(live));
    loadChips();
    await load();
    return h("div", { class: "list-screen" }, header, chipBox, h("div", { class: "list-tools" }, search, selects), body, pager);
  };
}
