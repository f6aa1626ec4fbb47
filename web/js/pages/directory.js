// The data directory: four tabs of files with filters, the chosen file and its layers.
import { h, replace } from "../core/dom.js";
import { TABS, STATUSES, DATA_TYPES, tabOf, directoryArgs, pickFile, dataTypeLabel } from "./directory-helpers.js";
import { directoryRows } from "./directory-list.js";
import { fileDetail } from "./directory-detail.js";
import { directoryUpload } from "./directory-upload.js";
import { pagerParts } from "../views/pager.js";

export function directoryPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const wide = () => window.innerWidth > 799;
    const st = { tab: tabOf(ctx.query.tab), q: "", status: "", data_type: "", offset: 0, file: ctx.query.file || null, layer: null };
    let levels = [];
    if (Vuo.hasResource("sensitivity_levels") && Vuo.can("sensitivity_levels:read")) {
      Vuo.api.list("sensitivity_levels", { limit: 100 }).then((a) => { levels = a?.items || []; }).catch(() => {});
    }
    const tabList = h("div", { class: "tabs", role: "tablist", "aria-label": "Data directory" });
    const listBox = h("div", null, ui.skeleton(5));
    const detailBox = h("div");
    const pager = h("div", { class: "pager" });
    let counts = {};
    let rows = [];
    const drawTabs = () => replace(tabList, TABS.map((t, i) => h("button", { type: "button", role: "tab", class: ["tab", t.id === st.tab && "is-active"], "aria-selected": t.id === st.tab ? "true" : "false", tabindex: t.id === st.tab ? "0" : "-1",
      dataset: { tab: t.id },
      on: {
        click: () => chooseTab(t.id),
        keydown: (e) => {
          if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
          e.preventDefault();
          const next = TABS[(i + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length];
          chooseTab(next.id);
          tabList.querySelector(`[data-tab="${next.id}"]`)?.focus();
        },
      } }, t.label, counts[t.id] !== undefined ? h("span", { class: "tab-count" }, " " + counts[t.id]) : null)));
    function chooseTab(id) {
      st.tab = id;
      st.offset = 0;
      history.replaceState(history.state, "", Vuo.href("/directory?tab=" + id));
      drawTabs();
      load();
    }
    function drawDetail() {
      const file = rows.find((r) => r.id === st.file);
      document.body.classList.toggle("dir-picked", !!file && !wide());
      if (!file) return replace(detailBox, wide() ? ui.empty({ title: "No file selected", icon: "folder" }) : null);
      replace(detailBox, fileDetail(Vuo, file, { levels, layerId: st.layer, signal: ctx.signal,
        onLayer: (id) => { st.layer = id; drawDetail(); }, onChanged: () => load(), onBack: wide() ? null : () => { st.file = null; drawList(); drawDetail(); } }));
    }
    function drawList() {
      const tab = TABS.find((t) => t.id === st.tab);
      replace(listBox, rows.length ? directoryRows(Vuo, rows, st.file, (id) => { st.file = id; st.layer = null; drawList(); drawDetail(); })
        : ui.empty({ title: st.q || st.status || st.data_type ? "Nothing matches" : tab.label, text: st.q || st.status || st.data_type ? "Try a different search or clear the filters." : tab.empty, icon: "folder" }));
    }
    let asked = 0;
    async function load() {
      const n = ++asked;
      try {
        const a = await Vuo.api.command("files.directory", directoryArgs(st), { signal: ctx.signal });
        if (n !== asked) return;
        rows = a?.items || [];
        counts = a?.counts || {};
        const total = Number(a?.total) || 0;
        st.file = pickFile(rows, st.file, wide());
        drawTabs();
        drawList();
        drawDetail();
        replace(pager, total > 25 ? pagerParts(ui, { offset: st.offset, count: rows.length, total, size: 25, onPage: (o) => { st.offset = o; load(); } }) : null);
      } catch (e) {
        if (n === asked && e.name !== "AbortError") replace(listBox, ui.errorPanel(e, { retry: load }));
      }
    }
    const search = h("input", { type: "search", class: "list-search", placeholder: "Search files", "aria-label": "Search files" });
    let timer = null;
    search.addEventListener("input", () => { clearTimeout(timer); timer = setTimeout(() => { st.q = search.value.trim(); st.offset = 0; load(); }, 250); });
    const statusSel = h("select", { "aria-label": "Status", on: { change: (e) => { st.status = e.target.value; st.offset = 0; load(); } } }, h("option", { value: "" }, "All: Status"), STATUSES.map(([id, l]) => h("option", { value: id }, l)));
    const typeSel = h("select", { "aria-label": "Data type", on: { change: (e) => { st.data_type = e.target.value; st.offset = 0; load(); } } }, h("option", { value: "" }, "All: Data type"), DATA_TYPES.map((t) => h("option", { value: t }, dataTypeLabel(t))));
    let live = null;
    const onLive = () => { clearTimeout(live); live = setTimeout(load, 500); };
    ctx.onCleanup(Vuo.on("files.*", onLive));
    ctx.onCleanup(Vuo.on("job.*", onLive));
    ctx.onCleanup(() => { clearTimeout(timer); clearTimeout(live); document.body.classList.remove("dir-picked"); });
    drawTabs();
    load();
    return h("div", null, ui.pageHeader({ title: "Data directory" }), directoryUpload(Vuo, load), tabList,
      h("div", { class: "list-tools" }, search, statusSel, typeSel), h("div", { class: "dir-layout" }, h("div", null, listBox, pager), detailBox));
  };
}
