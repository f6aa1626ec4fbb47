// The saved maps: the card browser over "maps.browse", with a first tile to start a new map.
import { h } from "../core/dom.js";
import { createBrowser } from "../core/browse.js";
import { mapCard } from "./maps-grid.js";

const CHIPS = [
  { id: "active", kind: "state", label: "Active" },
  { id: "archived", kind: "state", label: "Archived" },
  { id: "mine", kind: "flag", label: "Created by me" },
  { id: "shared", kind: "flag", label: "Shared with me" },
  { id: "favorites", kind: "flag", label: "Favorites" },
];

export function mapsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    let browser = null;
    browser = createBrowser({
      noun: "maps",
      chips: CHIPS,
      signal: ctx.signal,
      load: (args, { signal }) => Vuo.api.command("maps.browse", args, { signal }),
      people: async () => {
        const a = await Vuo.api.command("maps.colleagues", {}, { signal: ctx.signal });
        return (a?.items || []).map((p) => ({ id: p.id, name: String(p.name || p.email || p.id) }));
      },
      create: Vuo.can("workspaces:write") ? { label: "Create a new map", text: "Start from a blank map and add your data.", href: "#/map" } : null,
      renderCard: (item, { reload }) => mapCard(Vuo, item, { reload, signal: ctx.signal, favorites: () => !!browser?.state().favorites }),
    });
    ctx.onCleanup(() => browser.stop());
    return h("div", { class: "page maps-page" }, ui.pageHeader({ title: "Maps", subtitle: "Your saved maps and the ones shared with you." }), browser.el);
  };
}
