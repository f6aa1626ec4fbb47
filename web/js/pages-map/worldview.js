// The world view: events on a map, coloured by severity, with filters, a time window and a list.
import { h, replace } from "../core/dom.js";
import { isSafeUrl } from "../core/util.js";
import { VuoMap, defaultBasemap } from "../map/map.js";
import { geomBounds, collectionBounds } from "../map/geo.js";
import { SEVERITIES } from "./shared.js";

const CATEGORIES = ["natural", "weather", "infrastructure", "security", "health", "transport", "environment", "other"];
const DAY = 86400000;

// The window between the earliest and the latest start: the lower point, up to the end of the upper point's day.
export function windowOf(starts, lo, hi) {
  if (!starts.length) return null;
  const min = Math.min(...starts);
  const max = Math.max(...starts);
  const from = min + ((max - min) * lo) / 100;
  const toPoint = min + ((max - min) * hi) / 100;
  const to = Math.floor(toPoint / DAY) * DAY + DAY - 1;
  return { from, to };
}

export function worldviewPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const mapEl = h("div", { class: "world-map", style: { position: "relative", height: "calc(100vh - 220px)", minHeight: "400px" } });
    const map = new VuoMap(mapEl, {});
    ctx.onCleanup(() => map.destroy());
    defaultBasemap().then((b) => b && !map.dead && map.setBasemap(b));
    const f = { q: "", category: "", severity: "", status: "" };
    let all = [];
    let lo = 0;
    let hi = 100;
    let first = true;
    const line = h("p", { class: "small", "aria-live": "polite" });
    const list = h("ul", { class: "event-list" });
    const cardBox = h("div", { class: "event-card" });
    function visible() {
      const starts = all.map((e) => Date.parse(e.properties?.starts_at)).filter(Number.isFinite);
      const w = windowOf(starts, lo, hi);
      if (!w) return { shown: all, w };
      return { shown: all.filter((e) => {
        const t = Date.parse(e.properties?.starts_at);
        return !Number.isFinite(t) || (t >= w.from && t <= w.to);
      }), w };
    }
    function draw() {
      const { shown, w } = visible();
      const day = (t) => new Date(t).toISOString().slice(0, 10);
      line.textContent = shown.length ? (w ? day(w.from) + " to " + day(w.to) + ": " : "") + shown.length + " of " + all.length + " events" : "No events to show.";
      map.addLayer({ id: "events", type: "geojson", style: { width: 2, fill_opacity: 0.3 },
        data: { type: "FeatureCollection", features: shown.filter((e) => e.geometry).map((e) => ({ ...e, properties: { ...e.properties, color: SEVERITIES[e.properties?.severity] || SEVERITIES.info } })) } });
      for (const [i, e] of shown.entries()) if (e.geometry?.type === "Point") map.addMarker("ev" + i, e.geometry.coordinates, { color: SEVERITIES[e.properties?.severity] || SEVERITIES.info });
      for (const id of [...map.markers.keys()]) if (id.startsWith("ev") && Number(id.slice(2)) >= shown.length) map.removeMarker(id);
      replace(list, shown.length ? shown.map((e) => h("li", null, h("button", { type: "button", class: "btn btn-ghost btn-sm", on: { click: () => select(e, true) } },
        h("span", { class: "swatch", style: { background: SEVERITIES[e.properties?.severity] || SEVERITIES.info } }), " ", String(e.properties?.title ?? "Event"))))
        : h("li", { class: "muted" }, "No events match these filters."));
    }
    function select(e, fly) {
      const p = e.properties || {};
      const link = typeof p.url === "string" && isSafeUrl(p.url) && /^https?:\/\//i.test(p.url)
        ? h("a", { href: p.url, target: "_blank", rel: "noopener noreferrer" }, "Link") : null;
      replace(cardBox, ui.card({ title: String(p.title ?? "Event"), subtitle: [p.category, p.starts_at ? Vuo.fmt.time(p.starts_at) : null].filter(Boolean).join(" · ") },
        h("div", null, ui.badge(p.severity || "info"), " ", ui.badge(p.status || "active")),
        p.summary ? h("p", null, String(p.summary)) : null,
        ui.kv([["Ends", p.ends_at ? Vuo.fmt.time(p.ends_at) : "—"], ["Source", p.source_name || "—"], ["Link", link || "—"]]),
        e.geometry ? null : h("p", { class: "small muted" }, "No location given")));
      map.highlight(e);
      if (fly && e.geometry) {
        const b = geomBounds(e.geometry);
        if (b) map.fitBounds(b, { padding: 120, maxZoom: 9 });
      }
    }
    map.on("click", (info) => {
      const hit = info.hits.find((x) => x.layer === "events");
      if (hit) select(hit.feature, false);
    });
    let asked = 0;
    async function load() {
      const n = ++asked;
      const args = { limit: 1000 };
      for (const [k, v] of Object.entries(f)) if (v) args[k] = v;
      try {
        const a = await Vuo.api.command("maps.events", args, { signal: ctx.signal });
        if (n !== asked) return;
        all = a?.features || [];
        draw();
        if (first) {
          first = false;
          const b = collectionBounds(all.filter((e) => e.geometry));
          if (b) map.fitBounds(b, { padding: 60, maxZoom: 8 });
        }
      } catch (e) {
        if (e.name !== "AbortError") ui.toast(e.message || "Something went wrong. Please try again.", "danger");
      }
    }
    let timer = 0;
    ctx.onCleanup(() => clearTimeout(timer));
    const q = h("input", { type: "search", class: "list-search", placeholder: "Search events", "aria-label": "Search events", on: { input: () => {
      clearTimeout(timer);
      timer = setTimeout(() => { f.q = q.value.trim(); load(); }, 300);
    } } });
    const sel = (key, label, values) => {
      const s = h("select", { "aria-label": label, on: { change: () => { f[key] = s.value; load(); } } }, h("option", { value: "" }, label + ": any"), values.map((v) => h("option", { value: v }, v)));
      return s;
    };
    const loR = h("input", { type: "range", min: 0, max: 100, value: 0, "aria-label": "From", on: { input: () => { lo = Math.min(Number(loR.value), hi); draw(); } } });
    const hiR = h("input", { type: "range", min: 0, max: 100, value: 100, "aria-label": "To", on: { input: () => { hi = Math.max(Number(hiR.value), lo); draw(); } } });
    await load();
    ctx.onCleanup(Vuo.on("geostream.updated", () => load()));
    return h("div", { class: "page" }, ui.pageHeader({ title: "World view", subtitle: "Events around the world, by how severe they are." }),
      h("div", { class: "list-tools" }, q, sel("category", "Category", CATEGORIES), sel("severity", "Severity", Object.keys(SEVERITIES)), sel("status", "Status", ["active", "resolved"])),
      h("div", { class: "list-tools" }, loR, hiR), line,
      h("div", { style: { display: "grid", gridTemplateColumns: "minmax(240px, 320px) 1fr", gap: "12px" } }, h("div", null, cardBox, list), mapEl));
  };
}
