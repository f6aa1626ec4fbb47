// The sidebar: entries computed from the pages' own entries and the catalogue, in eight fixed sections.
import { h, replace, icon } from "./dom.js";
import { humanize } from "./util.js";
import { store } from "./api.js";

export const SECTIONS = [
  { id: "top", title: "" },
  { id: "data", title: "Data" },
  { id: "imagery", title: "Imagery" },
  { id: "label", title: "Labeling" },
  { id: "models", title: "Models" },
  { id: "maps", title: "Maps and sharing" },
  { id: "activity", title: "Jobs and activity" },
  { id: "admin", title: "Admin" },
];

const GROUP_SECTION = { maps: "maps", data: "data", acquisition: "imagery", ai: "models", labeling: "label", reports: "maps", assistant: "admin", system: "admin", access: "admin" };
const ROUTE_SECTION = { "/explore": "top", "/assistant": "top", "/jobs": "activity", "/workflows": "activity", "/scheduled_tasks": "activity",
  "/notifications": "activity", "/alerts": "activity", "/alert_configs": "activity" };
const GROUP_ORDER = ["maps", "data", "acquisition", "ai", "assistant", "labeling", "reports", "system", "access"];
const NO_ENTRY = new Set(["features", "uploads", "api_tokens", "mfa_factors"]);
export const LIST_OF = { "/annotation": "annotation_projects", "/acquisition": "orders", "/manual-tasks": "manual_tasks", "/amd": "amd_runs",
  "/validation": "validation_sets", "/maps": "workspaces", "/marketplace": "listings" };
const EVERYDAY = new Set(["/workflows", "/users", "/roles", "/settings", "/rfis"]);
const BILLING = new Set(["/credits", "/credit_ledger", "/credit_packs", "/price_rules", "/plans", "/credit_requests", "/subscription_requests"]);
export const RESOURCE_ICON = {
  alert_configs: "bell", alerts: "bell", amd_runs: "sparkles", announcements: "message", aois: "layers", architectures: "cpu", categories: "tag",
  category_attachments: "image", conversations: "message", countries: "globe", credit_ledger: "credit", credit_packs: "bag", credit_requests: "credit",
  eula_acceptances: "check-circle", files: "file", geostreams: "activity", history: "history", identity_providers: "key", imagery_providers: "satellite",
  invitations: "mail", jobs: "bolt", knowledge_docs: "file", listings: "bag", llm_profiles: "cpu", manual_tasks: "check", map_servers: "layers",
  mapping_presets: "download", models: "cube", notifications: "bell", orders: "bag", organizations: "briefcase", outbox: "inbox", pages: "file",
  plans: "credit", price_rules: "credit", report_templates: "file", reports: "file", rfis: "help", roles: "shield", scheduled_tasks: "calendar",
  sensitivity_levels: "lock", settings: "settings", sources: "database", spaces: "users", stories: "star", subscription_requests: "mail",
  targets: "target", taskings: "satellite", users: "users", validation_runs: "flask", validation_sets: "flask", videos: "video", workflows: "workflow",
  workspaces: "map", world_events: "globe",
};
export const RAIL = { data: ["database", "Data"], imagery: ["image", "Imagery"], label: ["tag", "Labeling"], models: ["cube", "Models"],
  maps: ["map", "Maps"], activity: ["bolt", "Jobs"], admin: ["settings", "Admin"] };

export function sectionOf(group) {
  return GROUP_SECTION[group] || "admin";
}

export function sectionFor(entry) {
  return ROUTE_SECTION[entry.route] || sectionOf(entry.group);
}

function bias(group) {
  const i = GROUP_ORDER.indexOf(group);
  return i < 0 ? 9000 : i * 1000;
}

export const readJson = (key, fallback) => {
  try {
    const v = JSON.parse(store.get(key) || "null");
    return v ?? fallback;
  } catch {
    return fallback;
  }
};

export function buildNav(Vuo) {
  const billing = Vuo.billing;
  const entries = [];
  const allowed = (e) => Vuo.state.features[e.feature] !== false && (!e.perm || Vuo.can(e.perm)) && (billing || !BILLING.has(e.route));
  const place = (e) => entries.push({ ...e, order: (e.order ?? 50) + bias(e.group), section: sectionFor(e) });
  const added = Vuo.menu.items().filter((e) => e.route !== "/");
  const routes = new Set(added.map((e) => e.route));
  for (const e of added) if (allowed(e)) place(e);
  const listed = new Set(Object.values(LIST_OF));
  for (const r of Vuo.state.meta?.resources || []) {
    const route = "/" + r.name;
    if (NO_ENTRY.has(r.name) || listed.has(r.name) || routes.has(route) || Vuo.menu.isHidden(route) || !Vuo.hasRoute(route) || !Vuo.can(r.name + ":read")) continue;
    const e = { group: r.group, label: r.title || humanize(r.name), icon: RESOURCE_ICON[r.name] || "list", route, order: 100, extra: !EVERYDAY.has(route) };
    if (allowed(e)) place(e);
  }
  const collator = new Intl.Collator(undefined, { sensitivity: "base" });
  return SECTIONS.map((s) => ({
    id: s.id,
    title: s.title,
    items: entries.filter((e) => e.section === s.id).sort((a, b) => (!!a.extra - !!b.extra) || a.order - b.order || collator.compare(a.label, b.label)),
  })).filter((s) => s.items.length);
}

export function pickActive(entries, path) {
  let best = null;
  for (const e of entries) {
    if (e.route === "/") {
      if (path === "/") return e;
      continue;
    }
    if (path === e.route || path.startsWith(e.route + "/")) {
      if (!best || e.route.length > best.route.length) best = e;
    }
  }
  return best;
}

const HOME = { route: "/", label: "Home", icon: "home" };

function link(Vuo, e) {
  return h("a", { class: "nav-link", href: Vuo.href(e.route), dataset: { route: e.route } }, icon(e.icon || "list", 18), h("span", { class: "nav-label" }, e.label));
}

export function drawNav(Vuo, nav, el) {
  const folded = new Set(readJson("vuo.nav", []));
  const moreOpen = new Set(readJson("vuo.nav.more", []));
  const save = () => {
    store.set("vuo.nav", JSON.stringify([...folded]));
    store.set("vuo.nav.more", JSON.stringify([...moreOpen]));
  };
  const top = nav.find((s) => s.id === "top");
  const all = [HOME, ...(top ? top.items : [])];
  const parts = [h("ul", { class: "nav-list nav-pinned" }, all.map((e) => h("li", null, link(Vuo, e))))];
  const sectionEls = new Map();
  for (const s of nav) {
    if (s.id === "top") continue;
    const main = s.items.filter((e) => !e.extra);
    const extra = s.items.filter((e) => e.extra);
    const list = h("ul", { class: "nav-list" }, main.map((e) => h("li", null, link(Vuo, e))));
    const moreList = h("ul", { class: "nav-list nav-more-list", hidden: !moreOpen.has(s.id) }, extra.map((e) => h("li", null, link(Vuo, e))));
    const moreBtn = extra.length ? h("button", { type: "button", class: "nav-more", "aria-expanded": moreOpen.has(s.id) ? "true" : "false" }, "More in " + s.title.toLowerCase()) : null;
    const body = h("div", { class: "nav-body", hidden: folded.has(s.id) }, list, extra.length ? [moreBtn, moreList] : null);
    const head = h("button", { type: "button", class: "nav-head", "aria-expanded": folded.has(s.id) ? "false" : "true" }, h("span", null, s.title), icon("chevron-down", 14));
    const setFold = (on) => {
      if (on) folded.add(s.id);
      else folded.delete(s.id);
      body.hidden = on;
      head.setAttribute("aria-expanded", on ? "false" : "true");
    };
    const setMore = (on) => {
      if (!moreBtn) return;
      if (on) moreOpen.add(s.id);
      else moreOpen.delete(s.id);
      moreList.hidden = !on;
      moreBtn.setAttribute("aria-expanded", on ? "true" : "false");
    };
    head.addEventListener("click", () => { setFold(!folded.has(s.id)); save(); });
    moreBtn?.addEventListener("click", () => { setMore(!moreOpen.has(s.id)); save(); });
    sectionEls.set(s.id, { setFold, setMore, extra });
    parts.push(h("section", { class: "nav-section", dataset: { section: s.id } }, head, body));
  }
  replace(el, h("nav", { class: "nav", "aria-label": "Main" }, parts));
  const entries = [HOME, ...nav.flatMap((s) => s.items)];
  let scrolling = 0;
  return (path) => {
    const best = pickActive(entries, path);
    for (const a of el.querySelectorAll(".nav-link")) {
      const on = !!best && a.dataset.route === best.route;
      a.classList.toggle("is-current", on);
      if (on) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
    if (!best) return;
    const s = best.route === "/" ? null : nav.find((x) => x.items.includes(best));
    if (s && sectionEls.has(s.id)) {
      const rec = sectionEls.get(s.id);
      rec.setFold(false);
      if (rec.extra.includes(best)) rec.setMore(true);
    }
    // Measured in the next frame, where the layout is worked out anyway, rather than forcing one on every route.
    cancelAnimationFrame(scrolling);
    scrolling = requestAnimationFrame(() => {
      if (window.innerWidth >= 900) el.querySelector(".is-current")?.scrollIntoView({ block: "nearest" });
    });
  };
}
