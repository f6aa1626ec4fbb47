// What a globe draws, taken from a living flat map: its basemap, tile and grid layers and its data.
import { serverSource, tileZoom } from "./layers.js";

function tileFeed(map, source, alpha, filter) {
  return {
    alpha,
    filter,
    // Only within the source's zoom range; above it the globe simply keeps the coarser tiles.
    tile(z, x, y) {
      if (tileZoom(source, z) !== z) return null;
      const t = map.tile(source.address(z, x, y), "globe");
      return { img: t.img, ok: t.loaded };
    },
  };
}

export function globeFeeds(map, fallbackColor) {
  return {
    tileLayers() {
      map.cache.begin("globe");
      const out = [];
      if (map.basemapSource) out.push(tileFeed(map, map.basemapSource, 1, map.basemapFilter()));
      const grids = [];
      for (const rec of map.sorted()) {
        const s = rec.spec;
        if (s.visible === false) continue;
        const alpha = typeof s.opacity === "number" ? s.opacity : 1;
        if (s.type === "server" || s.type === "raster") {
          const src = map.layerSource(rec);
          if (src) out.push(tileFeed(map, src, alpha, "none"));
        } else if (s.type === "grid" && rec.pic) grids.push({ patch: rec.pic, alpha });
      }
      return out.concat(grids);
    },
    vectorLayers() {
      const out = [];
      for (const rec of map.sorted()) {
        const s = rec.spec;
        if (s.visible === false || !(s.type === "geojson" || s.type === "source") || !rec.items.length) continue;
        const style = s.style || {};
        out.push({
          features: rec.items.map((it) => it.feature),
          color: map.color(style.color) || fallbackColor || map.palette.accent,
          width: typeof style.width === "number" ? style.width : 2,
          fill: typeof style.fill_opacity === "number" ? style.fill_opacity : 0.25,
        });
      }
      return out;
    },
  };
}

// Redraws the globe whenever the flat map draws a frame or a layer finishes loading.
export function followMap(map, getGlobe) {
  const redraw = () => {
    const g = getGlobe();
    if (g) g.request();
  };
  const offFrame = map.onFrame(redraw);
  const offLoad = map.on("layerload", redraw);
  return () => {
    offFrame();
    offLoad();
  };
}
