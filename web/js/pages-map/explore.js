// Explore: nothing is saved. The person's data and layers on a flat map, or on the 3D globe.
import { h, replace } from "../core/dom.js";
import { VuoMap } from "../map/map.js";
import { parseBbox, unionBounds } from "../map/geo.js";
import { placeSearch, showPlace } from "../map/placesearch.js";
import { canOpen } from "../pages/can-open.js";
import { loadCatalog, showPopup, clickFeatures } from "./editor.js";
import { sourceLayer, firstBackground, MARK_COLOR } from "./shared.js";
import { layerBrowser, pictureLayer, serverLayer } from "./layerbrowser.js";

const SEARCH_FROM = 9;

export function explorePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const catalog = await loadCatalog(Vuo, ctx.signal);
    const mapEl = h("div", { class: "explore-map", style: { position: "absolute", inset: "0" } });
    const globeEl = h("div", { class: "explore-globe", style: { position: "absolute", inset: "0" }, hidden: true });
    const stage = h("div", { class: "explore-stage", style: { position: "relative", height: "calc(100vh - 150px)", minHeight: "420px" } }, mapEl, globeEl);
    const map = new VuoMap(mapEl, {});
    mapEl.vuoMap = map;
    ctx.onCleanup(() => map.destroy());
    const bg = firstBackground(catalog.servers);
    if (bg) map.setBasemap(bg);
    const sources = catalog.sources.filter((s) => s.kind !== "raster");
    const all = unionBounds(...sources.map((s) => parseBbox(s.bbox)).filter(Boolean));
    if (all) map.fitBounds(all, { padding: 60, maxZoom: 12 });
    let globe = null;
    let flatZoom = map.zoom;
    let stopFollow = null;
    ctx.onCleanup(() => {
      stopFollow?.();
      globe?.destroy();
    });
    const names = new Map();
    async function toGlobe() {
      if (!globe) {
        try {
          const [{ VuoGlobe }, { globeFeeds, followMap }] = await Promise.all([import("../map/globe.js"), import("../map/globe-feeds.js")]);
          globeEl.hidden = false;
          globe = new VuoGlobe(globeEl, { ...globeFeeds(map), insetLeft: () => (globeEl.clientWidth > 700 ? 354 : 0), onClick: globeClick });
          stopFollow = followMap(map, () => globe);
        } catch (e) {
          globeEl.hidden = true;
          ui.toast("The globe could not be started: " + (e.message || e), "danger");
          return false;
        }
      }
      const v = map.getView();
      flatZoom = map.zoom;
      globe.setView({ lon: v.center[0], lat: v.center[1], scale: 1 });
      // The flat map zooms out so all its data stays loaded for the globe.
      map.setView(v.center, 1);
      globeEl.hidden = false;
      mapEl.style.visibility = "hidden";
      return true;
    }
    function toFlat() {
      if (!globe) return;
      const c = globe.getCenter();
      globeEl.hidden = true;
      mapEl.style.visibility = "";
      map.setView([c.lon, c.lat], Math.max(flatZoom, 3));
    }
    const ticked = () => map.layers().filter((l) => l.type === "source");
    async function globeClick(e) {
      const tol = Math.min(50, Math.max(0.01, (10 * 6371) / (globe.radius || 1)));
      await clicked({ lonlat: e.lonlat, hits: [] }, tol);
    }
    async function clicked(info, tol) {
      map.addMarker("click", info.lonlat, { color: MARK_COLOR });
      const found = await clickFeatures(Vuo, map, info, ticked(), (id) => names.get(id) || "", {
        signal: ctx.signal,
        info: tol ? (args) => Vuo.api.command("maps.feature_info", { ...args, tolerance_km: tol }, { signal: ctx.signal }) : undefined,
      });
      if (!found.length) {
        map.removeMarker("click");
        return ui.toast("No features at this spot.", "info");
      }
      showPopup(Vuo, map, info.lonlat, found, { onClose: () => map.removeMarker("click") });
    }
    map.on("click", (info) => clicked(info));

    // ---- the side panel
    const flatBtn = h("button", { type: "button", class: "btn btn-sm btn-primary", "aria-pressed": "true" }, "Flat map");
    const globeBtn = h("button", { type: "button", class: "btn btn-sm btn-secondary", "aria-pressed": "false" }, "3D globe");
    const mark = (isGlobe) => {
      flatBtn.className = "btn btn-sm " + (isGlobe ? "btn-secondary" : "btn-primary");
      globeBtn.className = "btn btn-sm " + (isGlobe ? "btn-primary" : "btn-secondary");
      flatBtn.setAttribute("aria-pressed", String(!isGlobe));
      globeBtn.setAttribute("aria-pressed", String(isGlobe));
    };
    flatBtn.addEventListener("click", () => { toFlat(); mark(false); });
    globeBtn.addEventListener("click", async () => { if (await toGlobe()) mark(true); });
    const offBg = catalog.off.filter((s) => s.basemap).length;
    const bgLine = offBg && canOpen(Vuo, "/services")
      ? h("p", { class: "small muted" }, offBg + " more background map" + (offBg === 1 ? " needs" : "s need") + " a key. ", h("a", { href: "#/services" }, "Open Services")) : null;
    const dataRows = h("ul", { class: "explore-data" });
    const nothing = h("p", { class: "muted", hidden: true }, "Nothing found");
    const rowsOf = sources.map((s, i) => {
      const id = "src-" + s.id;
      const tick = h("input", { type: "checkbox", "aria-label": "Show " + String(s.name ?? ""), on: { change: () => {
        if (tick.checked) {
          map.addLayer({ ...sourceLayer(s, i, id) });
          names.set(id, s.name);
          const b = parseBbox(s.bbox);
          if (b) map.fitBounds(b, { padding: 60, maxZoom: 15 });
        } else map.removeLayer(id);
      } } });
      const li = h("li", { dataset: { name: String(s.name ?? "").toLowerCase() } }, h("label", { class: "check" }, tick, " ", String(s.name ?? "")),
        h("span", { class: "small muted" }, " " + [s.kind, (Number(s.feature_count) || 0) + " items"].filter(Boolean).join(" · ")));
      return li;
    });
    replace(dataRows, rowsOf);
    let search = null;
    if (sources.length >= SEARCH_FROM) {
      search = h("input", { type: "search", class: "list-search", placeholder: "Search your data", "aria-label": "Search your data", on: { input: () => {
        const q = search.value.trim().toLowerCase();
        let shown = 0;
        for (const li of rowsOf) {
          li.hidden = !!q && !li.dataset.name.includes(q);
          if (!li.hidden) shown += 1;
        }
        nothing.hidden = shown > 0;
      } } });
    }
    const noData = !sources.length
      ? h("p", { class: "muted" }, canOpen(Vuo, "/ingest") ? ["Nothing loaded yet. ", h("a", { href: "#/ingest" }, "Load data")] : "No data yet.") : null;
    const browser = layerBrowser(Vuo, { catalog, mode: "toggle",
      isOn: (r) => !!map.rec("x" + (r.key || r.id)),
      onToggle: async (r, on, { opacity, date }) => {
        const id = "x" + (r.key || r.id);
        if (!on) return map.removeLayer(id);
        const layer = r.own ? { ...pictureLayer(r, id), opacity } : { ...serverLayer(r, date, id), opacity };
        if (map.rec(id)) return map.updateLayer(id, layer);
        map.addLayer(layer);
        if (r.own) {
          let b = parseBbox(r.bbox);
          if (!b && r.file) b = parseBbox((await Vuo.api.command("geo.raster_info", { file: r.file }).catch(() => null))?.bbox);
          if (b) map.fitBounds(b, { padding: 60, maxZoom: 15 });
        }
      } });
    ctx.onCleanup(() => browser.stop());
    const place = placeSearch({ onPick: (r) => {
      showPlace(map, r);
      if (globe && !globeEl.hidden) {
        const b = Array.isArray(r.bbox) ? r.bbox : null;
        const side = b ? Math.max(0.01, b[2] - b[0], b[3] - b[1]) : 0.01;
        globe.setView({ lon: Number(r.lon), lat: Number(r.lat), scale: Math.min(6, Math.max(1, 90 / side)) });
      }
    } });
    const panel = h("aside", { class: "explore-panel card", style: { position: "absolute", left: "12px", top: "12px", bottom: "12px", width: "330px", overflow: "auto", zIndex: 5, padding: "12px" } },
      h("div", { class: "list-tools", role: "group", "aria-label": "Map or globe" }, flatBtn, globeBtn), place.el,
      h("h3", null, "Background map"), h("p", { class: "small" }, bg ? String(bg.name ?? "") : "No background"), bgLine,
      h("h3", null, "Your data"), search, noData, dataRows, nothing,
      h("h3", null, "Pictures and layers"), browser.el);
    stage.appendChild(panel);
    return h("div", { class: "page explore-page" }, stage);
  };
}
