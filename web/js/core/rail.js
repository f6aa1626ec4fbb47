// The icon rail that stands in for the folded sidebar on wide screens.
import { h, replace, icon } from "./dom.js";
import { RAIL, pickActive } from "./nav.js";

export function drawRail(Vuo, nav, el) {
  const top = nav.find((s) => s.id === "top");
  const home = { route: "/", label: "Home", icon: "home" };
  const pinned = [home, ...(top ? top.items : [])];
  const panels = [];
  const closeAll = () => panels.forEach((p) => p.close());
  const items = pinned.map((e) => h("a", { class: "rail-link", href: Vuo.href(e.route), title: e.label, "aria-label": e.label, dataset: { route: e.route } }, icon(e.icon || "list", 20), h("span", { class: "rail-label" }, e.label)));
  const groups = nav.filter((s) => s.id !== "top").map((s) => {
    const [ic, label] = RAIL[s.id] || ["grid", s.title];
    const btn = h("button", { type: "button", class: "rail-btn", "aria-expanded": "false", "aria-label": s.title, dataset: { section: s.id } }, icon(ic, 20), h("span", { class: "rail-label" }, label));
    const panel = h("div", { class: "rail-panel", role: "group", "aria-label": s.title, hidden: true },
      h("p", { class: "rail-panel-title" }, s.title),
      h("ul", null, s.items.map((e) => h("li", null, h("a", { class: "rail-panel-link", href: Vuo.href(e.route), dataset: { route: e.route }, on: { click: () => closeAll() } }, icon(e.icon || "list", 16), e.label)))));
    let pinnedOpen = false;
    const show = () => {
      panels.forEach((p) => p !== rec && p.close());
      panel.hidden = false;
      btn.setAttribute("aria-expanded", "true");
    };
    const rec = {
      close() {
        pinnedOpen = false;
        panel.hidden = true;
        btn.setAttribute("aria-expanded", "false");
      },
      section: s,
      btn,
    };
    panels.push(rec);
    const wrap = h("div", { class: "rail-group" }, btn, panel);
    btn.addEventListener("mouseenter", show);
    btn.addEventListener("focus", show);
    wrap.addEventListener("mouseleave", () => { if (!pinnedOpen) rec.close(); });
    btn.addEventListener("click", () => {
      if (pinnedOpen) rec.close();
      else {
        show();
        pinnedOpen = true;
      }
    });
    wrap.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        rec.close();
        btn.focus();
      }
    });
    return wrap;
  });
  const rail = h("nav", { class: "rail-inner", "aria-label": "Sections" }, items, groups);
  replace(el, rail);
  document.addEventListener("mousedown", (e) => {
    if (!el.contains(e.target)) closeAll();
  });
  const entries = [home, ...nav.flatMap((s) => s.items)];
  return (path) => {
    const best = pickActive(entries, path);
    for (const a of el.querySelectorAll("[data-route]")) a.classList.toggle("is-current", !!best && a.dataset.route === best.route);
    for (const p of panels) p.btn.classList.toggle("is-current", !!best && p.section.items.includes(best));
  };
}
