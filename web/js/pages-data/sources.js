// The sources list (by category, or matches of a search) and one source's page.
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { followJob, jobState, BUSY, previewSource, downloadFile } from "./lib.js";

const KIND_ICONS = { vector: "map", table: "list", raster: "grid", imagery: "image", tiles: "layers", wms: "layers", stream: "bolt", document: "file" };
const DEFAULT_COLOR = "#2563eb";
const EDITABLE = ["name", "description", "category", "license", "provider", "tags"];
const EXPORTS = [["geojson", "GeoJSON"], ["csv", "CSV table"], ["package", "Package (with settings)"]];
const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

// The colour control shows six digits; a three-digit colour is widened, anything that is no colour is the default.
export function shownColor(stored) {
  if (typeof stored !== "string") return DEFAULT_COLOR;
  const s = stored.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(s)) return s;
  if (/^#[0-9a-f]{3}$/.test(s)) return "#" + [...s.slice(1)].map((c) => c + c).join("");
  if (/^#[0-9a-f]{8}$/.test(s)) return s.slice(0, 7);
  return DEFAULT_COLOR;
}

export function isColor(v) {
  return typeof v === "string" && /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(v.trim());
}

function sourceRow(Vuo, src, color) {
  const count = src.kind === "raster" ? null : plural(Number(src.feature_count) || 0, "item", "items");
  return h("li", { class: "source-row" },
    h("a", { class: "source-link", href: "#/sources/" + encodeURIComponent(src.id) },
      h("span", { class: "source-icon", style: color ? { color } : null }, Vuo.ui.icon(KIND_ICONS[src.kind] || "database", 18)),
      h("span", { class: "source-name" }, String(src.name ?? "")),
      h("span", { class: "source-meta muted" }, [src.kind, count, src.updated_at ? Vuo.fmt.ago(src.updated_at) : null].filter(Boolean).join(" · "))));
}

function sourceCard(Vuo, title, list, color) {
  return Vuo.ui.card({ title, subtitle: plural(list.length, "source", "sources") }, h("ul", { class: "source-rows" }, list.map((s) => sourceRow(Vuo, s, color))));
}

export function sourcesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const body = h("div", { class: "source-cards" });
    let timer = null;
    ctx.onCleanup(() => clearTimeout(timer));
    const catalog = await Vuo.api.command("sources.catalog", {}, { signal: ctx.signal });
    // The catalogue carries no change times: they come from one list read, so rows can say how old they are.
    const times = new Map();
    try {
      const page = await Vuo.api.list("sources", { sort: "name", limit: 500 }, { signal: ctx.signal });
      for (const d of page?.items || []) times.set(d.id, d.updated_at);
    } catch (e) {
      if (e.name === "AbortError") throw e;
    }
    const withTime = (s) => ({ ...s, updated_at: s.updated_at || times.get(s.id) });
    function drawCatalog() {
      const cats = (catalog?.categories || []).filter((c) => (c.sources || []).length);
      const other = catalog?.uncategorized || [];
      if (!cats.length && !other.length) {
        replace(body, ui.empty({ title: "No sources yet", text: "Load a file to get started.", icon: "database", action: { label: "Load data", href: "#/ingest" } }));
        return;
      }
      replace(body, cats.map((c) => sourceCard(Vuo, c.name, c.sources.map(withTime), c.color)), other.length ? sourceCard(Vuo, "Other sources", other.map(withTime)) : null);
    }
    async function search(words) {
      try {
        const page = await Vuo.api.list("sources", { q: words, limit: 60 }, { signal: ctx.signal });
        const items = page?.items || [];
        if (!items.length) {
          replace(body, ui.empty({ title: "No match", text: "Nothing matches \"" + words + "\".", icon: "search" }));
          return;
        }
        replace(body, ui.card({ title: "Matches", subtitle: items.length + " found" }, h("ul", { class: "source-rows" }, items.map((s) => sourceRow(Vuo, s)))));
      } catch (e) {
        if (e.name !== "AbortError") replace(body, ui.errorPanel(e, { retry: () => search(words) }));
      }
    }
    const box = h("input", { type: "search", class: "list-search", placeholder: "Search sources", "aria-label": "Search sources" });
    box.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const words = box.value.trim();
        if (words) search(words);
        else drawCatalog();
      }, 250);
    });
    drawCatalog();
    return h("div", { class: "page" },
      ui.pageHeader({ title: "Sources", subtitle: "Everything you loaded, by category.", actions: [
        ui.button({ label: "Load data", icon: "upload", variant: "primary", href: "#/ingest" }),
        Vuo.can("sources:write") ? ui.button({ label: "New empty source", icon: "plus", href: "#/sources/new" }) : null,
      ] }),
      h("div", { class: "list-tools" }, box), body);
  };
}

function styleDialog(Vuo, doc, stats, onSaved) {
  const ui = Vuo.ui;
  const st = doc.style && typeof doc.style === "object" ? doc.style : {};
  const start = shownColor(st.color);
  let colorTouched = false;
  const color = h("input", { type: "color", value: start, on: { input: () => { colorTouched = true; } } });
  const num = (v, d) => (typeof v === "number" && Number.isFinite(v) ? v : d);
  const width = h("input", { type: "number", min: 0, max: 20, step: 0.5, value: num(st.width, 2) });
  const fill = h("input", { type: "number", min: 0, max: 1, step: 0.1, value: num(st.fill_opacity, num(st.opacity, 0.4)) });
  const names = (stats?.properties || []).map((p) => p.name);
  const label = h("select", null, h("option", { value: "" }, "(no labels)"), names.map((n) => h("option", { value: n }, n)));
  label.value = names.includes(st.label_field) ? st.label_field : "";
  const row = (text, control) => {
    const id = ui.nextId("st");
    control.id = id;
    return ui.field({ label: text, id }, control);
  };
  const save = ui.button({ label: "Save style", variant: "primary" });
  const dlg = ui.modal({ title: "Style", content: [row("Colour", color), row("Line width", width), row("Fill strength", fill), row("Label column", label)],
    actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), save] });
  save.addEventListener("click", ui.busy(save, async () => {
    // A stored colour the person did not touch is kept as it is (#f80, #11223344 are colours too).
    const style = { color: colorTouched || !isColor(st.color) ? color.value : st.color, width: Number(width.value), fill_opacity: Number(fill.value) };
    if (label.value) style.label_field = label.value;
    try {
      await Vuo.api.update("sources", doc.id, { style });
      ui.toast("Style saved", "success");
      dlg.close();
      onSaved();
    } catch (e) {
      ui.toast(e.message, "danger");
    }
  }));
}

function editDialog(Vuo, doc, onSaved) {
  const ui = Vuo.ui;
  const res = Vuo.resource("sources");
  const fields = EDITABLE.map((n) => (res?.fields || []).find((f) => f.name === n)).filter(Boolean);
  const original = {};
  for (const f of fields) original[f.name] = doc[f.name] ?? null;
  let dlg = null;
  const f = ui.form(fields, original, { editing: true, submitLabel: "Save", onCancel: () => dlg.close(), onSubmit: async (values) => {
    // A tags box gives [] for no tags: an empty value where nothing was stored is no change.
    const blank = (v) => v === null || v === undefined || v === "" || (Array.isArray(v) && !v.length);
    const patch = Vuo.util.changedFields(original, values);
    for (const k of Object.keys(patch)) if (blank(patch[k]) && blank(original[k])) delete patch[k];
    if (Object.keys(patch).length) await Vuo.api.update("sources", doc.id, patch);
    ui.toast("Saved", "success");
    dlg.close();
    onSaved();
  } });
  dlg = ui.modal({ title: "Edit details", content: f.el, wide: true });
}

export function sourcePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const id = ctx.params.id;
    let doc = await Vuo.api.getOne("sources", id, { signal: ctx.signal });
    let stats = null;
    let offset = 0;
    let map = null;
    let stopExport = null;
    ctx.onCleanup(() => {
      if (map && map.destroy) map.destroy();
      if (stopExport) stopExport();
    });
    const canWrite = Vuo.can("sources:write");
    const page = h("div", { class: "page" });
    const note = h("div", { class: "export-note", role: "status" });
    const itemsBox = h("div", null, ui.skeleton(4));
    const columnsBox = h("div", null, ui.skeleton(3));
    const mapBox = h("div", { class: "source-map" });
    ctx.setTitle(doc.name);

    async function reload() {
      doc = await Vuo.api.getOne("sources", id, { signal: ctx.signal });
      draw();
    }

    function startExport(format) {
      if (stopExport) stopExport();
      replace(note, h("p", null, "Preparing your file..."));
      Vuo.api.command("jobs.enqueue", { kind: "export.source", title: "Export " + doc.name, payload: { source: doc.id, format } }).then((job) => {
        stopExport = followJob(Vuo, job.id, (j) => {
          const state = jobState(j);
          if (BUSY.includes(state)) return;
          if (state === "succeeded" && j.result?.file) {
            const fileId = j.result.file;
            replace(note, ui.button({ label: "Download the file", icon: "download", variant: "primary", onClick: () => downloadFile(Vuo, fileId).catch((e) => ui.toast(e.message, "danger")) }));
          } else {
            replace(note, h("p", { class: "field-error" }, String(j.error || "The export did not finish.")));
          }
        });
      }, (e) => replace(note, h("p", { class: "field-error" }, e.message || "The export did not finish.")));
    }

    async function drawItems() {
      let answer;
      try {
        answer = await Vuo.api.command("sources.features", { source: id, limit: 20, offset }, { signal: ctx.signal });
      } catch (e) {
        if (e.name !== "AbortError") replace(itemsBox, ui.errorPanel(e, { retry: drawItems }));
        return;
      }
      const feats = answer?.features || [];
      const total = Number(answer?.total) || feats.length;
      if (!feats.length) {
        replace(itemsBox, ui.empty({ title: "No items yet", text: "Load a file to fill this source.", icon: "inbox" }));
        return;
      }
      const rows = feats.map((f) => ({ id: f.id, label: f.label, ...(f.properties && typeof f.properties === "object" ? f.properties : {}) }));
      const keys = [...new Set(rows.flatMap((r) => Object.keys(r)))].filter((k) => k !== "id");
      const columns = [{ key: "id", label: "id", render: (r) => String(r.id).slice(0, 8) }, ...keys.slice(0, 7).map((k) => ({ key: k, label: k }))];
      const pager = total > 20 ? h("div", { class: "pager" },
        offset > 0 ? ui.button({ label: "Previous", small: true, onClick: () => { offset = Math.max(0, offset - 20); drawItems(); } }) : null,
        h("span", { class: "muted" }, (offset + 1) + "–" + Math.min(total, offset + 20) + " of " + total),
        offset + 20 < total ? ui.button({ label: "Next", small: true, onClick: () => { offset += 20; drawItems(); } }) : null) : null;
      replace(itemsBox, ui.table({ columns, rows }), pager);
    }

    async function drawColumns() {
      try {
        stats = await Vuo.api.command("sources.stats", { source: id }, { signal: ctx.signal });
      } catch (e) {
        if (e.name !== "AbortError") replace(columnsBox, ui.errorPanel(e, { retry: drawColumns }));
        return;
      }
      const props = stats?.properties || [];
      const types = Object.entries(stats?.geometry_types || {}).map(([k, v]) => ({ label: k, value: Number(v) || 0 }));
      if (!props.length) {
        replace(columnsBox, types.length ? ui.glance(types) : null, h("p", { class: "muted" }, "No columns to describe yet."));
        return;
      }
      const range = (p) => (typeof p.min === "number" && typeof p.max === "number" ? p.min.toFixed(3) + " to " + p.max.toFixed(3) : (p.samples || []).slice(0, 3).join(", "));
      replace(columnsBox, types.length ? ui.glance(types) : null, ui.table({ columns: [
        { key: "name", label: "Column" }, { key: "type", label: "Type" }, { key: "filled", label: "Filled", align: "right" },
        { key: "distinct", label: "Different values", align: "right" }, { key: "range", label: "Range", render: range },
      ], rows: props }));
    }

    function drawMap() {
      if (map && map.destroy) map.destroy();
      map = null;
      const count = Number(doc.feature_count) || 0;
      const raster = doc.kind === "raster" && typeof doc.file === "string" && doc.file;
      if (doc.kind === "document" || (!raster && count === 0)) {
        replace(mapBox, h("p", { class: "muted" }, "Nothing to show on a map yet."));
        return;
      }
      replace(mapBox);
      mapBox.style.height = "320px";
      if (raster) {
        import("../map/map.js").then(({ VuoMap, defaultBasemap }) => {
          if (ctx.signal.aborted) return;
          map = new VuoMap(mapBox, { controls: ["zoom", "scale"] });
          map.addLayer({ id: "raster", type: "raster", file: doc.file });
          defaultBasemap().then((b) => { if (b && !map.dead) map.setBasemap(b); });
          const b = Array.isArray(doc.bbox) && doc.bbox.length === 4 ? doc.bbox : null;
          if (b) map.fitBounds(b, { padding: 30, maxZoom: 15 });
        }, () => replace(mapBox, h("p", { class: "muted" }, "The preview map is not available right now.")));
      } else {
        previewSource(mapBox, id).then((m) => {
          if (ctx.signal.aborted && m && m.destroy) m.destroy();
          else map = m;
        });
      }
    }

    function menus() {
      const more = ui.menu({ label: "More", items: [
        { label: "Duplicate", icon: "copy", onClick: async () => {
          try {
            const copy = await Vuo.api.action("sources", id, "duplicate", {});
            ui.toast("Copy created", "success");
            const cid = copy?.id || copy?.source?.id || copy?.source;
            if (cid) Vuo.go("/sources/" + cid);
          } catch (e) {
            ui.toast(e.message, "danger");
          }
        } },
        canWrite ? { label: "Edit details", icon: "edit", onClick: () => editDialog(Vuo, doc, reload) } : null,
        canWrite ? { divider: true } : null,
        canWrite ? { label: "Clear all features", icon: "x", danger: true, onClick: async () => {
          if (!(await ui.confirm({ title: "Remove every feature?", text: "The source stays but becomes empty. This cannot be undone.", danger: true, confirmLabel: "Clear" }))) return;
          try {
            await Vuo.api.action("sources", id, "clear", {});
            offset = 0;
            await reload();
          } catch (e) {
            ui.toast(e.message, "danger");
          }
        } } : null,
        canWrite ? { label: "Delete source", icon: "trash", danger: true, onClick: async () => {
          if (!(await ui.confirm({ title: "Delete \"" + doc.name + "\"?", text: "The source and its features are removed for good.", danger: true }))) return;
          try {
            await Vuo.api.remove("sources", id);
            ui.toast("Deleted", "success");
            Vuo.go("/sources");
          } catch (e) {
            ui.toast(e.message, "danger");
          }
        } } : null,
      ] });
      const exp = ui.menu({ label: "Export", icon: "download", variant: "secondary", title: "Export", items: EXPORTS.map(([f, label]) => ({ label, onClick: () => startExport(f) })) });
      return [
        canWrite ? ui.button({ label: "Load more data", icon: "upload", href: "#/ingest" }) : null,
        ui.button({ label: "Style", icon: "edit", onClick: () => styleDialog(Vuo, doc, stats, reload) }),
        exp, more,
      ];
    }

    function draw() {
      const count = Number(doc.feature_count) || 0;
      const cats = doc.category ? h("span", null, "…") : null;
      if (cats) {
        Vuo.api.getOne("categories", doc.category, { signal: ctx.signal }).then((c) => { cats.textContent = String(c?.name ?? doc.category); },
          () => { cats.textContent = String(doc.category); });
      }
      const mapRoute = "/map?source=" + encodeURIComponent(id);
      replace(page,
        ui.pageHeader({ title: doc.name, subtitle: doc.description || null, back: { href: "#/sources", label: "Sources" }, actions: menus() }),
        ui.glance([{ label: "Kind", value: doc.kind || "vector" }, { label: "Status", value: doc.status || "ready" }, { label: "Items", value: count },
          { label: "Last changed", value: doc.updated_at ? Vuo.fmt.ago(doc.updated_at) : "—" }]),
        note,
        h("div", { class: "source-grid" },
          ui.card({ title: "Summary" }, ui.kv([["Kind", doc.kind], ["Status", doc.status || "ready"], ["Items", String(count)], ["Category", cats],
            ["Updated", doc.updated_at ? Vuo.fmt.time(doc.updated_at) : null], ["License", doc.license], ["Description", doc.description]])),
          ui.card({ title: "Map", actions: canOpen(Vuo, mapRoute) ? ui.button({ label: "Show on the map", small: true, href: "#" + mapRoute }) : null }, mapBox)),
        ui.card({ title: "First items" }, itemsBox),
        ui.card({ title: "Columns" }, columnsBox));
      drawMap();
      drawItems();
      drawColumns();
    }
    draw();
    return page;
  };
}
