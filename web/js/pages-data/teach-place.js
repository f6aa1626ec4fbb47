// A place on the map: draw a box, find the clearest free pictures of it, and order one to teach on.
import { h } from "../core/dom.js";
import { mountPageMap, bboxOf } from "./lib.js";
import { measure } from "../map/geo.js";
import { ensureTerms } from "./acquisition-terms.js";
import { placeCheck, pickScenes, searchWindow, orderName, deliveredSource, orderState, myPictures, pictureLine, SEARCH_DAYS } from "./teach-logic.js";

const NO_SUPPLIER = "No free satellite supplier is switched on. Ask an administrator, or upload an image instead.";
const ORDER_EVERY = 4000;
const ORDER_LIMIT = 15 * 60 * 1000;
const collection = (features) => ({ type: "FeatureCollection", features });

export function placeTab(Vuo, ctx, { choose, now = () => Date.now() }) {
  const ui = Vuo.ui;
  const mapEl = h("div", { class: "teach-place-map" });
  const searchSlot = h("div", { class: "teach-place-search" });
  const areaText = h("p", { class: "teach-place-area", role: "status" });
  const status = h("p", { class: "teach-place-status", role: "status" });
  const scenesBox = h("div", { class: "teach-scenes" });
  const find = ui.button({ label: "Find free pictures", icon: "search", disabled: true });
  const get = ui.button({ label: "Get this picture", variant: "primary", disabled: true });
  let map = null;
  let box = null;
  let serial = 0;
  let scenes = [];
  let picked = null;
  let provider;
  let ordering = false;
  let timer = 0;
  let stopped = false;
  ctx.onCleanup(() => {
    stopped = true;
    clearTimeout(timer);
  });

  const drawBox = ui.button({ label: "Draw a box", onClick: () => {
    if (!map) return;
    map.draw("rectangle", { onDone: (g) => setBox(g) });
  } });

  function setBox(g) {
    serial += 1;
    scenes = [];
    picked = null;
    drawScenes();
    map?.setGeojson("place", collection([{ type: "Feature", properties: {}, geometry: g }]));
    const km2 = measure(g).area_km2;
    const c = placeCheck(km2);
    areaText.textContent = c.text;
    box = c.ok ? g : null;
    find.disabled = !box;
    status.textContent = "";
  }

  async function supplier() {
    if (provider !== undefined) return provider;
    const page = await Vuo.api.list("imagery_providers", { limit: 100 }, { signal: ctx.signal });
    provider = (page?.items || []).find((p) => p && p.kind === "stac" && p.enabled !== false) || null;
    return provider;
  }

  function drawScenes() {
    get.disabled = !picked || ordering;
    if (!scenes.length) {
      scenesBox.replaceChildren();
      return;
    }
    const name = ui.nextId("sc");
    scenesBox.replaceChildren(h("p", null, "The clearest pictures are first. Choose one."),
      h("div", { class: "teach-scene-list", role: "radiogroup", "aria-label": "Pictures of this place" }, scenes.map((s) => {
        const id = ui.nextId("sc");
        const r = h("input", { type: "radio", name, id, checked: s === picked });
        r.addEventListener("change", () => {
          if (r.checked) picked = s;
          drawScenes();
        });
        const cloud = typeof s.cloud_cover === "number" ? Math.round(s.cloud_cover) + "% cloud" : "cloud unknown";
        const day = typeof s.acquired_at === "string" ? s.acquired_at.slice(0, 10) : "";
        return h("label", { class: "teach-scene", for: id }, r, h("span", null, [day, cloud, s.gsd_m ? s.gsd_m + " m" : ""].filter(Boolean).join(" · ")));
      })));
  }

  find.addEventListener("click", ui.busy(find, async () => {
    if (!box) return;
    const asked = serial;
    let p;
    try {
      p = await supplier();
    } catch (e) {
      ui.toast(e?.message || "Something went wrong. Please try again.", "danger");
      return;
    }
    if (!p) {
      status.textContent = NO_SUPPLIER;
      return;
    }
    const w = searchWindow(now());
    try {
      const a = await Vuo.api.command("acquire.search", { geometry: box, from: w.from, to: w.to, max_cloud: 20, product: "optical", limit: 50, provider: p.id }, { signal: ctx.signal });
      // An answer for a box drawn over since is dropped.
      if (asked !== serial) return;
      scenes = pickScenes(a?.scenes);
      picked = scenes[0] || null;
      status.textContent = scenes.length ? "" : "No clear picture of this place in the last " + SEARCH_DAYS + " days. Try another place.";
      drawScenes();
    } catch (e) {
      if (asked === serial) ui.toast(e?.message || "Something went wrong. Please try again.", "danger");
    }
  }));

  async function pictureOf(sourceId) {
    const cat = await Vuo.api.command("maps.layer_catalog", {}, { signal: ctx.signal });
    return myPictures(cat?.images).find((i) => i.source === sourceId) || (cat?.images || []).find((i) => i.source === sourceId && typeof i.file === "string") || null;
  }

  function follow(order) {
    const started = now();
    let reads = 0;
    // Reads keep to the 4 s beat from the order on, one at a time, so a slow answer does not push the rest back.
    const later = () => {
      reads += 1;
      timer = setTimeout(read, Math.max(0, started + reads * ORDER_EVERY - now()));
    };
    const read = async () => {
      if (stopped) return;
      if (now() - started > ORDER_LIMIT) {
        ordering = false;
        status.textContent = "It is taking long. The picture will appear under My pictures when it arrives.";
        drawScenes();
        return;
      }
      let o;
      try {
        o = await Vuo.api.getOne("orders", order.id, { signal: ctx.signal });
      } catch {
        if (!stopped) later();
        return;
      }
      if (stopped) return;
      const state = orderState(o);
      const src = deliveredSource(o);
      if (state === "delivered" && src) {
        ordering = false;
        try {
          const pic = await pictureOf(src);
          if (stopped) return;
          if (pic) {
            choose(pic.file, pictureLine(pic));
            status.textContent = "The picture arrived. It is chosen.";
          } else {
            status.textContent = "It is taking long. The picture will appear under My pictures when it arrives.";
          }
        } catch (e) {
          status.textContent = e?.message || "Something went wrong. Please try again.";
        }
        drawScenes();
        return;
      }
      if (state === "failed" || state === "cancelled") {
        ordering = false;
        status.textContent = "The order " + state + (o.message ? ": " + String(o.message) : ".");
        drawScenes();
        return;
      }
      later();
    };
    later();
  }

  get.addEventListener("click", async () => {
    if (ordering || !picked || !box) return;
    ordering = true;
    get.disabled = true;
    try {
      const p = await supplier();
      if (!p) {
        status.textContent = NO_SUPPLIER;
        ordering = false;
        drawScenes();
        return;
      }
      if (!(await ensureTerms(Vuo, p.id))) {
        status.textContent = "Accept the supplier terms to get the picture.";
        ordering = false;
        drawScenes();
        return;
      }
      const order = await Vuo.api.command("acquire.buy", { name: orderName(now()), scenes: [picked], product: "optical", provider: p.id, geometry: box });
      status.textContent = "Getting the picture. This can take a few minutes; you can wait here.";
      follow(order);
    } catch (e) {
      ordering = false;
      ui.toast(e?.message || "Something went wrong. Please try again.", "danger");
      drawScenes();
    }
  });

  queueMicrotask(async () => {
    const m = await mountPageMap(mapEl, ctx);
    if (!m) return;
    map = m;
    m.addLayer({ id: "place", type: "geojson", data: collection([]), style: { color: "#fcc419", width: 2, fill_opacity: 0.1 } });
    try {
      const { defaultBasemap } = await import("../map/map.js");
      const b = await defaultBasemap();
      if (b && !m.dead) m.setBasemap(b);
    } catch {
      /* the box can be drawn without a background */
    }
    try {
      const { placeSearch, showPlace } = await import("../map/placesearch.js");
      searchSlot.replaceChildren(placeSearch({ onPick: (r) => showPlace(m, r) }).el);
    } catch {
      /* the map moves by hand */
    }
    if (box) {
      const b = bboxOf(box);
      if (b) m.fitBounds(b, { padding: 40 });
    }
  });
  return h("div", { class: "teach-place" }, h("div", { class: "teach-place-tools" }, searchSlot, drawBox), mapEl, areaText,
    h("div", { class: "form-actions" }, find, get), status, scenesBox);
}
