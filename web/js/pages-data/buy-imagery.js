// Buying pictures: a supplier, an area, an archive search with its price and order, or a tasking request.
import { canOpen } from "../pages/can-open.js";
import { bboxOf, unionBox } from "./lib.js";
import { ensureTerms } from "./acquisition-terms.js";
import { sendTasking, termsLineBox, imageryMap, credits } from "./acquisition.js";
import { searchDefaults, taskingDefaults, validDay, dayStart, dayEnd, utcDay, cloudBadge, detailText, foundLine, km2Text, defaultProvider, latestOnly } from "./acquisition-logic.js";

const NO_AREA = "Draw an area on the map, or choose a saved area, first.";
const PRODUCTS = [["optical", "Colour pictures (optical)"], ["sar", "Radar pictures (works through cloud)"]];
const PRIORITIES = [["standard", "Standard"], ["rush", "Rush (costs double, served first)"]];
const TOOLS = [["polygon", "Draw an area"], ["rectangle", "Rectangle"], ["circle", "Circle"]];

const collection = (features) => ({ type: "FeatureCollection", features });
const feature = (geometry, properties = {}) => ({ type: "Feature", properties, geometry });

export function buyImageryPage(Vuo) {
  return async (ctx) => {
    const { ui } = Vuo;
    const h = ui.h;
    const [providers, aois] = await Promise.all([
      Vuo.api.list("imagery_providers", { limit: 100 }, { signal: ctx.signal }),
      Vuo.hasResource("aois") ? Vuo.api.list("aois", { limit: 100 }, { signal: ctx.signal }).catch(() => null) : null,
    ]);
    const suppliers = (providers?.items || []).filter((p) => p && p.enabled !== false);
    const saved = aois?.items || [];
    const now = Date.now();
    const sd = searchDefaults(now);
    const td = taskingDefaults(now);
    const today = utcDay(now);
    let describe = () => "";
    import("../map/geopicker.js").then((m) => {
      describe = m.describe;
      showArea();
    }, () => {});

    let area = null; // {aoi, geometry} with geometry for the map, or null
    let scenes = [];
    let found = null; // the last search's answer, or null
    let product = "optical";
    const picked = new Set();
    let price = { state: "none" }; // none | working | done | failed
    let map = null;

    const supplierId = ui.nextId("sup");
    const supplier = h("select", { id: supplierId }, suppliers.map((p) => h("option", { value: p.id }, String(p.name ?? p.id))));
    const first = defaultProvider(suppliers);
    if (first) supplier.value = first.id;
    const terms = termsLineBox(Vuo, h);
    supplier.addEventListener("change", () => {
      clearResults();
      terms.show(supplier.value);
    });
    terms.show(supplier.value);

    const savedId = ui.nextId("aoi");
    const savedSelect = h("select", { id: savedId }, h("option", { value: "" }, "None"), saved.map((a) => h("option", { value: a.id }, String(a.name ?? a.id))));
    const areaText = h("p", { class: "imagery-area-text muted", "aria-live": "polite" });
    const hint = h("p", { class: "imagery-hint muted", "aria-live": "polite" });
    const toolButtons = TOOLS.map(([mode, label]) => h("button", { type: "button", class: "btn btn-secondary btn-sm", "aria-pressed": "false", dataset: { mode }, on: { click: () => startTool(mode) } }, label));
    const clearBtn = h("button", { type: "button", class: "btn btn-ghost btn-sm", on: { click: () => setArea(null) } }, "Clear");
    const searchSlot = h("div", { class: "imagery-place" });
    function showArea() {
      areaText.textContent = area ? describe(area.geometry) : "";
      clearBtn.disabled = !area;
      if (!map) return;
      map.setGeojson("area", collection(area?.geometry ? [feature(area.geometry)] : []));
    }
    function setArea(next, { fit = false } = {}) {
      area = next;
      if (!next || !next.aoi) savedSelect.value = "";
      clearResults();
      showArea();
      const box = fit && map && area?.geometry && bboxOf(area.geometry);
      if (box) map.fitBounds(box, { padding: 50, maxZoom: 15 });
    }
    function startTool(mode) {
      if (!map) return;
      const mark = (m) => toolButtons.forEach((b) => b.setAttribute("aria-pressed", b.dataset.mode === m ? "true" : "false"));
      map.draw(mode, {
        onDone: (g) => {
          mark(null);
          hint.textContent = "";
          setArea({ geometry: g && g.type === "Feature" ? g.geometry : g });
        },
        onCancel: () => {
          mark(null);
          hint.textContent = "";
        },
      });
      mark(mode);
      hint.textContent = mode === "polygon" ? "Click to add corners. Double click to finish." : mode === "rectangle" ? "Click two opposite corners." : "Click the centre, then click the edge.";
    }
    savedSelect.addEventListener("change", () => {
      const a = saved.find((x) => x.id === savedSelect.value);
      setArea(a ? { aoi: a.id, geometry: a.geometry || null } : null, { fit: true });
    });
    const areaArgs = () => (area?.aoi ? { aoi: area.aoi } : area?.geometry ? { geometry: area.geometry } : null);

    const labelled = (label, control, help) => ui.field({ label, id: control.id, help }, control);
    const textBox = (value, placeholder) => h("input", { type: "text", id: ui.nextId("d"), value, placeholder, inputmode: "numeric", autocomplete: "off", spellcheck: "false" });
    const numberBox = (value) => h("input", { type: "number", id: ui.nextId("n"), min: "0", max: "100", step: "1", value: String(value) });
    const choice = (list, value) => {
      const s = h("select", { id: ui.nextId("s") }, list.map(([v, l]) => h("option", { value: v }, l)));
      s.value = value;
      return s;
    };
    const fromBox = textBox(sd.from, "YYYY-MM-DD");
    const toBox = textBox(sd.to, "YYYY-MM-DD");
    const cloudBox = numberBox(sd.max_cloud);
    const productBox = choice(PRODUCTS, sd.product);
    const cloudNumber = (box) => Math.max(0, Math.min(100, Math.round(Number(box.value) || 0)));

    const foundText = h("p", { class: "imagery-found", "aria-live": "polite" });
    const sceneList = h("div", { class: "imagery-scenes" });
    const selectAll = ui.button({ label: "Select all", small: true });
    selectAll.addEventListener("click", () => {
      for (const s of scenes) picked.add(s.id);
      for (const box of sceneList.querySelectorAll("input[type=checkbox]")) box.checked = true;
      picksChanged();
    });
    const results = h("div", { class: "imagery-results", hidden: true }, h("div", { class: "imagery-results-head" }, foundText, selectAll), sceneList);
    const nameId = ui.nextId("name");
    const nameBox = h("input", { type: "text", id: nameId, value: "Imagery " + today, autocomplete: "off" });
    const cardFacts = h("div", { class: "imagery-card-facts" });
    const cardLine = h("p", { class: "imagery-afford", "aria-live": "polite" });
    const placeBtn = ui.button({ label: "Place the order", variant: "primary", disabled: true });
    const orderCard = ui.card({ title: "Order", class: "imagery-order-card" }, cardFacts, cardLine, ui.field({ label: "Order name", id: nameId }, nameBox), placeBtn);
    orderCard.hidden = true;
    let placing = false;
    const canPlace = () => !placing && picked.size > 0 && price.state === "done" && price.answer?.can_afford !== false;
    function drawCard() {
      orderCard.hidden = !scenes.length;
      const a = price.state === "done" ? price.answer || {} : {};
      const facts = [["Pictures", String(picked.size)], ["Area", price.state === "done" ? km2Text(a.area_km2) : "–"]];
      if (Vuo.billing) facts.push(["Cost", credits(a.units)], ["Your balance", credits(a.balance)]);
      cardFacts.replaceChildren(ui.kv(facts));
      cardLine.classList.toggle("is-problem", price.state === "failed" || (price.state === "done" && a.can_afford === false));
      if (price.state === "working") cardLine.textContent = "Working out the price...";
      else if (price.state === "failed") cardLine.textContent = price.message;
      else if (price.state === "done" && Vuo.billing) {
        cardLine.textContent = a.can_afford === false ? "You cannot afford this order yet. Pick fewer pictures or add credits." : "You can afford this order. The credits are taken when you place it.";
      } else cardLine.textContent = "";
      placeBtn.disabled = !canPlace();
    }
    const pickedScenes = () => scenes.filter((s) => picked.has(s.id));
    const askPrice = latestOnly(
      (list, provider, where) => Vuo.api.command("acquire.options", { scenes: list, provider, ...where }, { signal: ctx.signal }),
      (answer) => {
        price = { state: "done", answer };
        drawCard();
      },
      (e) => {
        if (e && e.name === "AbortError") return;
        price = { state: "failed", message: (e && e.message) || "The price could not be worked out." };
        drawCard();
      });
    function picksChanged() {
      drawPicked();
      if (!picked.size) {
        askPrice.drop();
        price = { state: "none" };
      } else {
        price = { state: "working" };
        askPrice(pickedScenes(), supplier.value, areaArgs() || {});
      }
      drawCard();
    }
    function drawPicked() {
      if (!map) return;
      map.setGeojson("picked", collection(pickedScenes().filter((s) => s.footprint).map((s) => feature(s.footprint, { id: s.id }))));
    }
    function clearResults() {
      scenes = [];
      found = null;
      picked.clear();
      askPrice.drop();
      price = { state: "none" };
      sceneList.replaceChildren();
      results.hidden = true;
      if (map) {
        map.setGeojson("found", collection([]));
        map.setGeojson("picked", collection([]));
      }
      drawCard();
    }
    function sceneRow(s) {
      const id = ui.nextId("sc");
      const day = typeof s.acquired_at === "string" ? s.acquired_at.slice(0, 10) : "?";
      const box = h("input", { type: "checkbox", id, checked: picked.has(s.id) });
      box.addEventListener("change", () => {
        if (box.checked) picked.add(s.id);
        else picked.delete(s.id);
        picksChanged();
      });
      const cloud = cloudBadge(s.cloud_cover);
      return h("div", { class: "imagery-scene" }, box,
        h("label", { for: id, class: "imagery-scene-name" }, day + " · " + String(s.product ?? product)),
        h("span", { class: ["badge", cloud.warn ? "tone-warning" : "tone-neutral"] }, cloud.text),
        h("span", { class: "muted" }, detailText(s.gsd_m)),
        h("span", { class: "muted" }, km2Text(s.area_km2)));
    }
    function showFound() {
      results.hidden = false;
      selectAll.hidden = !scenes.length;
      if (!scenes.length) {
        foundText.textContent = "No pictures found. Try more days or allow more cloud.";
        sceneList.replaceChildren();
      } else {
        foundText.textContent = foundLine(scenes.length, found?.area_km2);
        const rows = document.createDocumentFragment();
        for (const s of scenes) rows.appendChild(sceneRow(s));
        sceneList.replaceChildren(rows);
      }
      if (map) {
        const prints = scenes.filter((s) => s.footprint);
        map.setGeojson("found", collection(prints.map((s) => feature(s.footprint, { id: s.id }))));
        const box = unionBox(prints.map((s) => bboxOf(s.footprint)));
        if (box) map.fitBounds(box, { padding: 50, maxZoom: 15 });
      }
      drawCard();
    }

    const searchBtn = ui.button({ label: "Search the archive", icon: "search", variant: "primary" });
    searchBtn.addEventListener("click", ui.busy(searchBtn, async () => {
      const where = areaArgs();
      if (!where) return ui.toast(NO_AREA, "warning");
      const from = fromBox.value.trim();
      const to = toBox.value.trim();
      if (!validDay(from) || !validDay(to)) return ui.toast("Write the days as YYYY-MM-DD.", "warning");
      if (to < from) return ui.toast("The last day must not be before the first day.", "warning");
      if (to > today) return ui.toast("The days cannot be after today.", "warning");
      const provider = supplier.value;
      const asked = { ...where, from: dayStart(from), to: dayEnd(to), max_cloud: cloudNumber(cloudBox), product: productBox.value, limit: 100, provider };
      clearResults();
      let answer;
      try {
        answer = await Vuo.api.command("acquire.search", asked, { signal: ctx.signal });
      } catch (e) {
        if (e && e.name !== "AbortError") ui.toast(e.message, "danger");
        return;
      }
      // The supplier or area changed meanwhile: this answer no longer applies.
      if (supplier.value !== provider || JSON.stringify(areaArgs()) !== JSON.stringify(where)) return;
      found = answer || {};
      product = asked.product;
      scenes = (Array.isArray(found.scenes) ? found.scenes : []).filter((s) => s && typeof s === "object");
      showFound();
    }));

    const place = ui.busy(placeBtn, async () => {
      const name = nameBox.value.trim();
      if (!name) return ui.toast("Give the order a name.", "warning");
      const where = areaArgs();
      if (!where) return ui.toast(NO_AREA, "warning");
      const provider = supplier.value;
      if (!(await ensureTerms(Vuo, provider))) return ui.toast("Accept the supplier terms to place the order.", "warning");
      let order;
      try {
        order = await Vuo.api.command("acquire.buy", { name, scenes: pickedScenes(), product, provider, ...where });
      } catch (e) {
        ui.toast(e.message, "danger");
        return;
      }
      ui.toast("Order placed", "success");
      Vuo.go("/acquisition/orders/" + encodeURIComponent(order.id));
    });
    placeBtn.addEventListener("click", async () => {
      if (!canPlace()) return;
      placing = true;
      try {
        await place();
      } finally {
        placing = false;
        if (placeBtn.isConnected) drawCard();
      }
    });
    nameBox.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      if (!placeBtn.disabled) placeBtn.click();
    });

    const firstBox = textBox(td.first, "YYYY-MM-DD");
    const lastBox = textBox(td.last, "YYYY-MM-DD");
    const taskCloud = numberBox(td.max_cloud);
    const taskProduct = choice(PRODUCTS, td.product);
    const priority = choice(PRIORITIES, td.priority);
    const sendBtn = ui.button({ label: "Send the request", icon: "satellite", variant: "primary" });
    sendBtn.addEventListener("click", ui.busy(sendBtn, async () => {
      const where = areaArgs();
      if (!where) return ui.toast(NO_AREA, "warning");
      const a = firstBox.value.trim();
      const b = lastBox.value.trim();
      if (!validDay(a) || !validDay(b)) return ui.toast("Write the days as YYYY-MM-DD.", "warning");
      if (!(b > a)) return ui.toast("The last day must come after the first day.", "warning");
      const provider = supplier.value;
      if (!(await ensureTerms(Vuo, provider))) return ui.toast("Accept the supplier terms to send the request.", "warning");
      try {
        await sendTasking(Vuo, { name: "Tasking " + utcDay(Date.now()), provider, ...where, product: taskProduct.value,
          window_start: dayStart(a), window_end: dayEnd(b), priority: priority.value, max_cloud: cloudNumber(taskCloud) });
      } catch (e) {
        ui.toast(e.message, "danger");
        return;
      }
      ui.toast("Request sent", "success");
      Vuo.go("/acquisition?tab=tasking");
    }));

    const searchPanel = () => h("div", { class: "imagery-tab" },
      h("div", { class: "imagery-days" }, labelled("From day", fromBox), labelled("To day", toBox)),
      labelled("Most cloud (%)", cloudBox, "Lower is clearer."),
      labelled("Picture type", productBox),
      h("div", { class: "imagery-go" }, searchBtn),
      results, orderCard);
    const taskPanel = () => h("div", { class: "imagery-tab" },
      h("p", { class: "muted" }, "Ask a satellite to take new pictures of the area in a time window." + (Vuo.billing ? " The credits are taken when you send." : "")),
      h("div", { class: "imagery-days" }, labelled("First day", firstBox), labelled("Last day", lastBox)),
      labelled("Most cloud (%)", taskCloud),
      labelled("Picture type", taskProduct),
      labelled("Priority", priority),
      h("div", { class: "imagery-go" }, sendBtn),
      canOpen(Vuo, "/acquisition/scheduler") ? h("p", null, h("a", { href: "#/acquisition/scheduler/new" }, "Want new pictures every few days? Set up a collection task.")) : null);
    const items = [{ id: "search", label: "Search archive", render: searchPanel }];
    if (canOpen(Vuo, "/acquisition/tasking")) items.push({ id: "tasking", label: "Tasking", render: taskPanel });
    const tabs = ui.tabs({ items, active: "search" });

    const mapEl = h("div", { class: "imagery-map" });
    const panel = h("div", { class: "imagery-panel" },
      ui.field({ label: "Supplier", id: supplierId }, supplier), terms.el,
      h("div", { class: "imagery-area" },
        h("div", { class: "imagery-tools", role: "toolbar", "aria-label": "Drawing tools" }, toolButtons, clearBtn),
        searchSlot, hint,
        ui.field({ label: "Saved area", id: savedId }, savedSelect), areaText),
      tabs.el);
    const page = h("div", { class: "imagery-buy" },
      ui.pageHeader({ title: "Buy imagery", back: { href: "#/acquisition", label: "Imagery" } }),
      h("div", { class: "imagery-buy-body" }, panel, mapEl));
    drawCard();
    showArea();

    // The map comes after the panel, so the panel works without it.
    queueMicrotask(async () => {
      const m = await imageryMap(ctx, mapEl, [["found", { color: "var(--accent)", width: 1, fill_opacity: 0.04 }], ["picked", { color: "var(--accent)", width: 3, fill_opacity: 0.3 }],
        ["area", { color: "var(--warning, #d97706)", width: 2, fill_opacity: 0.08 }]]);
      if (!m) return;
      map = m;
      import("../map/placesearch.js").then(({ placeSearch, showPlace }) => searchSlot.replaceChildren(placeSearch({ onPick: (r) => showPlace(m, r) }).el), () => {});
      showArea();
      const box = area?.geometry && bboxOf(area.geometry);
      if (box) m.fitBounds(box, { padding: 50, maxZoom: 15 });
      if (scenes.length) showFound();
    });
    return page;
  };
}
