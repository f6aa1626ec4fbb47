// The imagery list (orders and tasking requests), one order's progress, and the tasking request form.
import { canOpen } from "../pages/can-open.js";
import { ensureTerms, termsNote } from "./acquisition-terms.js";
import { statusText, isMoving, progressSteps, km2Text, orderCredits, cloudBadge, detailText, taskingDefaults, dayStart, dayEnd, utcDay } from "./acquisition-logic.js";

const LIST_EVERY = 8000;
const ORDER_EVERY = 2500;

// One timer for the page: the next read is set only once the last one has settled, and never after leaving.
export function repeater(ctx, every, read) {
  let timer = null;
  let stopped = false;
  ctx.onCleanup(() => {
    stopped = true;
    clearTimeout(timer);
  });
  return {
    later() {
      clearTimeout(timer);
      if (stopped || ctx.signal.aborted) return;
      timer = setTimeout(async () => {
        if (stopped || ctx.signal.aborted) return;
        try {
          await read();
        } catch {
          /* a failed redraw waits for the next one */
        }
      }, every);
    },
    get stopped() {
      return stopped || ctx.signal.aborted;
    },
  };
}

// The focused row link or button, found again by its address or label after a redraw.
function keepFocus(box, fill) {
  const had = document.activeElement;
  let key = null;
  if (had && box.contains(had)) key = had.getAttribute("href") ? { href: had.getAttribute("href") } : { label: had.textContent };
  fill();
  if (!key) return;
  const found = [...box.querySelectorAll("a[href],button")].find((el) => (key.href ? el.getAttribute("href") === key.href : el.textContent === key.label));
  if (found) found.focus();
}

const mayBuy = (Vuo) => canOpen(Vuo, "/acquisition/buy");
const mayTask = (Vuo) => canOpen(Vuo, "/acquisition/tasking");

export function imageryPage(Vuo) {
  return async (ctx) => {
    const { ui, fmt } = Vuo;
    const h = ui.h;
    const withTasking = Vuo.hasResource("taskings");
    const buy = () => ui.button({ label: "Buy imagery", icon: "search", variant: "primary", href: "#/acquisition/buy" });
    const ask = () => ui.button({ label: "Request new pictures", icon: "satellite", href: "#/acquisition/tasking" });
    const read = async () => {
      const opts = { signal: ctx.signal };
      const [orders, taskings] = await Promise.all([
        Vuo.api.list("orders", { sort: "-created_at", limit: 50 }, opts),
        withTasking ? Vuo.api.list("taskings", { sort: "-created_at", limit: 50 }, opts) : null,
      ]);
      return { orders: orders?.items || [], taskings: taskings?.items || [] };
    };
    let data = await read();
    const orderBox = h("div", { class: "imagery-orders" });
    const taskBox = h("div", { class: "imagery-taskings" });
    const ordersTable = (list) => ui.table({
      caption: "Orders",
      columns: [
        { key: "name", label: "Order" },
        { key: "status", label: "Status", render: (o) => ui.badge(statusText(o.status), ui.tone(o.status)) },
        { key: "area_km2", label: "Area", align: "right", render: (o) => km2Text(o.area_km2) },
        Vuo.billing ? { key: "credits", label: "Credits", align: "right", render: (o) => orderCredits(o) } : null,
        { key: "placed_at", label: "Placed", render: (o) => (o.placed_at ? fmt.ago(o.placed_at) : null) },
      ].filter(Boolean),
      rows: list,
      rowHref: (o) => "#/acquisition/orders/" + encodeURIComponent(o.id),
      empty: { title: "No orders yet", text: "Find pictures of an area and order them.", icon: "image", action: mayBuy(Vuo) ? buy() : null },
    });
    const taskingsTable = (list) => ui.table({
      caption: "Tasking requests",
      columns: [
        { key: "name", label: "Request" },
        { key: "status", label: "Status", render: (t) => ui.badge(statusText(t.status), ui.tone(t.status)) },
        { key: "priority", label: "Priority" },
        { key: "window_end", label: "Window ends", render: (t) => (t.window_end ? fmt.date(t.window_end) : null) },
        { key: "order", label: "Order", render: (t) => (t.order ? h("a", { href: "#/acquisition/orders/" + encodeURIComponent(t.order) }, "Open order") : null) },
      ],
      rows: list,
      rowHref: (t) => "#/taskings/" + encodeURIComponent(t.id),
      empty: { title: "No tasking requests", text: "Ask a satellite to take new pictures of your area.", icon: "satellite", action: mayTask(Vuo) ? ask() : null },
    });
    const items = [{ id: "orders", label: "Orders (" + data.orders.length + ")", render: () => orderBox }];
    if (withTasking) items.push({ id: "tasking", label: "New pictures (" + data.taskings.length + ")", render: () => taskBox });
    const tabs = ui.tabs({ items, active: ctx.query.tab === "tasking" ? "tasking" : "orders" });
    const tabButtons = () => [...tabs.el.querySelectorAll("[role=tab]")];
    const fill = () => {
      const [o, t] = tabButtons();
      if (o) o.textContent = "Orders (" + data.orders.length + ")";
      if (t) t.textContent = "New pictures (" + data.taskings.length + ")";
      keepFocus(orderBox, () => orderBox.replaceChildren(ordersTable(data.orders)));
      keepFocus(taskBox, () => taskBox.replaceChildren(taskingsTable(data.taskings)));
    };
    const moving = () => data.orders.some((o) => isMoving(o.status)) || data.taskings.some((t) => isMoving(t.status));
    const timer = repeater(ctx, LIST_EVERY, async () => {
      data = await read();
      if (timer.stopped) return;
      fill();
      if (moving()) timer.later();
    });
    fill();
    if (moving()) timer.later();
    return h("div", { class: "imagery-page" },
      ui.pageHeader({ title: "Imagery", actions: [mayBuy(Vuo) ? buy() : null, mayTask(Vuo) ? ask() : null] }),
      tabs.el);
  };
}

export function orderPage(Vuo) {
  return async (ctx) => {
    const { ui, fmt } = Vuo;
    const h = ui.h;
    const id = ctx.params.id;
    let order = await Vuo.api.getOne("orders", id, { signal: ctx.signal });
    const mayWrite = Vuo.can("orders:write");
    const head = h("div");
    const steps = h("div", { class: "imagery-steps" });
    const actions = h("div", { class: "imagery-order-actions" });
    const details = h("div");
    const scenesBox = h("div");
    const run = (label, action, { ask, variant = "secondary" } = {}) => {
      const btn = ui.button({ label, variant });
      btn.addEventListener("click", ui.busy(btn, async () => {
        if (ask && !(await ui.confirm({ title: label, text: ask, confirmLabel: label }))) return;
        try {
          order = await Vuo.api.action("orders", id, action);
        } catch (e) {
          ui.toast(e.message, "danger");
        }
        try {
          order = await Vuo.api.getOne("orders", id, { signal: ctx.signal });
        } catch {
          /* the answer above is drawn */
        }
        draw();
      }));
      return btn;
    };
    const paint = () => {
      const s = order.status;
      ctx.setTitle(order.name || "Order");
      head.replaceChildren(ui.pageHeader({ title: String(order.name || "Order"), back: { href: "#/acquisition", label: "Imagery" }, badges: [ui.badge(statusText(s), ui.tone(s))] }));
      steps.replaceChildren(h("ol", { class: "imagery-progress", "aria-label": "Progress" }, progressSteps(s).map((step) =>
        h("li", { class: ["imagery-step", step.done && "is-done", step.current && "is-current", step.warn && "is-warn"], "aria-current": step.current ? "step" : null },
          ui.icon(step.warn ? "alert-circle" : step.done ? "check" : "circle", 16), h("span", null, statusText(step.name))))));
      keepFocus(actions, () => {
        const list = [];
        if (mayWrite && ["draft", "quoted"].includes(s)) list.push(run("Place order", "place", { variant: "primary" }));
        if (mayWrite && ["draft", "quoted", "placed"].includes(s)) list.push(run("Cancel order", "cancel", { ask: Vuo.billing ? "Cancel this order? Your credits come back." : "Cancel this order?" }));
        if (mayWrite && ["placed", "processing"].includes(s)) list.push(run("Check progress", "refresh"));
        if (s === "delivered" && order.delivered_source) list.push(ui.button({ label: "Open the delivered source", icon: "database", variant: "primary", href: "#/sources/" + encodeURIComponent(order.delivered_source) }));
        actions.replaceChildren(...list);
      });
      const scenes = Array.isArray(order.scenes) ? order.scenes : [];
      details.replaceChildren(ui.kv([
        ["Status", statusText(s)],
        ["Pictures", String(scenes.length)],
        ["Area", km2Text(order.area_km2)],
        Vuo.billing ? ["Price", typeof order.quote_credits === "number" ? order.quote_credits.toFixed(1) + " credits" : null] : null,
        Vuo.billing ? ["Charged", typeof order.charged_credits === "number" ? order.charged_credits.toFixed(1) + " credits" : null] : null,
        ["Placed", order.placed_at ? fmt.time(order.placed_at) : null],
        ["Delivered", order.delivered_at ? fmt.time(order.delivered_at) : null],
        order.message ? ["Message", String(order.message)] : null,
      ]));
      scenesBox.replaceChildren(ui.table({
        caption: "Scenes",
        columns: [
          { key: "id", label: "Scene", class: "mono" },
          { key: "acquired_at", label: "Taken", render: (x) => (x.acquired_at ? fmt.date(x.acquired_at) : null) },
          { key: "cloud_cover", label: "Cloud", align: "right", render: (x) => cloudBadge(x.cloud_cover).text },
          { key: "gsd_m", label: "Detail", align: "right", render: (x) => detailText(x.gsd_m) },
        ],
        rows: scenes.map((x) => (x && typeof x === "object" ? x : { id: String(x) })),
        empty: { title: "No scenes", icon: "image" },
      }));
    };
    const timer = repeater(ctx, ORDER_EVERY, async () => {
      order = await Vuo.api.getOne("orders", id, { signal: ctx.signal });
      if (!timer.stopped) draw();
    });
    // Every draw of a working order asks for the next one, after this one has settled.
    function draw() {
      paint();
      if (isMoving(order.status)) timer.later();
    }
    draw();
    return h("div", { class: "imagery-order" }, head,
      ui.card({ title: "Order" }, steps, actions, details),
      ui.card({ title: "Scenes", flush: true }, scenesBox));
  };
}

// Creates the request, submits it and removes the draft again when the submit is refused.
export async function sendTasking(Vuo, doc) {
  const made = await Vuo.api.create("taskings", doc);
  try {
    await Vuo.api.action("taskings", made.id, "submit");
  } catch (e) {
    try {
      await Vuo.api.remove("taskings", made.id);
    } catch {
      /* the draft stays; the message below still says why */
    }
    throw e;
  }
  return made;
}

export const TASKING_FORM = ["name", "provider", "aoi", "geometry", "product", "window_start", "window_end", "priority", "max_cloud"];

// The resource form limited to the named fields, in that order.
export function limitedFields(Vuo, resource, names) {
  const all = Vuo.util.formFields(Vuo.resource(resource), { creating: true });
  return names.map((n) => all.find((f) => f.name === n)).filter(Boolean);
}

export function termsLineBox(Vuo, h) {
  const box = h("p", { class: "imagery-terms muted", "aria-live": "polite" });
  let asked = 0;
  return {
    el: box,
    async show(providerId) {
      const n = ++asked;
      box.textContent = "";
      const text = await termsNote(Vuo, providerId);
      if (n === asked) box.textContent = text || "";
    },
  };
}

export function taskingPage(Vuo) {
  return async (ctx) => {
    const { ui } = Vuo;
    const h = ui.h;
    const now = Date.now();
    const d = taskingDefaults(now);
    const fields = limitedFields(Vuo, "taskings", TASKING_FORM);
    const terms = termsLineBox(Vuo, h);
    const values = { name: "Tasking " + utcDay(now), priority: "standard", product: "optical", max_cloud: 20, window_start: dayStart(d.first), window_end: dayEnd(d.last) };
    let f = null;
    f = ui.form(fields, values, {
      submitLabel: "Send request",
      onDirty: () => follow(),
      onCancel: () => Vuo.go("/acquisition?tab=tasking"),
      onSubmit: async (vals) => {
        if (!vals.aoi && !vals.geometry) {
          ui.toast("Choose or draw an area.", "warning");
          return;
        }
        if (!(await ensureTerms(Vuo, vals.provider))) {
          ui.toast("Accept the supplier terms to send the request.", "warning");
          return;
        }
        const doc = {};
        for (const [k, v] of Object.entries(vals)) if (v !== null && v !== undefined && v !== "") doc[k] = v;
        try {
          await sendTasking(Vuo, doc);
        } catch (e) {
          ui.toast(e.message, "danger");
          return;
        }
        ctx.setDirty(false);
        ui.toast("Request sent", "success");
        Vuo.go("/acquisition?tab=tasking");
      },
    });
    let shownFor;
    function follow() {
      const chosen = f?.controls.provider?.get?.() || null;
      if (chosen === shownFor) return;
      shownFor = chosen;
      terms.show(chosen);
    }
    follow();
    return h("div", { class: "imagery-tasking" },
      ui.pageHeader({ title: "Request new pictures", back: { href: "#/acquisition?tab=tasking", label: "Imagery" } }),
      ui.card({}, f.el, terms.el));
  };
}
