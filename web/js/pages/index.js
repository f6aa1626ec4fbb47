// The first page group: sign-in, the start page, jobs, files, notifications, profile, administration and the public pages.
import { h } from "../core/dom.js";
import { registerGeneric } from "../views/index.js";
import { signinPage, forgotPage, resetPage, acceptPage, signupPage, ssoPage } from "./signin.js";
import { dashboardPage } from "./dashboard.js";
import { jobsPage } from "./jobs.js";
import { GROUPS } from "./jobs-helpers.js";
import { filesPage, filePage } from "./files.js";
import { directoryPage } from "./directory.js";
import { categoriesPage } from "./categories.js";
import { notificationsPage } from "./notifications.js";
import { profilePage } from "./profile.js";
import { adminPage, adminDataPage, settingsPage, addUserHooks } from "./admin.js";
import { publicPage, PUBLIC_PAGES } from "./public-pages.js";

export { canOpen } from "./can-open.js";

export function register(Vuo) {
  registerGeneric(Vuo);
  Vuo.route("/signin", { title: "Sign in", public: true, render: signinPage(Vuo) });
  Vuo.route("/forgot", { title: "Forgot password", public: true, render: forgotPage(Vuo) });
  Vuo.route("/reset", { title: "Reset password", public: true, render: resetPage(Vuo) });
  Vuo.route("/accept", { title: "Accept invitation", public: true, render: acceptPage(Vuo) });
  Vuo.route("/signup", { title: "Create account", public: true, render: signupPage(Vuo) });
  Vuo.route("/sso", { title: "Signing in", public: true, render: ssoPage(Vuo) });
  Vuo.route("/", { title: "Home", render: dashboardPage(Vuo) });

  Vuo.route("/jobs", { title: "Jobs", perm: "jobs:read", menu: { group: "system", icon: "bolt", order: 5 }, render: jobsPage(Vuo, "all") });
  for (const g of GROUPS.slice(1)) Vuo.route(g.route, { title: g.title, perm: "jobs:read", render: jobsPage(Vuo, g.id) });
  Vuo.route("/jobs/:id", { title: "Jobs", perm: "jobs:read", render: jobsPage(Vuo, "all") });

  if (Vuo.hasResource("files")) {
    Vuo.route("/files", { title: "Files", perm: "files:read", render: filesPage(Vuo) });
    Vuo.route("/files/:id", { title: "File", perm: "files:read", render: filePage(Vuo) });
    if (Vuo.hasCommand("files.directory")) {
      Vuo.route("/directory", { title: "Data directory", perm: "files:read", menu: { group: "data", icon: "folder", order: 10 }, render: directoryPage(Vuo) });
      Vuo.menu.hide("/files");
    }
  }
  if (Vuo.hasResource("categories")) Vuo.route("/categories", { title: "Categories", perm: "categories:read", render: categoriesPage(Vuo) });
  if (Vuo.hasResource("notifications")) Vuo.route("/notifications", { title: "Notifications", menu: { group: "system", icon: "bell", order: 8 }, render: notificationsPage(Vuo) });
  Vuo.route("/profile", { title: "Your profile", render: profilePage(Vuo) });

  Vuo.route("/admin", { title: "Administration", render: adminPage(Vuo) });
  if (Vuo.state.me?.superadmin || ["users:write", "roles:write", "settings:write", "organizations:write"].some((p) => Vuo.can(p))) {
    Vuo.menu.add({ group: "system", label: "Administration", icon: "shield", route: "/admin", order: 1 });
  }
  if (Vuo.hasCommand("system.stats") && Vuo.state.me?.superadmin) Vuo.route("/admin/data", { title: "Data and backups", render: adminDataPage(Vuo) });
  if (Vuo.hasResource("settings")) Vuo.route("/settings", { title: "Settings", perm: "settings:read", render: settingsPage(Vuo) });
  addUserHooks(Vuo);

  for (const [route, slug, title] of PUBLIC_PAGES) Vuo.route(route, { title, public: true, render: publicPage(Vuo, slug, title) });
  Vuo.route("/acquire", { title: "Buy imagery", render: () => {
    Vuo.go("/acquisition/buy", { replace: true });
    return h("p", { class: "muted" }, "Opening imagery...");
  } });
}
