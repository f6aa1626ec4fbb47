// The top bar: menu button, product name, search, language, assistant, credits, bell and account menu.
import { h, replace, icon } from "./dom.js";
import { humanize, isClientRoute } from "./util.js";
import { buildNav, RESOURCE_ICON } from "./nav.js";
import { languageButton } from "./i18n.js";
import { themeMode, setTheme } from "./theme.js";
import { fmt } from "./fmt.js";

const countOf = (v) => (Array.isArray(v) ? v.length : typeof v === "number" ? v : v && typeof v === "object" ? Number(v.total ?? v.items?.length ?? 0) : 0);

export async function unreadCount(Vuo) {
  try {
    if (Vuo.hasCommand("notify.unread")) {
      const a = await Vuo.api.command("notify.unread", {});
      return countOf(a?.notifications) + countOf(a?.alerts);
    }
    if (Vuo.hasResource("notifications")) {
      const a = await Vuo.api.list("notifications", { read: false, limit: 1 });
      return Number(a?.total) || 0;
    }
  } catch {
    /* a bell count that fails shows nothing */
  }
  return 0;
}

export function productName(Vuo) {
  return Vuo.state.settings["app.name"] || Vuo.state.meta?.app || "Vuo Zurur";
}

export function initials(name) {
  const parts = String(name || "").split(/[\s@.]+/).filter(Boolean);
  const text = parts.slice(0, 2).map((p) => p[0].toUpperCase()).join("");
  return text || "?";
}

function searchBox(Vuo) {
  const apple = /Mac|iPhone|iPad/.test(navigator.platform || "");
  const box = h("input", { type: "search", class: "search-input", placeholder: "Search or jump to a page", "aria-label": "Search", role: "combobox", "aria-expanded": "false", "aria-autocomplete": "list", autocomplete: "off" });
  const list = h("div", { class: "search-list", role: "listbox", hidden: true });
  const wrap = h("div", { class: "search" }, icon("search", 16), box, h("kbd", { class: "search-key" }, apple ? "⌘ K" : "Ctrl K"), list);
  let options = [];
  let at = -1;
  let timer = null;
  let asked = 0;
  const close = () => {
    list.hidden = true;
    box.setAttribute("aria-expanded", "false");
    options = [];
    at = -1;
  };
  const open = (opt) => {
    close();
    box.value = "";
    Vuo.go(opt.route);
  };
  const option = (label, sub, ic, route) => {
    const el = h("div", { class: "search-option", role: "option", on: { mousedown: (e) => { e.preventDefault(); open({ route }); } } }, icon(ic, 16), h("span", { class: "search-option-text" }, h("span", null, label), sub ? h("span", { class: "small muted" }, sub) : null));
    return { el, route };
  };
  const pages = (text) => {
    const t = text.toLowerCase();
    const all = buildNav(Vuo).flatMap((s) => s.items).concat([{ route: "/", label: "Home", icon: "home" }]);
    const hits = all.filter((e) => e.label.toLowerCase().includes(t));
    hits.sort((a, b) => (b.label.toLowerCase().startsWith(t) - a.label.toLowerCase().startsWith(t)));
    return hits.slice(0, 5).map((e) => option(e.label, null, e.icon || "list", e.route));
  };
  const draw = (pageOpts, results) => {
    options = [...pageOpts, ...(Array.isArray(results) ? results : [])];
    const kids = [];
    if (pageOpts.length) kids.push(h("p", { class: "search-head" }, "Go to"), pageOpts.map((o) => o.el));
    if (results !== undefined) {
      kids.push(h("p", { class: "search-head" }, "Results"));
      if (typeof results === "string") kids.push(h("p", { class: "search-note" }, results));
      else if (!results.length) kids.push(h("p", { class: "search-note muted" }, "Nothing found"));
      else kids.push(results.map((o) => o.el));
    }
    if (!kids.length) return close();
    at = -1;
    replace(list, kids);
    list.hidden = false;
    box.setAttribute("aria-expanded", "true");
  };
  box.addEventListener("input", () => {
    clearTimeout(timer);
    const text = box.value.trim();
    const n = ++asked;
    if (text === "") return close();
    const pageOpts = pages(text);
    draw(pageOpts);
    if (text.length < 2) return;
    timer = setTimeout(async () => {
      let results;
      try {
        const a = await Vuo.api.search(text, 8);
        results = (a?.hits || []).map((hit) => {
          const res = Vuo.resource(hit.resource);
          const entry = Vuo.menu.items().find((e) => e.route === "/" + hit.resource);
          return option(hit.title || hit.id, humanize(hit.kind || hit.resource), entry?.icon || RESOURCE_ICON[hit.resource] || "file", "/" + hit.resource + "/" + encodeURIComponent(hit.id), res);
        });
      } catch (e) {
        results = e.message;
      }
      if (n === asked) draw(pageOpts, results);
    }, 200);
  });
  box.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!options.length) return;
      at = (at + (e.key === "ArrowDown" ? 1 : options.length - 1) + (at < 0 && e.key === "ArrowUp" ? 1 : 0)) % options.length;
      options.forEach((o, i) => o.el.setAttribute("aria-selected", i === at ? "true" : "false"));
    } else if (e.key === "Enter") {
      if (options.length) {
        e.preventDefault();
        open(options[Math.max(0, at)]);
      }
    } else if (e.key === "Escape") {
      close();
    }
  });
  box.addEventListener("blur", () => setTimeout(close, 120));
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
      e.preventDefault();
      box.focus();
      box.select();
    }
  });
  return wrap;
}

function bell(Vuo) {
  const count = h("span", { class: "bell-count", hidden: true });
  const btn = h("button", { type: "button", class: "btn btn-ghost btn-icon bell", "aria-label": "Notifications", title: "Notifications", "aria-expanded": "false" }, icon("bell", 18), count);
  const panel = h("div", { class: "bell-panel popover", hidden: true });
  const wrap = h("div", { class: "bell-wrap" }, btn, panel);
  const refresh = async () => {
    const n = await unreadCount(Vuo);
    count.textContent = n > 99 ? "99+" : String(n);
    count.hidden = n <= 0;
    btn.setAttribute("aria-label", n > 0 ? "Notifications, " + n + " unread" : "Notifications");
  };
  const close = (refocus) => {
    const wasOpen = !panel.hidden;
    panel.hidden = true;
    btn.setAttribute("aria-expanded", "false");
    document.removeEventListener("mousedown", outside, true);
    if (refocus === true && wasOpen) btn.focus();
  };
  const outside = (e) => {
    if (!wrap.contains(e.target)) close();
  };
  async function fill() {
    replace(panel, h("p", { class: "muted" }, "Loading…"));
    const head = h("div", { class: "bell-head" }, h("h2", null, "Notifications"),
      Vuo.hasCommand("notifications.mark_all_read") ? Vuo.ui.button({ label: "Mark all read", small: true, variant: "ghost", onClick: async () => {
        try {
          await Vuo.api.command("notifications.mark_all_read", {});
        } catch (e) {
          Vuo.ui.toast(e.message, "danger");
        }
        refresh();
        fill();
      } }) : null);
    let items = [];
    try {
      items = Vuo.hasResource("notifications") ? (await Vuo.api.list("notifications", { sort: "-created_at", limit: 6 }))?.items || [] : [];
    } catch {
      items = [];
    }
    const rows = items.map((n) => {
      const target = isClientRoute(n.link) ? "#" + n.link.replace(/^#/, "") : "#/notifications";
      const body = String(n.body ?? "");
      return h("a", { class: ["bell-item", !n.read && "is-unread"], href: target, on: { click: () => close(true) } },
        h("span", { class: "bell-title" }, String(n.title ?? "")), body ? h("span", { class: "bell-body small" }, body.slice(0, 80)) : null,
        h("span", { class: "small muted" }, fmt.ago(n.created_at)));
    });
    replace(panel, head, rows.length ? h("div", { class: "bell-list" }, rows) : h("p", { class: "muted bell-none" }, "You are all caught up."),
      h("a", { class: "bell-all", href: "#/notifications", on: { click: () => close(true) } }, "See all notifications"));
  }
  btn.addEventListener("click", () => {
    if (!panel.hidden) return close();
    panel.hidden = false;
    btn.setAttribute("aria-expanded", "true");
    document.addEventListener("mousedown", outside, true);
    // The panel takes the focus once it is filled, so a keyboard user is in it at once.
    const filling = fill();
    panel.tabIndex = -1;
    panel.focus();
    filling.then(() => {
      if (panel.hidden || !panel.contains(document.activeElement)) return;
      panel.querySelector("a[href], button:not([disabled])")?.focus();
    });
  });
  wrap.addEventListener("focusout", (e) => {
    if (!panel.hidden && e.relatedTarget && !wrap.contains(e.relatedTarget)) close();
  });
  wrap.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !panel.hidden) {
      e.stopPropagation();
      close(true);
    }
  });
  refresh();
  Vuo.on("notification.*", refresh);
  Vuo.on("notifications.*", refresh);
  return wrap;
}

function credits(Vuo) {
  if (!Vuo.billing || !Vuo.hasCommand("credits.balance")) return null;
  const text = h("span", { class: "credits-text" });
  const a = h("a", { class: "credits", href: "#/credits", title: "Credit balance", hidden: true }, icon("credit", 16), text);
  const refresh = async () => {
    try {
      const ans = await Vuo.api.command("credits.balance", {});
      const v = Number(ans?.balance ?? ans);
      if (!Number.isFinite(v)) throw new Error("no balance");
      text.textContent = fmt.number(v, 1) + " credits";
      a.hidden = false;
    } catch {
      a.hidden = true;
    }
  };
  refresh();
  for (const ev of ["job.*", "credits.*", "credit_ledger.*"]) Vuo.on(ev, refresh);
  return a;
}

function account(Vuo) {
  const me = Vuo.state.me;
  const name = me?.user?.name || me?.user?.email || "Account";
  const mode = themeMode();
  const m = Vuo.ui.menu({
    icon: "user",
    title: "Account menu for " + name,
    items: [
      { label: "Your profile", icon: "user", href: "#/profile" },
      { divider: true },
      { label: "Match my device", current: mode === "system", onClick: () => setTheme("system") },
      { label: "Light", current: mode === "light", onClick: () => setTheme("light") },
      { label: "Dark", current: mode === "dark", onClick: () => setTheme("dark") },
      { divider: true },
      { label: "Sign out", icon: "logout", onClick: () => Vuo.signOut() },
    ],
  });
  const btn = m.querySelector("button");
  replace(btn, h("span", { class: "avatar", "aria-hidden": "true", dataset: { initials: initials(name) } }), h("span", { class: "account-name" }, name));
  // The spoken name starts with the name shown on the button.
  btn.setAttribute("aria-label", name + ", account menu");
  btn.classList.add("account-btn");
  btn.classList.remove("btn-icon");
  // Keep the radio marks right after a choice.
  m.addEventListener("click", () => {
    const now = themeMode();
    const labels = { system: "Match my device", light: "Light", dark: "Dark" };
    for (const item of m.querySelectorAll("[role=menuitemradio]")) item.setAttribute("aria-checked", item.textContent.trim() === labels[now] ? "true" : "false");
  });
  return m;
}

export function buildTopbar(Vuo, { onMenu } = {}) {
  const assistant = Vuo.hasCommand("assistant.ask") && Vuo.can("assistant:write")
    ? Vuo.ui.button({ label: "Assistant", icon: "sparkles", variant: "ghost", title: "Ask the assistant to do things for you", onClick: () => Vuo.emit("agent.toggle") })
    : null;
  return h("header", { class: "topbar" },
    Vuo.ui.button({ icon: "menu", variant: "ghost", title: "Menu", onClick: onMenu, class: "menu-btn" }),
    h("a", { class: "brand", href: "#/" }, icon("logo", 24), h("span", { class: "brand-name" }, productName(Vuo))),
    searchBox(Vuo),
    h("div", { class: "topbar-tools" }, languageButton(), assistant, credits(Vuo), bell(Vuo), account(Vuo)));
}
