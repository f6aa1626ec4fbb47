// The notifications page: all or unread, twenty at a time.
import { h, replace } from "../core/dom.js";
import { fmt } from "../core/fmt.js";
import { isClientRoute } from "../core/util.js";
import { pagerParts } from "../views/pager.js";

const LEVEL_TONE = { info: "info", success: "success", warning: "warning", error: "danger" };

export function notificationsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    let offset = 0;
    let unreadOnly = false;
    const list = h("div");
    let asked = 0;
    async function mark(n) {
      try {
        await Vuo.api.action("notifications", n.id, "mark_read", {});
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    }
    async function load() {
      const n = ++asked;
      try {
        const a = await Vuo.api.list("notifications", { sort: "-created_at", limit: 20, offset, read: unreadOnly ? false : undefined }, { signal: ctx.signal });
        if (n !== asked) return;
        const items = a?.items || [];
        const total = Number(a?.total) || 0;
        if (!items.length) {
          replace(list, ui.empty({ title: unreadOnly ? "No unread notifications" : "No notifications yet", text: "When something needs your attention it will show up here.", icon: "bell" }));
          return;
        }
        replace(list, h("ul", { class: "notif-list" }, items.map((x) => {
          const level = x.level || "info";
          return h("li", { class: ["notif-item", !x.read && "is-unread"] },
            ui.badge(Vuo.util.humanize(level), LEVEL_TONE[level] || "neutral"),
            h("div", { class: "notif-main" }, h("p", { class: "notif-title" }, String(x.title ?? ""), !x.read ? [" ", ui.badge("New", "info")] : null),
              x.body ? h("p", { class: "notif-body" }, String(x.body)) : null, h("span", { class: "small muted" }, fmt.ago(x.created_at))),
            h("div", { class: "notif-actions" },
              isClientRoute(x.link) ? ui.button({ label: "Open", small: true, onClick: async () => { if (!x.read) await mark(x); Vuo.go(x.link.replace(/^#/, "")); } }) : null,
              !x.read ? ui.button({ label: "Mark as read", small: true, variant: "ghost", onClick: async () => { await mark(x); load(); } }) : null));
        })), total > 20 ? h("div", { class: "pager" }, pagerParts(ui, { offset, count: items.length, total, size: 20, onPage: (o) => { offset = o; load(); } })) : null);
      } catch (e) {
        if (n === asked && e.name !== "AbortError") replace(list, ui.errorPanel(e, { retry: load }));
      }
    }
    const markAll = Vuo.hasCommand("notifications.mark_all_read") ? ui.button({ label: "Mark all as read", onClick: async () => {
      try {
        await Vuo.api.command("notifications.mark_all_read", {});
        ui.toast("All notifications are marked as read.", "success");
        load();
      } catch (e) {
        ui.toast(e.message, "danger");
      }
    } }) : null;
    const tabs = ui.tabs({ items: [{ id: "all", label: "All" }, { id: "unread", label: "Unread" }], onChange: (id) => {
      unreadOnly = id === "unread";
      offset = 0;
      load();
    } });
    let timer = null;
    ctx.onCleanup(Vuo.on("notification.*", () => { clearTimeout(timer); timer = setTimeout(load, 300); }));
    ctx.onCleanup(() => clearTimeout(timer));
    return h("div", null, ui.pageHeader({ title: "Notifications", actions: [markAll] }), tabs.el, list);
  };
}
