// The story player: the story's text beside a map that flies to each scene's view and shows its layers.
import { h, replace } from "../core/dom.js";
import { markdown } from "../core/markdown.js";
import { VuoMap } from "../map/map.js";
import { geomBounds } from "../map/geo.js";
import { SEVERITIES, DEFAULT_VIEW } from "./shared.js";

const SECONDS = 8;

// `events` maps an event id to its feature; a scene's `event` may also hold the feature itself.
// `layerOk(layer)` says which scene layers are drawn (the public page draws only drawn shapes).
export function storyPlayer(Vuo, story, { events = new Map(), layerOk = () => true, basemap = null, mapOptions = {} } = {}) {
  const ui = Vuo.ui;
  const scenes = Array.isArray(story.scenes) ? story.scenes : [];
  const text = h("div", { class: "player-text" });
  const mapEl = h("div", { class: "player-map", style: { position: "relative", height: "calc(100vh - 200px)", minHeight: "380px" } });
  const el = h("div", { class: "player", style: { display: "grid", gridTemplateColumns: "minmax(280px, 380px) 1fr", gap: "12px" } }, text, mapEl);
  if (!scenes.length) {
    replace(text, h("h2", null, String(story.title ?? "")), ui.empty({ title: "This story has no scenes yet.", icon: "star" }));
    return { el, stop() {} };
  }
  const map = new VuoMap(mapEl, { center: DEFAULT_VIEW.center, zoom: DEFAULT_VIEW.zoom, ...mapOptions });
  if (basemap) map.setBasemap(basemap);
  let at = 0;
  let timer = 0;
  let playing = false;
  let shown = [];
  const eventOf = (s) => (s.event && typeof s.event === "object" ? s.event : events.get(s.event) || null);
  function showScene(i) {
    at = i;
    const s = scenes[i] || {};
    for (const id of shown) map.removeLayer(id);
    shown = [];
    (Array.isArray(s.layers) ? s.layers : []).filter(layerOk).forEach((l, n) => {
      const id = "scene-" + n + "-" + String(l.id ?? n);
      map.addLayer({ ...l, id, order: n });
      shown.push(id);
    });
    map.removeMarker("event");
    const ev = eventOf(s);
    map.highlight(null);
    if (ev && ev.geometry) {
      if (ev.geometry.type === "Point") map.addMarker("event", ev.geometry.coordinates, { color: SEVERITIES[ev.properties?.severity] || SEVERITIES.info, label: ev.properties?.title });
      else map.highlight(ev);
    }
    const v = s.view && Array.isArray(s.view.center) ? s.view : DEFAULT_VIEW;
    map.flyTo({ center: v.center, zoom: v.zoom });
    const p = (ev && ev.properties) || {};
    replace(text,
      h("h2", { class: "player-title" }, String(story.title ?? "")),
      story.summary ? h("p", { class: "muted" }, String(story.summary)) : null,
      h("p", { class: "small player-count" }, "Scene " + (i + 1) + " of " + scenes.length),
      h("h3", { class: "player-scene" }, String(s.title || "Scene " + (i + 1))),
      h("div", { class: "player-body" }, markdown(s.text || "")),
      ev ? ui.card({ title: String(p.title ?? "Event"), subtitle: p.starts_at ? Vuo.fmt.time(p.starts_at) : null },
        p.summary ? h("p", null, String(p.summary)) : null,
        ev.geometry ? ui.button({ label: "Zoom to the event", small: true, variant: "ghost", onClick: () => {
          const b = geomBounds(ev.geometry);
          if (b) map.fitBounds(b, { padding: 80, maxZoom: 12 });
        } }) : null) : null,
      h("div", { class: "player-scenes", role: "group", "aria-label": "Scenes" }, scenes.map((_, n) => h("button", { type: "button",
        class: ["btn", "btn-sm", n === i ? "btn-primary" : "btn-secondary"], "aria-current": n === i ? "step" : null, on: { click: () => { pause(); showScene(n); } } }, String(n + 1)))),
      h("div", { class: "list-tools" },
        ui.button({ label: "Previous", small: true, disabled: i === 0, onClick: () => { pause(); showScene(i - 1); } }),
        ui.button({ label: "Next", small: true, disabled: i === scenes.length - 1, onClick: () => { pause(); showScene(i + 1); } }),
        ui.button({ label: playing ? "Pause" : "Play", icon: playing ? "stop" : "play", small: true, variant: "primary", onClick: () => (playing ? pause() : play()) })));
  }
  const secondsOf = (s) => {
    const n = Number(s && s.seconds);
    return Number.isFinite(n) && n >= 1 ? n : SECONDS;
  };
  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (at >= scenes.length - 1) {
        pause();
        return;
      }
      showScene(at + 1);
      if (at >= scenes.length - 1) {
        // The last scene stays its own time, then playing stops.
        timer = setTimeout(pause, secondsOf(scenes[at]) * 1000);
        return;
      }
      schedule();
    }, secondsOf(scenes[at]) * 1000);
  }
  function play() {
    playing = true;
    showScene(at >= scenes.length - 1 ? 0 : at);
    schedule();
  }
  function pause() {
    clearTimeout(timer);
    if (!playing) return;
    playing = false;
    showScene(at);
  }
  showScene(0);
  return {
    el, map,
    stop() {
      clearTimeout(timer);
      map.destroy();
    },
  };
}

export function playerPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const story = await Vuo.api.getOne("stories", ctx.params.id, { signal: ctx.signal });
    const ids = [...new Set((story.scenes || []).map((s) => s && s.event).filter((e) => typeof e === "string" && e))];
    const events = new Map();
    if (ids.length && Vuo.hasResource("world_events")) {
      await Promise.all(ids.map((id) => Vuo.api.getOne("world_events", id, { signal: ctx.signal }).then((d) => {
        events.set(id, { type: "Feature", geometry: d.geometry || null, properties: d });
      }, () => {})));
    }
    ctx.setTitle(String(story.title || "Story"));
    const player = storyPlayer(Vuo, story, { events });
    ctx.onCleanup(() => player.stop());
    return h("div", { class: "page" }, ui.pageHeader({ title: "Story player", back: { href: "#/stories/" + encodeURIComponent(story.id), label: "Back to the editor" } }), player.el);
  };
}
