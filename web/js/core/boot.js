// Start-up: theme and language first, then the state, the frame, the page groups and the router.
import { Vuo } from "./vuo.js";
import { applyTheme } from "./theme.js";
import { startTranslating } from "./i18n.js";
import { mountShell } from "./shell.js";
import { h, replace, icon } from "./dom.js";

const GROUPS = ["/js/pages/index.js", "/js/pages-map/index.js", "/js/pages-data/index.js", "/js/pages-work/index.js"];

// The server answers the app for a plain address such as /files; it names the page to show, as #/files does.
function routeFromPath() {
  const path = location.pathname;
  if (path === "/" || path === "/index.html") return;
  const hash = location.hash && location.hash !== "#" ? location.hash : "#" + path + location.search;
  history.replaceState(history.state, "", "/" + hash);
}

async function start() {
  routeFromPath();
  const app = document.getElementById("app");
  applyTheme();
  const translating = startTranslating().catch((e) => console.warn("translation did not start", e));
  try {
    await Vuo.init();
  } catch (e) {
    await translating;
    replace(app, Vuo.ui.errorPanel(e, { title: "The page could not start", retry: () => location.reload() }));
    return;
  }
  await translating;
  const { outlet, refreshNav } = mountShell(Vuo, app);
  for (const url of GROUPS) {
    try {
      const mod = await import(url);
      if (typeof mod.register === "function") await mod.register(Vuo);
    } catch (e) {
      console.warn("a page group did not load", url, e);
    }
  }
  refreshNav();
  Vuo.router.start(outlet);
}

start().catch((e) => {
  console.error(e);
  const app = document.getElementById("app");
  replace(app, h("div", { class: "boot-failed", role: "alert" }, icon("alert", 28), h("p", null, "The page could not start. Reload to try again."),
    h("button", { type: "button", class: "btn btn-primary", on: { click: () => location.reload() } }, "Reload")));
});
