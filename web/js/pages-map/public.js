// The two public pages: a shared map and a shared story, opened by anyone with the link. They ask as a
// visitor even when someone is signed in, so nobody's own services, data or name mix into a shared page.
import { h } from "../core/dom.js";
import { VuoMap } from "../map/map.js";
import { collectionBounds } from "../map/geo.js";
import { noteLayer } from "./workspace-logic.js";
import { DEFAULT_VIEW } from "./shared.js";
import { showPopup, clickFeatures } from "./editor.js";
import { storyPlayer } from "./player.js";

const AS_VISITOR = { anonymous: true };

function gone(Vuo, title, text) {
  return h("div", { class: "page public-page" }, Vuo.ui.empty({ title, text, icon: "link" }));
}

const ask = (Vuo, name, args, signal) => Vuo.api.command(name, args, { ...AS_VISITOR, signal });

export function publicMapPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const token = ctx.params.token;
    let shared;
    try {
      shared = await ask(Vuo, "maps.public_workspace", { token }, ctx.signal);
    } catch (e) {
      if (e.status === 404) return gone(Vuo, "This map is not available", "This link is not valid, or the map is no longer shared.");
      throw e;
    }
    ctx.setTitle(String(shared.name || "Shared map"));
    const mapEl = h("div", { class: "public-map", style: { position: "relative", height: "calc(100vh - 120px)", minHeight: "360px" } });
    const view = shared.view && Array.isArray(shared.view.center) ? shared.view : DEFAULT_VIEW;
    const map = new VuoMap(mapEl, {
      center: view.center, zoom: view.zoom,
      // Only the shared map's own data layers, through the public command; server layers stay undrawn.
      loader: (layer, bbox, signal) => ask(Vuo, "maps.public_features", { token, layer: layer.id, bbox, limit: 5000 }, signal),
      serverResolver: () => Promise.resolve(null),
    });
    mapEl.vuoMap = map;
    ctx.onCleanup(() => map.destroy());
    // The server has already chosen the background; null means none.
    if (shared.basemap && typeof shared.basemap === "object") map.setBasemap(shared.basemap);
    const layers = (Array.isArray(shared.layers) ? shared.layers : []).filter((l) => l && l.id);
    const grids = layers.some((l) => l.type === "grid");
    const drawn = layers.filter((l) => l.type === "source" || l.type === "geojson" || l.type === "server");
    drawn.forEach((l, i) => map.addLayer({ ...l, order: i }));
    map.addLayer(noteLayer(shared.notes || []));
    let fitted = !!(shared.view && Array.isArray(shared.view.center));
    map.on("layerload", ({ id }) => {
      if (fitted) return;
      fitted = true;
      const box = collectionBounds(map.layerFeatures(id));
      if (box) map.fitBounds(box, { padding: 50, maxZoom: 15 });
    });
    map.on("layererror", () => {});
    if (!fitted) {
      const box = collectionBounds(drawn.filter((l) => l.type === "geojson").flatMap((l) => l.data?.features || []));
      if (box) {
        fitted = true;
        map.fitBounds(box, { padding: 50, maxZoom: 15 });
      }
    }
    let asked = 0;
    map.on("click", async (info) => {
      const n = ++asked;
      const names = (lid) => layers.find((l) => l.id === lid)?.name || "";
      // Data layers are asked through the public features of the spot's small box.
      const found = await clickFeatures(Vuo, map, info, layers, names, { signal: ctx.signal, info: async (args) => {
        const layer = layers.find((l) => l.source === args.source && l.type === "source");
        const d = args.tolerance_km / 111.32;
        const c = Math.max(0.01, Math.cos((args.lat * Math.PI) / 180));
        const a = await ask(Vuo, "maps.public_features", { token, layer: layer.id, bbox: [args.lon - d / c, args.lat - d, args.lon + d / c, args.lat + d], limit: 5 }, ctx.signal);
        return { features: a?.features || [] };
      } });
      if (n !== asked) return;
      if (!found.length) return ui.toast("No features at this spot.", "info");
      showPopup(Vuo, map, info.lonlat, found);
    });
    return h("div", { class: "page public-page" },
      h("header", { class: "public-head" }, h("h1", { class: "page-title" }, String(shared.name ?? "")),
        shared.description ? h("p", { class: "muted" }, String(shared.description)) : null),
      grids ? h("p", { class: "small muted public-note" }, "Grids are not shown on shared maps.") : null,
      mapEl,
      h("footer", { class: "public-foot small muted" }, "Shared with Vuo Zurur. This map is read-only."));
  };
}

export function publicStoryPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    let story;
    try {
      story = await ask(Vuo, "maps.public_story", { token: ctx.params.token }, ctx.signal);
    } catch (e) {
      if (e.status === 404) return gone(Vuo, "This story is not available", "This link is not valid, or the story is no longer published.");
      throw e;
    }
    ctx.setTitle(String(story.title || "Shared story"));
    // A story link opens no map's data: only drawn shapes and the events' own shapes, with no background.
    const player = storyPlayer(Vuo, story, { layerOk: (l) => l && l.type === "geojson", mapOptions: { serverResolver: () => Promise.resolve(null) } });
    ctx.onCleanup(() => player.stop());
    return h("div", { class: "page public-page" }, player.el,
      h("footer", { class: "public-foot small muted" }, "Shared with Vuo Zurur. This story is read-only."));
  };
}
