// The map page group. Its first act is to give every form's geometry field a drawing map; a page whose
// server side is not in the catalogue is not registered.
import { installGeoPicker } from "../map/geopicker.js";
import { mapsPage } from "./maps.js";
import { editorPage } from "./editor.js";
import { aoisPage, aoiPage } from "./aois.js";
import { feedsPage, feedPage } from "./geostreams.js";
import { worldviewPage } from "./worldview.js";
import { explorePage } from "./explore.js";
import { searchMapPage } from "./searchmap.js";
import { storiesPage, storyPage } from "./stories.js";
import { playerPage } from "./player.js";
import { publicMapPage, publicStoryPage } from "./public.js";

export function register(Vuo) {
  installGeoPicker();
  const menu = (icon, order) => ({ group: "maps", icon, order });
  // The maps' data come from "maps.browse", "maps.colleagues" and "maps.layer_catalog": they need "maps:read" too.
  if (Vuo.hasResource("workspaces") && Vuo.hasCommand("maps.browse") && Vuo.can("maps:read")) {
    Vuo.route("/maps", { title: "Maps", feature: "maps", perm: "workspaces:read", menu: menu("map", 1), render: mapsPage(Vuo) });
    const editor = { title: "Map", feature: "maps", perm: "workspaces:read", render: editorPage(Vuo) };
    for (const p of ["/maps/new", "/maps/:id", "/map"]) Vuo.route(p, editor);
  }
  if (Vuo.hasResource("aois")) {
    Vuo.route("/aois", { title: "Areas of interest", feature: "maps", perm: "aois:read", menu: menu("layers", 2), render: aoisPage(Vuo) });
    for (const p of ["/aois/new", "/aois/:id"]) Vuo.route(p, { title: "Area", perm: "aois:read", render: aoiPage(Vuo) });
  }
  if (Vuo.hasResource("geostreams")) {
    Vuo.route("/geostreams", { title: "Live feeds", feature: "maps", perm: "geostreams:read", menu: menu("refresh", 5), render: feedsPage(Vuo) });
    for (const p of ["/geostreams/new", "/geostreams/:id"]) Vuo.route(p, { title: "Live feed", perm: "geostreams:read", render: feedPage(Vuo) });
  }
  if (Vuo.hasCommand("maps.events") && Vuo.can("maps:read")) {
    Vuo.route("/worldview", { title: "World view", feature: "maps", perm: "world_events:read", menu: menu("globe", 3), render: worldviewPage(Vuo) });
  }
  if (Vuo.hasCommand("maps.layer_catalog")) {
    Vuo.route("/explore", { title: "Explore", feature: "maps", menu: menu("globe", 0), render: explorePage(Vuo) });
  }
  if (Vuo.hasCommand("geo.search_place")) {
    Vuo.route("/search-map", { title: "Find a place", feature: "maps", menu: menu("search", 6), render: searchMapPage(Vuo) });
  }
  if (Vuo.hasResource("stories")) {
    Vuo.route("/stories", { title: "Stories", feature: "maps", perm: "stories:read", menu: menu("star", 4), render: storiesPage(Vuo) });
    Vuo.route("/stories/new", { title: "New story", perm: "stories:read", render: storyPage(Vuo) });
    Vuo.route("/stories/:id", { title: "Story", perm: "stories:read", render: storyPage(Vuo) });
    Vuo.route("/stories/:id/play", { title: "Story", perm: "stories:read", render: playerPage(Vuo) });
  }
  if (Vuo.hasCommand("maps.public_workspace")) Vuo.route("/p/workspace/:token", { title: "Shared map", public: true, render: publicMapPage(Vuo) });
  if (Vuo.hasCommand("maps.public_story")) Vuo.route("/p/story/:token", { title: "Shared story", public: true, render: publicStoryPage(Vuo) });
  Vuo.menu.hide("/workspaces");
}
