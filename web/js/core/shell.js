// The frame around every page: skip link, top bar, sidebar, rail, banners, breadcrumbs and the error panel.
import { h, replace, icon } from "./dom.js";
import { humanize } from "./util.js";
import { store } from "./api.js";
import { buildNav, drawNav, LIST_OF, readJson } from "./nav.js";
import { drawRail } from "./rail.js";
import { buildTopbar, productName } from "./topbar.js";

function crumbs(Vuo, path, title) {
  const segs = path.split("/").filter(Boolean);
  if (segs.length < 2) return null;
  const first = "/" + segs[0];
  const entry = Vuo.menu.items().find((e) => e.route === first) || buildNav(Vuo).flatMap((s) => s.items).find((e) => e.route === first);
  const label = entry?.label || Vuo.resource(segs[0])?.title || Vuo.router.titleFor(first) || humanize(segs[0]);
  const head = Vuo.hasRoute(first) ? h("a", { href: Vuo.href(first) }, label) : h("span", null, label);
  let last = segs[segs.length - 1];
  try {
    last = decodeURIComponent(last);
  } catch {
    /* shown as it is */
  }
  return h("nav", { class: "crumbs", "aria-label": "Breadcrumb" }, h("ol", null, h("li", null, head), h("li", { "aria-current": "page" }, title || humanize(last))));
}

async function announcements(Vuo, box) {
  const run = (name) => (Vuo.hasCommand(name) ? Vuo.api.command(name, {}).catch(() => null) : Promise.resolve(null));
  const answers = await Promise.all([run("system.announcements"), run("system.update_check")]);
  const dismissed = new Set(readJson("vuo.dismissed", []));
  const list = answers.flatMap((a) => (Array.isArray(a) ? a : Array.isArray(a?.items) ? a.items : []));
  const tones = { info: "info", success: "success", warning: "warning", critical: "danger" };
  for (const item of list) {
    if (!item || dismissed.has(item.id)) continue;
    const level = item.level || "info";
    const links = Array.isArray(item.links) ? item.links.filter((l) => Vuo.util.isSafeUrl(l.href)) : [];
    const banner = h("div", { class: ["banner", "tone-" + (tones[level] || "info")], role: "status" },
      icon(level === "info" ? "info" : "alert", 18),
      h("div", { class: "banner-text" }, h("strong", null, String(item.title ?? "")), " ", String(item.body ?? ""),
        links.length ? h("div", { class: "banner-links" }, links.map((l) => h("a", { class: "btn btn-secondary btn-sm", href: l.href, target: "_blank", rel: "noopener noreferrer" }, String(l.label ?? l.href)))) : null),
      item.dismissible === false ? null : Vuo.ui.button({ icon: "x", variant: "ghost", small: true, title: "Dismiss announcement", onClick: () => {
        dismissed.add(item.id);
        store.set("vuo.dismissed", JSON.stringify([...dismissed]));
        banner.remove();
      } }));
    box.appendChild(banner);
  }
}

export function mountShell(Vuo, app) {
  const signedIn = !!Vuo.state.me;
  document.body.classList.toggle("guest", !signedIn);
  if (store.get("vuo.sidebar") === "collapsed") document.body.classList.add("nav-collapsed");
  const outlet = h("div", { class: "outlet" });
  const errorBox = h("div", { class: "error-box" });
  const bannerBox = h("div", { class: "banners" });
  const crumbBox = h("div", { class: "crumb-box" });
  const main = h("main", { id: "main", tabindex: "-1" }, errorBox, bannerBox, crumbBox, outlet);
  const railEl = h("aside", { class: "rail" });
  const sideEl = h("aside", { class: "sidebar" });
  const scrim = h("div", { class: "scrim", on: { click: () => document.body.classList.remove("nav-open") } });
  const skip = h("a", { class: "skip-link", href: "#main", on: { click: (e) => { e.preventDefault(); main.focus(); } } }, "Skip to the main content");
  const onMenu = () => {
    if (window.innerWidth >= 900) {
      const on = !document.body.classList.contains("nav-collapsed");
      document.body.classList.toggle("nav-collapsed", on);
      store.set("vuo.sidebar", on ? "collapsed" : "open");
    } else {
      document.body.classList.toggle("nav-open");
    }
  };
  const top = signedIn ? buildTopbar(Vuo, { onMenu }) : null;
  replace(app, skip, top, h("div", { class: "frame" }, railEl, sideEl, scrim, main));

  let markNav = () => {};
  let markRail = () => {};
  let path = "/";
  let title = null;
  const refreshNav = () => {
    if (!signedIn) return;
    const nav = buildNav(Vuo);
    markNav = drawNav(Vuo, nav, sideEl);
    markRail = drawRail(Vuo, nav, railEl);
    markNav(path);
    markRail(path);
  };
  const name = productName(Vuo);
  Vuo.on("route", ({ path: p, bare }) => {
    path = p;
    document.body.classList.toggle("bare", !!bare);
    document.body.classList.remove("nav-open");
    markNav(p);
    markRail(p);
    replace(crumbBox, crumbs(Vuo, p, null));
  });
  Vuo.on("title", (t) => {
    title = t;
    document.title = t ? t + " · " + name : name;
    replace(crumbBox, crumbs(Vuo, path, title));
  });
  Vuo.on("page", ({ path: p, el, signal }) => {
    const segs = p.split("/").filter(Boolean);
    if (segs.length !== 1 || el.querySelector(".status-strip")) return;
    const resName = LIST_OF["/" + segs[0]] || segs[0];
    if (!Vuo.hasResource(resName) || !Vuo.can(resName + ":read")) return;
    Vuo.ui.statusStrip(resName, { signal }).then((strip) => {
      const header = el.querySelector(".page-header");
      if (!strip || signal.aborted || !header || !header.isConnected || el.querySelector(".status-strip")) return;
      header.after(strip);
    }).catch((e) => console.warn("facts strip", e));
  });

  let shown = false;
  const showError = () => {
    if (shown) return;
    shown = true;
    replace(errorBox, h("div", { class: "error-panel", role: "alert" }, icon("alert-circle", 20),
      h("p", null, h("strong", null, "Something went wrong. "), "Your work may not have been saved. Reload the page if this keeps happening."),
      Vuo.ui.button({ label: "Reload", onClick: () => location.reload() }),
      Vuo.ui.button({ label: "Dismiss", variant: "ghost", onClick: () => { replace(errorBox); shown = false; } })));
  };
  window.addEventListener("error", (e) => {
    if (String(e.message || "").startsWith("ResizeObserver loop")) return;
    console.error(e.error || e.message);
    showError();
  });
  window.addEventListener("unhandledrejection", (e) => {
    if (e.reason && e.reason.name === "AbortError") return;
    console.error(e.reason);
    showError();
  });

  // A public page asks as a visitor, so the person's own banners and live events wait for a page of the app.
  let started = !signedIn;
  Vuo.on("route", ({ spec }) => {
    if (started || spec?.public) return;
    started = true;
    startOwn();
  });
  function startOwn() {
    announcements(Vuo, bannerBox).catch(() => {});
    let stop = null;
    const timer = setTimeout(() => {
      stop = Vuo.api.stream("", (ev) => {
        Vuo.emit(ev.name, ev.data);
        if (ev.name === "job.succeeded" || ev.name === "job.failed") {
          const t = ev.data?.title || "A job";
          if (ev.name === "job.succeeded") Vuo.ui.toast(t + " is done.", "success");
          else Vuo.ui.toast(t + " did not finish.", "danger");
        }
      });
    }, 2000);
    window.addEventListener("pagehide", () => {
      clearTimeout(timer);
      if (stop) stop();
    });
  }
  return { outlet, refreshNav };
}
