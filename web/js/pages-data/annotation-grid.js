// The labeling projects: the card browser over "annotation.browse", each project a card with its star and menu.
import { h } from "../core/dom.js";
import { createBrowser, card, starButton } from "../core/browse.js";
import { shortDate } from "../core/browse-state.js";
import { withPicture, runCardAction } from "../pages-map/maps-grid.js";
import { thumb } from "../core/browse.js";
import { countWord } from "./teach-logic.js";

const CHIPS = [
  { id: "active", kind: "state", label: "Active" },
  { id: "completed", kind: "state", label: "Completed" },
  { id: "archived", kind: "state", label: "Archived" },
  { id: "mine", kind: "flag", label: "Created by me" },
  { id: "shared", kind: "flag", label: "Shared with me" },
  { id: "favorites", kind: "flag", label: "Favorites" },
];
const FAILED = "Something went wrong. Please try again.";

function projectThumb(Vuo, item, signal) {
  const chip = typeof item.picture_name === "string" && item.picture_name ? item.picture_name : null;
  return withPicture(Vuo, thumb({ id: item.id, icon: "tag", chip }), item.thumbnail, signal);
}

const run = (Vuo, fn, done, reload) => runCardAction(Vuo, fn, done, reload, FAILED);

export function projectCard(Vuo, item, { reload, favorites, signal }) {
  const ui = Vuo.ui;
  const href = "#/annotation/" + encodeURIComponent(item.id);
  const act = (name) => () => Vuo.api.action("annotation_projects", item.id, name, {});
  const name = String(item.name ?? "");
  const items = [{ label: "Open", icon: "tag", href }, { label: "Project settings", icon: "settings", href: "#/annotation_projects/" + encodeURIComponent(item.id) }];
  if (Vuo.can("annotation_projects:write")) {
    items.push(item.completed
      ? { label: "Reopen", icon: "refresh", onClick: () => run(Vuo, act("reopen"), "Project reopened", reload) }
      : { label: "Mark as completed", icon: "check", onClick: () => run(Vuo, act("complete"), "Project marked as completed", reload) });
    items.push(item.archived
      ? { label: "Restore from archive", icon: "refresh", onClick: () => run(Vuo, act("unarchive"), "Project restored", reload) }
      : { label: "Archive", icon: "inbox", onClick: () => run(Vuo, act("archive"), "Project archived", reload) });
  }
  if (Vuo.can("annotation_projects:delete")) {
    items.push({ label: "Delete", icon: "trash", danger: true, onClick: async () => {
      const ok = await ui.confirm({ title: "Delete", text: "\"" + name + "\"? Its labels and tasks are deleted too. The data being labelled is kept.", danger: true });
      if (ok) run(Vuo, () => Vuo.api.remove("annotation_projects", item.id), "Project deleted", reload);
    } });
  }
  const star = starButton({ on: !!item.starred, name, onToggle: async (on) => {
    await Vuo.api.action("annotation_projects", item.id, on ? "star" : "unstar", {});
    if (!on && favorites()) reload();
  } });
  const badges = [];
  if (item.archived) badges.push(ui.badge("Archived", "warning"));
  else if (item.completed) badges.push(ui.badge("Completed", "success"));
  const classes = Number(item.class_count) || 0;
  const members = Number(item.member_count) || 0;
  return card({
    href,
    thumb: projectThumb(Vuo, item, signal),
    title: name,
    text: item.description ? String(item.description) : null,
    kicker: [item.owner_name ? String(item.owner_name) : null, item.created_at ? shortDate(item.created_at) : null].filter(Boolean).join(" · ") || null,
    facts: [{ icon: "tag", text: countWord(classes, "class", "classes") }, { icon: "users", text: countWord(members, "member", "members") }],
    badges,
    star,
    menu: ui.menu({ items, title: "Project actions" }),
  });
}

export function annotationListPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss("/js/pages-data/teach.css");
    let browser = null;
    browser = createBrowser({
      noun: "labeling projects",
      chips: CHIPS,
      signal: ctx.signal,
      load: (args, { signal }) => Vuo.api.command("annotation.browse", args, { signal }),
      people: Vuo.hasCommand("annotation.colleagues") ? async () => {
        const a = await Vuo.api.command("annotation.colleagues", {}, { signal: ctx.signal });
        return (a?.items || []).map((p) => ({ id: p.id, name: String(p.name || p.email || p.id) }));
      } : undefined,
      create: Vuo.can("annotation_projects:write") ? { label: "Create a labeling project", text: "Choose classes such as road or building, then mark them on the map.", href: "#/annotation/new" } : null,
      renderCard: (item, { reload }) => projectCard(Vuo, item, { reload, signal: ctx.signal, favorites: () => !!browser?.state().favorites }),
    });
    ctx.onCleanup(() => browser.stop());
    const actions = Vuo.hasResource("manual_tasks") ? ui.button({ label: "My tasks", icon: "check", href: "#/manual-tasks" }) : null;
    return h("div", { class: "page labeling-page" }, ui.pageHeader({ title: "Labeling", subtitle: "Projects where people mark things on maps and pictures.", actions }), browser.el);
  };
}
