// Find a place: a large place search above a map; a click names the spot through the reverse look-up.
import { h, replace } from "../core/dom.js";
import { VuoMap, defaultBasemap } from "../map/map.js";
import { placeSearch, showPlace } from "../map/placesearch.js";
import { MARK_COLOR } from "./shared.js";

export function searchMapPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const mapEl = h("div", { class: "search-map", style: { position: "relative", height: "calc(100vh - 260px)", minHeight: "380px" } });
    const map = new VuoMap(mapEl, {});
    ctx.onCleanup(() => map.destroy());
    defaultBasemap().then((b) => b && !map.dead && map.setBasemap(b));
    const out = h("div", { class: "place-out", "aria-live": "polite" });
    const coords = (lat, lon) => Number(lat).toFixed(5) + ", " + Number(lon).toFixed(5);
    const search = placeSearch({ placeholder: "Type a place, a country or coordinates, like 25.2, 55.3", onPick: (r) => {
      asked += 1;
      map.removeMarker("here");
      showPlace(map, r);
      const c = coords(r.lat, r.lon);
      replace(out, ui.card({ title: String(r.name ?? ""), subtitle: r.kind ? String(r.kind) : null }, h("p", { class: "mono" }, c),
        ui.button({ label: "Copy coordinates", icon: "copy", small: true, onClick: () => ui.copy(c) })));
    } });
    search.el.classList.add("search-map-box");
    let asked = 0;
    map.on("click", async (info) => {
      const n = ++asked;
      const [lon, lat] = info.lonlat;
      map.removeMarker("place");
      map.addMarker("here", [lon, lat], { color: MARK_COLOR });
      const c = coords(lat, lon);
      const name = h("p", null, "Looking up the name…");
      replace(out, ui.card({ title: "Here" }, name, h("p", { class: "mono" }, c), ui.button({ label: "Copy coordinates", icon: "copy", small: true, onClick: () => ui.copy(c) })));
      try {
        const a = Vuo.hasCommand("geo.reverse") ? await Vuo.api.command("geo.reverse", { lat, lon }, { signal: ctx.signal }) : null;
        if (n !== asked) return;
        const place = a?.name || a?.place?.name;
        const country = a?.country?.name || a?.country;
        replace(name, place ? String(place) : "Dropped pin", country && typeof country === "string" ? h("span", { class: "muted" }, " · In " + country) : null);
      } catch (e) {
        if (n === asked && e.name !== "AbortError") name.textContent = "Dropped pin";
      }
    });
    return h("div", { class: "page" }, ui.pageHeader({ title: "Find a place" }), search.el, out, mapEl);
  };
}
