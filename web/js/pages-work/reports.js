// The report lists: my reports, templates with the new-report dialog, import, reports on a map, and the page
// of a report shared with a link.
import { h, replace } from "../core/dom.js";
import { mountMap } from "../pages-data/lib.js";
import { actionButton, subnav, searchBox, fillAsync } from "./kit.js";
import { templateLine, variableValues } from "./util.js";

const LINKS = [
  { label: "My reports", href: "#/reports" },
  { label: "Templates", href: "#/reports/templates" },
  { label: "Import", href: "#/reports/import" },
  { label: "On a map", href: "#/reports/map" },
];

const STATUS_TONE = { draft: "neutral", published: "success", archived: "warning" };
const STATUS_WORD = { draft: "Draft", published: "Published", archived: "Archived" };

export function statusBadge(Vuo, status) {
  const s = String(status || "draft");
  return Vuo.ui.badge(STATUS_WORD[s] || s, STATUS_TONE[s] || "neutral");
}

function links(Vuo, path) {
  return subnav(LINKS.filter((l) => Vuo.hasRoute(l.href.slice(1))), path);
}

const newId = (answer) => answer?.id || answer?.report?.id;

export function reportsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const state = { q: "", status: "" };
    const box = h("div", { class: "work-list" });
    const load = () => fillAsync(box, async () => {
      const params = { sort: "-updated_at", limit: 100 };
      if (state.q) params.q = state.q;
      if (state.status) params.status = state.status;
      const answer = await Vuo.api.list("reports", params, { signal: ctx.signal });
      const rows = answer?.items || [];
      if (!rows.length && !state.q && !state.status) {
        return ui.empty({ title: "No reports yet", text: "Start from a template to make your first report.", icon: "file",
          action: ui.button({ label: "Choose a template", variant: "primary", href: "#/reports/templates" }) });
      }
      return ui.table({
        caption: "Reports",
        columns: [
          { key: "title", label: "Title", render: (r) => String(r.title ?? "") || "Untitled" },
          { key: "status", label: "Status", render: (r) => statusBadge(Vuo, r.status) },
          { key: "pages", label: "Pages", align: "right", render: (r) => String(Number(r.pages) || 0) },
          { key: "updated_at", label: "Changed", render: (r) => Vuo.fmt.ago(r.updated_at) },
        ],
        rows,
        rowHref: (r) => "#/reports/" + encodeURIComponent(r.id),
        empty: { title: "No reports found", text: "Try another search or status.", icon: "search" },
      });
    }, { signal: ctx.signal });
    const search = searchBox({ placeholder: "Search reports", label: "Search reports", onSearch: (q) => { state.q = q; load(); } });
    const status = h("select", { "aria-label": "Status", on: { change: () => { state.status = status.value; load(); } } },
      h("option", { value: "" }, "Any status"), h("option", { value: "draft" }, "Drafts"),
      h("option", { value: "published" }, "Published"), h("option", { value: "archived" }, "Archived"));
    load();
    return h("div", null,
      ui.pageHeader({ title: "Reports", subtitle: "Reports made from templates and your own pages of blocks.",
        actions: Vuo.can("reports:write") && Vuo.hasRoute("/reports/templates") ? ui.button({ label: "New report", icon: "plus", variant: "primary", href: "#/reports/templates" }) : null }),
      links(Vuo, ctx.path),
      h("div", { class: "work-toolbar" }, search, status),
      box);
  };
}

// One control per template variable; `values()` gives the filled ones.
function variablesForm(Vuo, variables) {
  const ui = Vuo.ui;
  const list = Array.isArray(variables) ? variables.filter((v) => v && v.name) : [];
  if (!list.length) return { el: h("p", { class: "muted" }, "This one has no variables."), values: () => ({}) };
  const controls = [];
  const rows = list.map((v) => {
    const id = ui.nextId("var");
    const label = String(v.label || v.name);
    let control;
    let help = null;
    if (v.kind === "source" || v.kind === "aoi") {
      const resource = v.kind === "source" ? "sources" : "aois";
      const sel = h("select", { id }, h("option", { value: "" }, "— none —"));
      Vuo.api.list(resource, { limit: 200, sort: "name" }).then((a) => {
        for (const d of a?.items || []) sel.appendChild(h("option", { value: d.id }, String(d.name ?? d.title ?? d.id)));
        if (v.default) sel.value = String(v.default);
      }).catch(() => {});
      control = { el: sel, get: () => sel.value };
    } else {
      const box = h("input", { type: "text", id, inputmode: v.kind === "number" ? "decimal" : null, value: v.default === undefined || v.default === null ? "" : String(v.default) });
      if (v.kind === "date") help = "Write the date, for example 2026-10-21.";
      control = {
        el: box,
        get: () => {
          const t = box.value.trim();
          if (v.kind === "number" && t !== "" && Number.isFinite(Number(t))) return Number(t);
          return t;
        },
      };
    }
    controls.push([v.name, control]);
    return ui.field({ label, id, help }, control.el);
  });
  return { el: h("div", null, rows), values: () => variableValues(Object.fromEntries(controls.map(([n, c]) => [n, c.get()]))) };
}

export function newReportDialog(Vuo, tpl) {
  const ui = Vuo.ui;
  const id = ui.nextId("title");
  const title = h("input", { type: "text", id, value: String(tpl.name ?? "") });
  const titleRow = ui.field({ label: "Title", id, required: true }, title);
  const vars = variablesForm(Vuo, tpl.variables);
  const create = actionButton({ label: "Create report", variant: "primary", onClick: async () => {
    const t = title.value.trim();
    if (!t) {
      titleRow.setError("Give the report a title.");
      title.focus();
      return;
    }
    titleRow.setError(null);
    const answer = await Vuo.api.command("reports.from_template", { template: tpl.id, title: t, variables: vars.values() });
    dlg.close();
    Vuo.go("/reports/" + encodeURIComponent(newId(answer)));
  } });
  const dlg = ui.modal({ title: "New report from " + String(tpl.name ?? ""), content: h("div", null, titleRow, vars.el),
    actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), create] });
  return dlg;
}

function templateCard(Vuo, tpl) {
  const ui = Vuo.ui;
  return h("article", { class: "work-tcard" },
    h("div", { class: "work-tcard-kicker" }, tpl.builtin ? ui.badge("Built in", "info") : null, tpl.category ? h("span", null, String(tpl.category)) : null),
    h("h2", { class: "work-tcard-name" }, String(tpl.name ?? "")),
    h("p", { class: "work-tcard-text" }, tpl.description ? String(tpl.description) : "No description."),
    h("p", { class: "work-tcard-facts" }, templateLine(tpl)),
    Vuo.can("reports:write") && Vuo.hasCommand("reports.from_template")
      ? h("div", null, ui.button({ label: "Use this template", variant: "primary", onClick: () => newReportDialog(Vuo, tpl) }))
      : null);
}

export function templatesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const box = h("div");
    fillAsync(box, async () => {
      const answer = await Vuo.api.list("report_templates", { sort: "name", limit: 100 }, { signal: ctx.signal });
      const list = answer?.items || [];
      if (!list.length) return ui.empty({ title: "No templates", text: "There are no templates yet.", icon: "file" });
      return h("div", { class: "work-grid" }, list.map((t) => templateCard(Vuo, t)));
    }, { signal: ctx.signal });
    return h("div", null, ui.pageHeader({ title: "Report templates", subtitle: "Start a report from a ready-made layout." }), links(Vuo, ctx.path), box);
  };
}

export function newReportPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const answer = await Vuo.api.list("report_templates", { limit: 50 }, { signal: ctx.signal }).catch(() => null);
    const list = answer?.items || [];
    const tpl = list.find((t) => t.name === "Blank report") || list[0];
    if (tpl && Vuo.can("reports:write")) {
      const dlg = newReportDialog(Vuo, tpl);
      ctx.onCleanup(() => dlg.close());
    }
    return h("div", null, ui.pageHeader({ title: "New report" }), links(Vuo, ctx.path),
      ui.empty({ title: "Choose a template", icon: "file",
        action: ui.button({ label: "See templates", variant: "primary", href: "#/reports/templates" }) }));
  };
}

export function importPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const fileId = ui.nextId("file");
    const picker = h("input", { type: "file", id: fileId, accept: ".md,.markdown,.json,text/markdown,application/json" });
    const fmtId = ui.nextId("fmt");
    const format = h("select", { id: fmtId }, h("option", { value: "" }, "Guess from the file name"), h("option", { value: "markdown" }, "Markdown"), h("option", { value: "json" }, "JSON"));
    const fileRow = ui.field({ label: "File", id: fileId, required: true,
      help: "Markdown or JSON, up to 5 MB. In Markdown a line starting with # and a space is the title, ## starts a heading and --- makes a page break." }, picker);
    const go = actionButton({ label: "Import", variant: "primary", icon: "upload", onClick: async () => {
      const file = picker.files && picker.files[0];
      if (!file) {
        fileRow.setError("Choose a file first.");
        return;
      }
      fileRow.setError(null);
      const stored = await Vuo.api.upload(file, { folder: "imports" });
      const args = { file: stored.id };
      if (format.value) args.format = format.value;
      const answer = await Vuo.api.command("reports.import", args);
      ui.toast("Imported. Check it and fix anything that looks off.", "success");
      Vuo.go("/reports/" + encodeURIComponent(newId(answer)));
    } });
    return h("div", null, ui.pageHeader({ title: "Import a report" }), links(Vuo, ctx.path),
      ui.card({ title: "Import a file" }, fileRow, ui.field({ label: "Format", id: fmtId }, format), Vuo.can("reports:write") ? go : null));
  };
}

export function reportsMapPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss("/js/map/map.css").catch(() => {});
    const answer = await Vuo.api.command("reports.map", {}, { signal: ctx.signal });
    const features = (answer?.features || []).filter((f) => f && f.geometry);
    const head = [ui.pageHeader({ title: "Reports on a map" }), links(Vuo, ctx.path)];
    if (!features.length) {
      return h("div", null, head, ui.empty({ title: "No reports with a place", text: "Open a report and set the place it is about to see it here.", icon: "map",
        action: ui.button({ label: "Go to reports", variant: "primary", href: "#/reports" }) }));
    }
    const mapEl = h("div", { class: "work-map", style: { position: "relative", height: "calc(100vh - 260px)", minHeight: "360px" } });
    const info = h("div", { class: "work-map-info", "aria-live": "polite" });
    const page = h("div", null, head, mapEl, info);
    queueMicrotask(async () => {
      const map = await mountMap(mapEl);
      if (!map) return;
      mapEl.vuoMap = map;
      ctx.onCleanup(() => map.destroy && map.destroy());
      map.addLayer({ id: "reports", name: "Reports", type: "geojson", data: { type: "FeatureCollection", features }, visible: true, opacity: 1, style: { color: "#2f6fdb", width: 2, fill_opacity: 0.25 } });
      const { collectionBounds } = await import("../map/geo.js");
      const box = collectionBounds(features);
      if (box) map.fitBounds(box, { padding: 50, maxZoom: 12 });
      map.on("click", (e) => {
        const hit = (e.features || []).find((f) => f?.properties?.id);
        if (!hit) return replace(info);
        const p = hit.properties || {};
        replace(info, ui.card({ title: String(p.title ?? "") }, statusBadge(Vuo, p.status), " ",
          ui.button({ label: "Open report", small: true, href: "#/reports/" + encodeURIComponent(p.id) })));
      });
    });
    return page;
  };
}

// A frame that can run nothing: no scripts, no forms, no same-origin rights.
export function reportFrame(html, title) {
  const frame = h("iframe", { class: "rep-preview-frame", title: title || "Report", sandbox: "" });
  frame.srcdoc = String(html ?? "");
  return frame;
}

export function publicReportPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    let shared;
    try {
      shared = await Vuo.api.command("reports.public", { token: ctx.params.token }, { anonymous: true, signal: ctx.signal });
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      return h("div", { class: "rep-public" }, ui.empty({ title: "This link does not work", icon: "link",
        text: "The report may have been unshared or taken down. Ask the person who sent it for a new link." }));
    }
    const title = String(shared?.title ?? "Report");
    ctx.setTitle(title);
    return h("div", { class: "rep-public" },
      h("p", { class: "muted small" }, "Shared with a link. Use your browser's print command to save it as a PDF."),
      reportFrame(shared?.content, title));
  };
}
