// The map editor (`/map`, `/maps/new`, `/maps/:id`): layers, clicks, measuring, notes, comparing, trying a
// model, details, saving and sharing; a saved map also has its dashboard, stories and comments.
import { h, replace } from "../core/dom.js";
import { VuoMap, resolveServer } from "../map/map.js";
import { parseBbox, collectionBounds, measure, formatArea, formatLength } from "../map/geo.js";
import { placeSearch, showPlace } from "../map/placesearch.js";
import { canOpen } from "../pages/can-open.js";
import { askText } from "../pages-data/lib.js";
import { saveBody, moveLayer, noteLayer, NOTES_ID, fitBox, toleranceKm, featureTitle, popupProps } from "./workspace-logic.js";
import { sourceLayer, publicUrl, firstBackground, backgroundLists, MARK_COLOR, DEFAULT_VIEW } from "./shared.js";
import { layerRows, addLayerDialog } from "./layerpanel.js";
import { compareTool } from "./compare-tool.js";
import { modelTool } from "./model-tool.js";
import { settingsDialog } from "./workspace-settings.js";
import { sharingFields } from "./sharing-fields.js";
import { dashboardView, storyTab, commentsTab } from "./workspace-views.js";

const FAILED = "Something went wrong. Please try again.";
const MEASURES = [
  ["line", "Distance", "Click points along a path."],
  ["polygon", "Area", "Click the corners of an area."],
  ["rectangle", "Rectangle", "Click two opposite corners."],
  ["circle", "Circle", "Click the centre, then the edge."],
  ["point", "Coordinates", "Click a spot."],
];
const NOTE_TOOLS = [["point", "Pin"], ["line", "Line"], ["polygon", "Area"]];

export async function loadCatalog(Vuo, signal) {
  const empty = { sources: [], servers: [], off: [], images: [], images_total: 0 };
  try {
    const a = await Vuo.api.command("maps.layer_catalog", {}, { signal });
    return { ...empty, ...(a || {}), sources: a?.sources || [], servers: a?.servers || [], off: a?.off || [], images: a?.images || [] };
  } catch (e) {
    if (e.name === "AbortError") throw e;
    return empty;
  }
}

// The feature popup: at most five features, each titled, with its layer and distance and up to 14 properties.
export function showPopup(Vuo, map, lonlat, entries, { onClose } = {}) {
  const ui = Vuo.ui;
  map.el.querySelector(".map-popup")?.remove();
  const close = () => {
    box.remove();
    if (onClose) onClose();
  };
  const box = h("div", { class: "map-popup card", role: "dialog", "aria-label": "Features here" },
    h("button", { type: "button", class: "btn btn-ghost btn-icon btn-sm map-popup-x", title: "Close", "aria-label": "Close", on: { click: close } }, ui.icon("x", 14)),
    entries.slice(0, 5).map((e) => h("section", { class: "map-popup-item" },
      h("h3", { class: "map-popup-title" }, featureTitle(e.feature)),
      h("p", { class: "small muted" }, [e.note ? "(note)" : String(e.layer ?? ""), typeof e.distance_km === "number" ? formatLength(e.distance_km) + " away" : null].filter(Boolean).join(" · ")),
      h("dl", { class: "map-popup-props" }, popupProps(e.feature?.properties).map(([k, v]) => [h("dt", null, k), h("dd", null, v)])))));
  map.el.appendChild(box);
  return { close };
}

// Clicks on a map: hits on drawn layers and notes, plus "maps.feature_info" for each visible data layer.
export async function clickFeatures(Vuo, map, info, layers, names, { signal, info: ask = (args) => Vuo.api.command("maps.feature_info", args, { signal }) } = {}) {
  const [lon, lat] = info.lonlat;
  const local = (info.hits || []).filter((x) => {
    const l = layers.find((y) => y.id === x.layer);
    return x.layer === NOTES_ID || (l && l.type === "geojson");
  }).map((x) => ({ feature: x.feature, note: x.layer === NOTES_ID, layer: names(x.layer) }));
  const tol = toleranceKm(lat, map.zoom);
  const data = layers.filter((l) => l.type === "source" && l.visible !== false && l.source);
  const answers = await Promise.all(data.map(async (l) => {
    try {
      const a = await ask({ source: l.source, lon, lat, tolerance_km: tol });
      return (a?.features || a?.items || []).map((f) => ({ feature: f, layer: l.name, distance_km: f.distance_km ?? f.properties?.distance_km }));
    } catch (e) {
      if (e.name !== "AbortError") Vuo.ui.toast(e.message || FAILED, "warning");
      return [];
    }
  }));
  return [...local, ...answers.flat()];
}

export function editorPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const id = ctx.params.id || null;
    const [doc, catalog] = await Promise.all([id ? Vuo.api.getOne("workspaces", id, { signal: ctx.signal }) : null, loadCatalog(Vuo, ctx.signal)]);
    const isNew = !doc;
    const m = doc ? { ...doc, layers: [...(doc.layers || [])], notes: [...(doc.notes || [])] }
      : { name: "", description: "", sharing: "org", shared_with: [], tags: [], notes: [], layers: [], auto_filters: [], auto_models: [], basemap: firstBackground(catalog.servers)?.id || "none" };
    let changed = new Set();
    let saving = false;
    let dirty = false;
    const mark = (flag = true) => {
      dirty = flag;
      ctx.setDirty(flag);
      unsaved.hidden = !flag;
      unsaved.style.display = flag ? "" : "none";
    };
    if (isNew && ctx.query.source) {
      const src = catalog.sources.find((s) => s.id === ctx.query.source) || (await Vuo.api.getOne("sources", ctx.query.source).catch(() => null));
      if (src) {
        m.layers.push(sourceLayer(src, 0));
        if (!m.name) m.name = String(src.name ?? "");
      }
    }
    const title = () => m.name || "New map";
    ctx.setTitle(title());

    const mapEl = h("div", { class: "editor-map", style: { position: "relative", height: "calc(100vh - 230px)", minHeight: "420px" } });
    const view = m.view && Array.isArray(m.view.center) ? m.view : DEFAULT_VIEW;
    const map = new VuoMap(mapEl, { center: view.center, zoom: view.zoom });
    // The element keeps its map, so the page's tools and checks can reach the same one.
    mapEl.vuoMap = map;
    ctx.onCleanup(() => map.destroy());
    const reported = new Set();
    map.on("layererror", ({ id: lid, message }) => {
      if (reported.has(lid)) return;
      reported.add(lid);
      ui.toast("A layer could not be loaded: " + message, "warning");
    });
    const setBackground = async () => {
      const srv = m.basemap && m.basemap !== "none" ? catalog.servers.find((s) => s.id === m.basemap) || (await resolveServer(m.basemap)) : null;
      if (!map.dead) map.setBasemap(srv || null);
    };
    setBackground();

    const boxOf = (l) => {
      if (l.type === "source") return parseBbox(catalog.sources.find((s) => s.id === l.source)?.bbox);
      if (l.type === "raster" || l.type === "grid") return parseBbox(catalog.images.find((p) => p.file === l.file)?.bbox);
      if (l.type === "geojson") return collectionBounds(l.data?.features || []);
      return null;
    };
    function sync() {
      const keep = new Set(m.layers.map((l) => l.id));
      for (const l of map.layers()) if (!l.id.startsWith("__") && !keep.has(l.id)) map.removeLayer(l.id);
      m.layers.forEach((l, i) => {
        const spec = { ...l, order: i };
        if (map.rec(l.id)) map.updateLayer(l.id, spec);
        else map.addLayer(spec);
      });
      map.addLayer(noteLayer(m.notes));
      drawLayers();
      compare.refresh();
    }
    function fitData() {
      const box = fitBox(m.layers, m.notes, boxOf);
      if (!box) return ui.toast("There is nothing with a location to zoom to yet.", "info");
      map.fitBounds(box, { padding: 50, maxZoom: 15 });
    }
    const ed = {
      map, catalog,
      layers: () => m.layers,
      state: () => m,
      change(lid, patch) {
        m.layers = m.layers.map((l) => (l.id === lid ? { ...l, ...patch } : l));
        mark();
        sync();
      },
      move(lid, dir) {
        m.layers = moveLayer(m.layers, lid, dir);
        mark();
        sync();
      },
      remove(lid) {
        m.layers = m.layers.filter((l) => l.id !== lid);
        mark();
        sync();
      },
      add(layer, box) {
        m.layers = [...m.layers.filter((l) => l.id !== layer.id), layer];
        mark();
        sync();
        const b = parseBbox(box) || boxOf(layer);
        if (b && layer.type !== "server") map.fitBounds(b, { padding: 50, maxZoom: 15 });
      },
      zoomTo(l) {
        const b = boxOf(l);
        if (!b) return ui.toast("This layer has no known extent yet. Pan the map to find its data.", "info");
        map.fitBounds(b, { padding: 50, maxZoom: 15 });
      },
      async reloadCatalog() {
        Object.assign(catalog, await loadCatalog(Vuo));
      },
    };
    // Only moves the person makes are changes; the map's own opening fit and resizes are not.
    let touched = false;
    let calm = 0;
    const touch = () => {
      touched = true;
      clearTimeout(calm);
    };
    const settle = () => {
      clearTimeout(calm);
      calm = setTimeout(() => { touched = false; }, 600);
    };
    for (const ev of ["pointerdown", "keydown"]) mapEl.addEventListener(ev, touch, { capture: true, passive: true });
    for (const ev of ["pointerup", "pointercancel", "keyup"]) mapEl.addEventListener(ev, settle, { capture: true, passive: true });
    mapEl.addEventListener("wheel", () => { touch(); settle(); }, { capture: true, passive: true });
    ctx.onCleanup(() => clearTimeout(calm));
    map.on("move", () => {
      if (touched) mark();
    });

    // ---- clicks
    let asked = 0;
    map.on("click", async (info) => {
      if (map.drawing) return;
      const n = ++asked;
      map.addMarker("click", info.lonlat, { color: MARK_COLOR });
      const names = (lid) => m.layers.find((l) => l.id === lid)?.name || "";
      const found = await clickFeatures(Vuo, map, info, m.layers, names, { signal: ctx.signal });
      if (n !== asked) return;
      if (!found.length) {
        map.removeMarker("click");
        map.el.querySelector(".map-popup")?.remove();
        return ui.toast("No features at this spot.", "info");
      }
      showPopup(Vuo, map, info.lonlat, found, { onClose: () => map.removeMarker("click") });
    });

    // ---- layers tab
    const layerList = h("div");
    const drawLayers = () => replace(layerList, layerRows(Vuo, ed));
    const compare = compareTool(Vuo, ed);
    const layersTab = h("div", { class: "editor-tab" },
      h("div", { class: "list-tools" }, ui.button({ label: "Add a layer", icon: "plus", small: true, variant: "primary", onClick: () => addLayerDialog(Vuo, ed) }),
        ui.button({ label: "Fit to data", icon: "maximize", small: true, onClick: fitData }), backgroundMenu()),
      layerList);

    function backgroundMenu() {
      const lists = backgroundLists(catalog.servers);
      const items = [];
      if (lists.free.length) items.push(...lists.free.map((s) => ({ label: "Free: " + s.name, current: m.basemap === s.id, onClick: () => pick(s.id) })));
      if (lists.paid.length) items.push(...lists.paid.map((s) => ({ label: "Paid: " + s.name, current: m.basemap === s.id, onClick: () => pick(s.id) })));
      items.push({ label: "No background", current: !m.basemap || m.basemap === "none", onClick: () => pick("none") });
      for (const s of catalog.off.filter((x) => x.basemap)) items.push({ label: "Off: add a key on the Services page · " + s.name, onClick: () => canOpen(Vuo, "/services") && Vuo.go("/services") });
      const pick = (bid) => {
        m.basemap = bid;
        mark();
        setBackground();
      };
      return ui.menu({ label: "Background", icon: "globe", items, variant: "secondary", title: "Background map" });
    }

    // ---- tools tab: measure, compare, model
    const measured = h("div", { class: "measure-out", "aria-live": "polite" });
    const hint = h("p", { class: "small muted", "aria-live": "polite" });
    let lastShape = null;
    async function measureShape(g) {
      lastShape = g;
      hint.textContent = "";
      map.addLayer({ id: "__measure", type: "geojson", order: 1001, data: { type: "FeatureCollection", features: [{ type: "Feature", geometry: g, properties: {} }] }, style: { color: MARK_COLOR, width: 2, fill_opacity: 0.15 } });
      let r;
      try {
        r = await Vuo.api.command("geo.measure", { geometry: g });
      } catch {
        r = measure(g);
      }
      const rows = [];
      if (r.area_km2 > 0) rows.push(["Area", formatArea(r.area_km2)], ["Around", formatLength(r.perimeter_km || 0)]);
      else if (r.length_km > 0) rows.push(["Length", formatLength(r.length_km)]);
      const c = r.centroid || measure(g).centroid;
      if (c) rows.push(["Centre", c[1].toFixed(5) + ", " + c[0].toFixed(5)]);
      rows.push(["Points", String(r.vertices ?? measure(g).vertices)]);
      replace(measured, ui.kv(rows),
        ui.button({ label: "Keep as a note", small: true, onClick: () => noteFrom(g) }),
        ui.button({ label: "Clear", small: true, variant: "ghost", onClick: clearMeasure }));
    }
    function clearMeasure() {
      map.removeLayer("__measure");
      lastShape = null;
      replace(measured);
    }
    const model = modelTool(Vuo, ed);
    ctx.onCleanup(() => model.stop());
    const toolsTab = h("div", { class: "editor-tab" },
      h("h3", null, "Measure"),
      h("div", { class: "list-tools", role: "toolbar", "aria-label": "Measure" }, MEASURES.map(([mode, label, text]) => ui.button({ label, small: true, onClick: () => {
        clearMeasure();
        hint.textContent = text;
        map.draw(mode, { onDone: measureShape, onCancel: () => { hint.textContent = ""; } });
      } }))),
      hint, measured, compare.el, model.el);

    // ---- notes
    const noteList = h("div");
    function drawNotes() {
      replace(noteList, m.notes.length ? h("ul", { class: "note-rows" }, m.notes.map((n, i) => h("li", { class: "note-row" },
        h("span", { class: "swatch", style: { background: n.color || MARK_COLOR } }), h("span", { class: "note-text" }, String(n.text || "Untitled note")),
        ui.button({ icon: "target", small: true, variant: "ghost", title: "Zoom to this note", onClick: () => {
          const b = fitBox([], [n], () => null);
          if (b) map.fitBounds(b, { padding: 80, maxZoom: 16 });
        } }),
        ui.button({ icon: "trash", small: true, variant: "ghost", title: "Delete note", onClick: () => { m.notes.splice(i, 1); mark(); sync(); drawNotes(); } }))))
        : h("p", { class: "muted" }, "No notes yet"));
    }
    let pending = null;
    const noteHint = h("p", { class: "small muted", "aria-live": "polite" });
    const addNote = ui.button({ label: "Add a note", small: true, variant: "primary", disabled: true, onClick: () => pending && noteFrom(pending) });
    function noteFrom(g) {
      const text = h("input", { type: "text", maxlength: 200, "aria-label": "Note" });
      const color = h("input", { type: "color", value: MARK_COLOR, "aria-label": "Colour" });
      const ok = ui.button({ label: "Add a note", variant: "primary", onClick: () => {
        m.notes.push({ geometry: g, text: text.value.trim().slice(0, 200), color: color.value });
        pending = null;
        addNote.disabled = true;
        noteHint.textContent = "";
        if (g === lastShape) clearMeasure();
        mark();
        sync();
        drawNotes();
        dlg.close();
      } });
      text.addEventListener("keydown", (e) => e.key === "Enter" && ok.click());
      const dlg = ui.modal({ title: "Add a note", content: [ui.field({ label: "Text" }, text), ui.field({ label: "Colour" }, color)], actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), ok] });
    }
    const notesTab = h("div", { class: "editor-tab" },
      h("div", { class: "list-tools" }, NOTE_TOOLS.map(([mode, label]) => ui.button({ label, small: true, onClick: () => {
        noteHint.textContent = "Draw the shape, then give it a name.";
        map.draw(mode, { onDone: (g) => { pending = g; addNote.disabled = false; } });
      } })), addNote), noteHint, noteList);

    // ---- details tab
    const detailsTab = h("div", { class: "editor-tab" },
      ui.field({ label: "Description" }, h("textarea", { rows: 3, on: { input: (e) => { m.description = e.target.value; mark(); } } }, m.description || "")),
      sharingFields(Vuo, m, (s) => { m.sharing = s.sharing; m.shared_with = s.shared_with; mark(); }),
      (() => {
        const box = h("input", { type: "text", value: (m.tags || []).join(", "), "aria-label": "Tags", on: { change: () => { m.tags = box.value.split(",").map((t) => t.trim()).filter(Boolean); mark(); } } });
        return ui.field({ label: "Tags" }, box);
      })());

    // ---- saving
    const nameBox = h("input", { type: "text", class: "editor-name", maxlength: 120, value: m.name || "", "aria-label": "Map name", placeholder: "Name this map",
      on: { input: () => { m.name = nameBox.value; mark(); } } });
    const unsaved = h("span", { class: "badge tone-warning", hidden: true, style: { display: "none" } }, "Unsaved changes");
    async function save({ asNew = false, name } = {}) {
      if (saving) return null;
      const current = { ...m, name: name ?? m.name, view: map.getView() };
      current.view = { center: current.view.center, zoom: current.view.zoom };
      if (!String(current.name || "").trim()) {
        ui.toast("Give the map a name first.", "danger");
        return null;
      }
      saving = true;
      try {
        const creating = isNew || asNew;
        const body = saveBody(current, { isNew: creating, changed });
        if (creating && m.thumbnail && changed.has("thumbnail")) body.thumbnail = m.thumbnail;
        const stored = creating ? await Vuo.api.create("workspaces", body) : await Vuo.api.update("workspaces", m.id, body);
        changed = new Set();
        mark(false);
        if (creating) {
          ui.toast("Saved as a new map.", "success");
          Vuo.go("/maps/" + encodeURIComponent(stored.id), { replace: isNew });
        } else {
          Object.assign(m, { updated_at: stored.updated_at });
          ui.toast("Map saved.", "success");
        }
        return stored;
      } catch (e) {
        ui.toast(e.message || "The map could not be saved.", "danger");
        return null;
      } finally {
        saving = false;
      }
    }
    const saveBtn = ui.button({ label: "Save", icon: "check", variant: "primary", onClick: () => save() });

    // ---- more menu
    async function shareDialog() {
      if (isNew) return save();
      let fresh = null;
      const body = h("div");
      const draw = () => {
        if (fresh) {
          const link = publicUrl(location.origin, location.pathname, "workspace", fresh);
          replace(body, h("p", null, "Anyone with this link can see the map, without signing in. They cannot change it."),
            h("input", { type: "text", readOnly: true, value: link, class: "share-link", "aria-label": "Public link" }),
            ui.button({ label: "Copy link", icon: "copy", small: true, onClick: () => ui.copy(link) }),
            h("p", { class: "small" }, "The link is shown only now. Copy it before you close this."), stopBtn());
        } else if (m.public_token) {
          replace(body, h("p", null, "This map has a public link."), h("p", { class: "small muted" }, "Stop sharing, then create a new link to get another one."), stopBtn());
        } else {
          const create = ui.button({ label: "Create a public link", variant: "primary", small: true });
          create.addEventListener("click", ui.busy(create, async () => {
            try {
              const a = await Vuo.api.action("workspaces", m.id, "share_public", {});
              if (a && typeof a.token === "string") fresh = a.token;
              const again = await Vuo.api.getOne("workspaces", m.id);
              m.public_token = again.public_token || (a?.shared ? "set" : m.public_token);
              draw();
            } catch (e) {
              ui.toast(e.message || FAILED, "danger");
            }
          }));
          replace(body, h("p", null, "Create a link that anyone can open without signing in. Data marked as sensitive is never shown on a public map."), create);
        }
      };
      const stopBtn = () => ui.button({ label: "Stop sharing", variant: "danger", small: true, onClick: async () => {
        try {
          await Vuo.api.action("workspaces", m.id, "unshare", {});
          m.public_token = null;
          fresh = null;
          ui.toast("The public link no longer works.", "success");
          draw();
        } catch (e) {
          ui.toast(e.message || FAILED, "danger");
        }
      } });
      draw();
      const dlg = ui.modal({ title: "Share a public link", content: body, actions: [ui.button({ label: "Close", onClick: () => dlg.close() })] });
    }
    async function preview() {
      try {
        const a = await Vuo.api.command("maps.preview", { workspace: m.id });
        const n = Number(a?.shapes ?? a?.count ?? 0);
        const k = Number(a?.skipped ?? a?.layers_skipped ?? 0);
        ui.toast("Preview made from " + n + " shape" + (n === 1 ? "" : "s") + "." + (k ? " " + k + " layer(s) could not be read." : ""), "success");
        const again = await Vuo.api.getOne("workspaces", m.id);
        m.thumbnail = again.thumbnail;
      } catch (e) {
        ui.toast(e.message || FAILED, "danger");
      }
    }
    const moreItems = [
      { label: "Settings (privacy, filters, models)", icon: "settings", onClick: () => settingsDialog(Vuo, ed, (next, ch) => {
        Object.assign(m, next);
        for (const k of ch) changed.add(k);
        nameBox.value = m.name || "";
        sync();
        save();
      }) },
      { label: "Save as a new map", icon: "copy", onClick: async () => {
        const name = await askText(Vuo, "Save as a new map", "Name", "Save");
        if (name === undefined) return;
        save({ asNew: true, name: name || (m.name || "Map") + " copy" });
      } },
      { label: isNew ? "Share (saves first)" : "Share a public link", icon: "link", onClick: shareDialog },
      !isNew && Vuo.hasCommand("maps.preview") && Vuo.can("maps:write") ? { label: "Make a preview picture", icon: "image", onClick: preview } : null,
      !isNew && Vuo.can("workspaces:delete") ? { label: "Delete this map", icon: "trash", danger: true, onClick: async () => {
        if (!(await ui.confirm({ title: "Delete this map?", text: "The map is removed for everyone. Your data is not touched.", danger: true }))) return;
        try {
          await Vuo.api.remove("workspaces", m.id);
          mark(false);
          ui.toast("Map deleted.", "success");
          Vuo.go("/maps");
        } catch (e) {
          ui.toast(e.message || FAILED, "danger");
        }
      } } : null,
      { label: "Full screen", icon: "maximize", onClick: () => page.classList.toggle("is-fullscreen") },
    ];
    const onKey = (e) => {
      if (e.key === "Escape" && !map.drawing && page.classList.contains("is-fullscreen")) page.classList.remove("is-fullscreen");
    };
    document.addEventListener("keydown", onKey);
    ctx.onCleanup(() => document.removeEventListener("keydown", onKey));

    const side = ui.tabs({ items: [
      { id: "layers", label: "Layers", render: () => layersTab },
      { id: "tools", label: "Tools", render: () => toolsTab },
      { id: "notes", label: "Notes", render: () => notesTab },
      { id: "details", label: "Details", render: () => detailsTab },
    ], onChange: (tid) => tid === "tools" && model.open() });
    const search = placeSearch({ onPick: (r) => showPlace(map, r) });
    const explore = h("div", { class: "editor", style: { display: "grid", gridTemplateColumns: "minmax(280px, 360px) 1fr", gap: "12px" } },
      h("aside", { class: "editor-side" }, side.el), h("div", { class: "editor-main" }, search.el, mapEl));
    const head = h("div", { class: "editor-head list-tools" }, nameBox, unsaved, saveBtn, ui.menu({ items: moreItems, title: "More" }));
    const page = h("div", { class: "page editor-page" }, head);
    if (isNew) page.appendChild(explore);
    else {
      const tabs = ui.tabs({ items: [
        { id: "explore", label: "Exploration", render: () => explore },
        { id: "dashboard", label: "Dashboard", render: () => (Vuo.hasCommand("maps.dashboard") ? dashboardView(Vuo, m) : ui.empty({ title: "No dashboard here" })) },
        { id: "story", label: "Story", render: () => (Vuo.hasResource("stories") ? storyTab(Vuo, m) : ui.empty({ title: "No stories here" })) },
        { id: "comments", label: "Comments", render: () => commentsTab(Vuo, m) },
      ] });
      page.appendChild(tabs.el);
    }
    sync();
    drawNotes();
    const fitNow = (!m.view && m.layers.length) || (isNew && ctx.query.source);
    if (fitNow) {
      const b = fitBox(m.layers, m.notes, boxOf);
      if (b) map.fitBounds(b, { padding: 50, maxZoom: 15 });
    }
    if (isNew && ctx.query.source && m.layers.length) {
      ctx.setTitle(title());
      mark();
    }
    return page;
  };
}
