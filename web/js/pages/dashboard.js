// The start page: glance figures, recent work and what needs attention.
import { h, replace, icon } from "../core/dom.js";
import { titleOf } from "../core/util.js";
import { fmt } from "../core/fmt.js";
import { unreadCount } from "../core/topbar.js";
import { RESOURCE_ICON } from "../core/nav.js";
import { canOpen } from "./can-open.js";
import { MODULE_ROUTES } from "./modules.js";

const KINDS = [
  ["workspaces", "Map", "/maps/"], ["sources", "Data source", "/sources/"], ["models", "Model", "/models/"],
  ["reports", "Report", "/reports/"], ["stories", "Story", "/stories/"], ["annotation_projects", null, null],
  // Uploaded files are work too: without them a person who has uploaded sees "Nothing here yet".
  ["files", "File", "/files/"],
];
const RECENT = KINDS.filter(([, word]) => word);
const ROAD = [
  ["Load your data", "/ingest", "sources"], ["Label what you see", "/annotation", "annotation_projects"], ["Train a model", "/models", "models"],
  ["Put it on a map", "/maps", "workspaces"], ["Share a report", "/reports", "reports"],
];
const s = (n) => (n === 1 ? "" : "s");
const DAY = 86400000;

export function glanceFigures(Vuo, { overview, counts, balance }) {
  const jobs = overview?.jobs || counts || {};
  const credits = overview ? overview.credits : balance;
  const figs = [];
  if (Vuo.billing && typeof credits === "number") figs.push({ label: "Credits left", value: credits, digits: 1, href: "/credits", credits: true });
  figs.push({ label: "Running now", value: jobs.running, href: "/jobs?status=running" });
  figs.push({ label: "Waiting", value: jobs.queued, href: "/jobs?status=queued" });
  figs.push({ label: "Did not finish (24 h)", value: jobs.failed_24h ?? jobs.failed, href: "/jobs?status=failed", warn: (jobs.failed_24h ?? jobs.failed) > 0 });
  const kept = figs.filter((f) => typeof f.value === "number" && Number.isFinite(f.value));
  if (kept.every((f) => f.value === 0 && !f.credits)) return [];
  return kept.map((f) => ({ ...f, href: canOpen(Vuo, f.href) ? Vuo.href(f.href) : undefined }));
}

async function loadGlance(Vuo, signal) {
  if (Vuo.hasCommand("system.overview")) {
    try {
      return glanceFigures(Vuo, { overview: await Vuo.api.command("system.overview", {}, { signal }) });
    } catch (e) {
      if (e.name === "AbortError") throw e;
    }
  }
  const counts = {};
  if (Vuo.hasResource("jobs") && Vuo.can("jobs:read")) {
    const total = (status) => Vuo.api.list("jobs", { status, limit: 1 }, { signal }).then((a) => Number(a?.total) || 0).catch(() => undefined);
    [counts.queued, counts.running, counts.failed] = await Promise.all(["queued", "running", "failed"].map(total));
  }
  let balance;
  if (Vuo.hasCommand("credits.balance")) balance = await Vuo.api.command("credits.balance", {}, { signal }).then((a) => Number(a?.balance)).catch(() => undefined);
  return glanceFigures(Vuo, { counts, balance });
}

function firstSignIn() {
  try {
    return sessionStorage.getItem("vuo.firstSignIn") === "1";
  } catch {
    return false;
  }
}

export function dashboardPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const me = Vuo.state.me;
    const name = me?.user?.name;
    const actions = [];
    if (canOpen(Vuo, "/map")) actions.push(ui.button({ label: "New map", icon: "map", href: Vuo.href("/map") }));
    if (canOpen(Vuo, "/ingest")) actions.push(ui.button({ label: "Upload files", icon: "upload", variant: "primary", href: Vuo.href("/ingest") }));
    const greeting = firstSignIn() ? "Welcome" : "Welcome back";
    const header = ui.pageHeader({ title: name ? greeting + ", " + name : greeting, subtitle: "Your latest work, and anything that needs you.", actions });
    const glanceBox = h("div", { class: "home-glance" });
    const drawGlance = async () => {
      try {
        const figs = await loadGlance(Vuo, ctx.signal);
        replace(glanceBox, figs.length ? ui.glance(figs) : null);
      } catch {
        /* the figures are optional */
      }
    };
    let jobTimer = null;
    ctx.onCleanup(Vuo.on("job.*", () => {
      clearTimeout(jobTimer);
      jobTimer = setTimeout(drawGlance, 800);
    }));
    ctx.onCleanup(() => clearTimeout(jobTimer));
    drawGlance();

    if (!MODULE_ROUTES.some((r) => canOpen(Vuo, r)) && !canOpen(Vuo, "/jobs")) {
      return h("div", { class: "home" }, header, glanceBox, ui.empty({ title: "Nothing to show yet", text: "Ask an administrator to give you access." }));
    }
    const body = h("div", { class: "home-grid" }, ui.skeleton(4));
    (async () => {
      try {
        const lists = {};
        await Promise.all(KINDS.map(async ([res]) => {
          if (!Vuo.hasResource(res) || !Vuo.can(res + ":read")) return;
          lists[res] = await Vuo.api.list(res, { sort: "-updated_at", limit: 4 }, { signal: ctx.signal }).catch(() => null);
        }));
        const recent = RECENT.flatMap(([res, word, base]) => (lists[res]?.items || []).map((doc) => ({ res, word, base, doc })))
          .sort((a, b) => String(b.doc.updated_at || "").localeCompare(String(a.doc.updated_at || ""))).slice(0, 6);
        const left = ui.card({ title: "Pick up where you left off" }, recent.length
          ? h("ul", { class: "recent-list" }, recent.map((r) => h("li", { class: "recent-item" }, h("span", { class: "icon-tile" }, icon(RESOURCE_ICON[r.res] || "file", 16)),
            h("a", { class: "recent-title", href: Vuo.href(r.base + encodeURIComponent(r.doc.id)) }, titleOf(Vuo.resource(r.res), r.doc)),
            h("span", { class: "badge" }, r.word), h("span", { class: "small muted" }, fmt.ago(r.doc.updated_at)))))
          : ui.empty({ title: "Nothing here yet", text: "The maps, data and models you make will show up here, newest first.", action: canOpen(Vuo, "/ingest") ? { label: "Load data", href: Vuo.href("/ingest") } : null }));
        const right = await sidePanel(Vuo, ctx, lists);
        replace(body, h("div", null, left), h("div", null, right));
      } catch (e) {
        if (e.name !== "AbortError") replace(body, ui.errorPanel(null, { title: "Your latest work could not be loaded." }));
      }
    })();
    return h("div", { class: "home" }, header, glanceBox, body);
  };
}

async function sidePanel(Vuo, ctx, lists) {
  const ui = Vuo.ui;
  const sourcesTotal = Number(lists.sources?.total) || 0;
  if (!(sourcesTotal > 0)) {
    const steps = ROAD.filter(([, route]) => canOpen(Vuo, route));
    if (!steps.length) return null;
    const totalOf = (res) => Number(lists[res]?.total) || 0;
    let nextMarked = false;
    return ui.card({ title: "From data to a shared result" }, h("ol", { class: "stepper" }, steps.map(([label, route, res]) => {
      const n = totalOf(res);
      const done = n > 0;
      const isNext = !done && !nextMarked;
      if (isNext) nextMarked = true;
      return h("li", { class: ["step", done && "is-done", isNext && "is-current"] }, h("span", { class: "step-num" }, done ? icon("check", 14) : ""),
        h("a", { href: Vuo.href(route) }, label), done ? h("span", { class: "small muted" }, " " + n + " so far") : null);
    })));
  }
  const now = Date.now();
  const [sources, jobs, unread] = await Promise.all([
    Vuo.can("sources:read") ? Vuo.api.list("sources", { sort: "-created_at", limit: 50 }, { signal: ctx.signal }).catch(() => null) : null,
    Vuo.hasResource("jobs") && Vuo.can("jobs:read") ? Vuo.api.list("jobs", { sort: "-updated_at", limit: 50 }, { signal: ctx.signal }).catch(() => null) : null,
    unreadCount(Vuo),
  ]);
  const jobItems = jobs?.items || [];
  const within = (t, ms) => t && now - new Date(t).getTime() <= ms;
  const failed = jobItems.filter((j) => j.status === "failed" && within(j.updated_at, 7 * DAY)).length;
  const fresh = (sources?.items || []).filter((x) => within(x.created_at, DAY));
  const finished = jobItems.filter((j) => (j.status === "succeeded" || j.status === "done") && within(j.updated_at, DAY)).length;
  const rows = [];
  if (failed) rows.push([failed + " job" + s(failed) + " did not finish", "Open them to see why", "/jobs?status=failed", ui.badge("Look", "danger")]);
  if (unread) rows.push([unread + " unread notification" + s(unread), null, "/notifications"]);
  const attention = rows.length > 0;
  if (fresh.length) rows.push([fresh.length + " new layer" + s(fresh.length) + " in the last 24 hours", fresh.slice(0, 3).map((x) => x.name).join(", "), "/sources"]);
  if (finished) rows.push([finished + " job" + s(finished) + " finished", null, "/jobs"]);
  if (!rows.length) return ui.empty({ title: "Nothing new", text: "New layers and finished jobs from the last 24 hours show up here.", icon: "inbox" });
  return ui.card({ title: attention ? "Needs your attention" : "What is new" }, h("ul", { class: "attention-list" }, rows.map(([title, sub, href, badge]) =>
    h("li", { class: "attention-item" }, h("div", { class: "recent-title" }, h("a", { href: Vuo.href(href) }, title), sub ? h("span", { class: "cell-sub" }, sub) : null), badge || null))));
}
