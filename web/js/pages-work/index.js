// The fourth page group: marketplace, reports, workflows, the assistant, videos, credits, alerts, team spaces
// and the dock. Every part registers synchronously, so each route exists before the first page is drawn; a
// page whose server side is not in the catalogue is not registered. Screens load when first opened.
import { loadStyles } from "./kit.js";

function reports(Vuo) {
  // A visitor's catalogue lists the public command only: the shared page needs nothing else.
  if (Vuo.hasCommand("reports.public")) {
    Vuo.route("/p/report/:token", { title: "Report", public: true, render: screen(Vuo, () => import("./reports.js"), "publicReportPage") });
  }
  if (!Vuo.hasResource("reports")) return;
  const page = (title, name, extra = {}) => ({ title, feature: "reports", perm: "reports:read", render: screen(Vuo, () => import("./reports.js"), name), ...extra });
  Vuo.route("/reports", page("Reports", "reportsPage", { menu: { group: "reports", label: "Reports", icon: "file", order: 10 } }));
  if (Vuo.hasResource("report_templates")) Vuo.route("/reports/templates", page("Report templates", "templatesPage"));
  if (Vuo.hasCommand("reports.import")) Vuo.route("/reports/import", page("Import a report", "importPage"));
  if (Vuo.hasCommand("reports.map")) Vuo.route("/reports/map", page("Reports on a map", "reportsMapPage"));
  if (Vuo.hasCommand("reports.from_template")) Vuo.route("/reports/new", page("New report", "newReportPage"));
}

function reportEditor(Vuo) {
  if (!Vuo.hasResource("reports")) return;
  Vuo.route("/reports/:id", { title: "Report", feature: "reports", perm: "reports:read", render: screen(Vuo, () => import("./report-editor.js"), "reportEditorPage") });
}

function workflows(Vuo) {
  if (!Vuo.hasResource("workflows")) return;
  const builder = (title) => ({ title, feature: "workflows", perm: "workflows:read", render: screen(Vuo, () => import("./workflows.js"), "workflowPage") });
  Vuo.route("/workflow/add", builder("New workflow"));
  Vuo.route("/workflows/new", builder("New workflow"));
  Vuo.route("/workflows/:id", builder("Workflow"));
}

function assistant(Vuo) {
  for (const route of ["/conversations", "/chat_messages", "/knowledge_chunks"]) Vuo.menu.hide(route);
  if (!Vuo.hasCommand("assistant.ask")) return;
  Vuo.route("/assistant", { title: "Assistant", feature: "assistant", perm: "assistant:write",
    menu: { group: "assistant", label: "Assistant", icon: "message", order: 10 }, render: screen(Vuo, () => import("./assistant.js"), "assistantPage") });
}

// The dock has no route: it is built on the first toggle from the top bar's button and lives for the page.
function dock(Vuo) {
  let made = null;
  const load = () => Promise.all([import("./dock.js"), loadStyles()]);
  Vuo.on("agent.toggle", async () => {
    if (!made) made = load().then(([m]) => m.createDock(Vuo)).catch((e) => { made = null; throw e; });
    const d = await made;
    d.toggle();
  });
  // Whoever has the button gets the dock's code once the page is idle, so the first press does not wait for it.
  if (Vuo.hasCommand("assistant.ask") && Vuo.can("assistant:write") && typeof requestIdleCallback === "function") requestIdleCallback(() => load().catch(() => {}), { timeout: 3000 });
}

// Loads a screen's module and its styles on first use, then draws it. A screen opened before draws at once:
// waiting on its loaded module again would still give up the turn, and a frame could be drawn before the
// screen has even sent its questions.
function screen(Vuo, load, name) {
  let mod = null;
  return async (ctx) => {
    if (mod) loadStyles();
    else [mod] = await Promise.all([load(), loadStyles()]);
    return mod[name](Vuo)(ctx);
  };
}

function marketplace(Vuo) {
  if (!Vuo.hasResource("listings") || !Vuo.hasCommand("marketplace.browse")) return;
  const load = () => import("./marketplace.js");
  const page = (title, name, extra = {}) => ({ title, feature: "marketplace", render: screen(Vuo, load, name), ...extra });
  Vuo.route("/marketplace", page("Marketplace", "marketplacePage", { menu: { group: "ai", label: "Marketplace", icon: "star", order: 60 } }));
  Vuo.route("/marketplace/mine", page("My listings", "minePage"));
  Vuo.route("/marketplace/create", page("Offer something", "offerPage"));
  Vuo.route("/listings/new", page("Offer something", "offerPage"));
}

function videos(Vuo) {
  if (!Vuo.hasResource("videos")) return;
  const load = () => import("./fmv.js");
  Vuo.route("/fmv", { title: "Videos", feature: "media", render: screen(Vuo, load, "videosPage"), menu: { group: "data", label: "Videos", icon: "video", order: 80 } });
  Vuo.route("/fmv/:id", { title: "Video", feature: "media", render: screen(Vuo, load, "videoPage") });
}

function money(Vuo) {
  const load = () => import("./money.js");
  if (Vuo.hasCommand("credits.balance")) {
    Vuo.route("/credits", { title: "Credits", feature: "credits", render: screen(Vuo, load, "creditsPage"), menu: { group: "system", label: "Credits", icon: "credit", order: 20 } });
  }
  if (Vuo.hasResource("alerts")) {
    Vuo.route("/alerts", { title: "Alerts", feature: "notify", render: screen(Vuo, load, "alertsPage"), menu: { group: "system", label: "Alerts", icon: "bell", order: 30 } });
  }
}

function spaces(Vuo) {
  if (!Vuo.hasResource("spaces") || !Vuo.hasCommand("spaces.mine")) return;
  const load = () => import("./spaces.js");
  Vuo.route("/spaces", { title: "Team spaces", perm: "spaces:read", render: screen(Vuo, load, "spacesPage"), menu: { group: "reports", icon: "users", order: 25 } });
  Vuo.route("/spaces/:id", { title: "Team space", perm: "spaces:read", render: screen(Vuo, load, "spacePage") });
}


export const PARTS = [
  ["marketplace", marketplace],
  ["reports", reports],
  ["report editor", reportEditor],
  ["workflows", workflows],
  ["assistant", assistant],
  ["videos", videos],
  ["credits and alerts", money],
  ["team spaces", spaces],
  ["dock", dock],
];

export function register(Vuo) {
  for (const [name, part] of PARTS) {
    try {
      // A test names a part to break, to see that the ones after it still register.
      if (globalThis.__vuoBreakPart === name) throw new Error("the part " + name + " was broken on purpose");
      part(Vuo);
    } catch (e) {
      console.warn("A page group part failed to register:", (e && e.message) || String(e));
    }
  }
  for (const route of ["/report_templates", "/report_pages", "/workflow_runs", "/listings", "/subscription_requests", "/videos", "/video_annotations", "/credit_requests"]) Vuo.menu.hide(route);
}
