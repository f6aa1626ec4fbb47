// One saved map's card: its picture, facts, star and menu.
import { h } from "../core/dom.js";
import { card, thumb, starButton } from "../core/browse.js";
import { visibilityInfo, shortDate } from "../core/browse-state.js";
import { plural } from "./workspace-logic.js";

const FAILED = "That did not work. Try again.";

// The card's picture through a download link. An SVG preview is sent as a plain download, so it is read
// through its link and shown from a blob address of its own type (an SVG in an image runs no script).
export async function thumbnailSrc(Vuo, fileId, signal) {
  if (!fileId) return null;
  const [link, meta] = await Promise.all([Vuo.api.link(fileId), Vuo.api.getOne("files", fileId, { signal }).catch(() => null)]);
  if (!link) return null;
  if (meta && meta.mime === "image/svg+xml") {
    const r = await fetch(link, { signal });
    if (!r.ok) return null;
    const blob = await r.blob();
    return URL.createObjectURL(new Blob([blob], { type: "image/svg+xml" }));
  }
  return link;
}

// A card's drawn artwork with its stored picture laid over it once read.
export function withPicture(Vuo, art, fileId, signal) {
  if (!fileId) return art;
  thumbnailSrc(Vuo, fileId, signal).then((src) => {
    if (!src) return;
    // A picture that fails to load leaves the drawn artwork.
    const img = h("img", { src, alt: "", class: "bthumb-img", on: { error: () => img.remove(), load: () => src.startsWith("blob:") && URL.revokeObjectURL(src) } });
    art.appendChild(img);
  }, () => {});
  return art;
}

function mapThumb(Vuo, item, signal) {
  return withPicture(Vuo, thumb({ id: item.id, icon: "map", chip: item.archived ? "Archived" : null }), item.thumbnail, signal);
}

// A card menu's action: its note when done and a reload, or the failure as a toast.
export async function runCardAction(Vuo, fn, done, reload, failed = FAILED) {
  try {
    await fn();
    if (done) Vuo.ui.toast(done, "success");
    reload();
  } catch (e) {
    Vuo.ui.toast(e?.message || failed, "danger");
  }
}
const run = (Vuo, fn, done, reload) => runCardAction(Vuo, fn, done, reload);

export function mapCard(Vuo, item, { reload, favorites, signal }) {
  const ui = Vuo.ui;
  const vis = visibilityInfo(item.visibility || item.sharing, Number(item.shared_count) || 0);
  const layers = Number(item.layer_count) || 0;
  const act = (name) => () => Vuo.api.action("workspaces", item.id, name, {});
  const items = [{ label: "Open", icon: "map", href: "#/maps/" + encodeURIComponent(item.id) }];
  if (Vuo.can("workspaces:write")) {
    items.push({ label: "Make a copy", icon: "copy", onClick: () => run(Vuo, act("duplicate"), "Copy made", reload) });
    items.push(item.archived
      ? { label: "Restore from archive", icon: "refresh", onClick: () => run(Vuo, act("unarchive"), "Map restored", reload) }
      : { label: "Archive", icon: "inbox", onClick: () => run(Vuo, act("archive"), "Map archived", reload) });
  }
  if (Vuo.can("workspaces:delete")) {
    items.push({ label: "Delete", icon: "trash", danger: true, onClick: async () => {
      const ok = await ui.confirm({ title: "Delete", text: "\"" + String(item.name ?? "") + "\"? The map is removed for everyone. Your data is not deleted.", danger: true });
      if (ok) run(Vuo, () => Vuo.api.remove("workspaces", item.id), "Map deleted", reload);
    } });
  }
  const star = starButton({ on: !!item.starred, name: String(item.name ?? ""), onToggle: async (on) => {
    await Vuo.api.action("workspaces", item.id, on ? "star" : "unstar", {});
    if (!on && favorites()) reload();
  } });
  return card({
    href: "#/maps/" + encodeURIComponent(item.id),
    thumb: mapThumb(Vuo, item, signal),
    title: String(item.name ?? ""),
    text: item.description ? String(item.description) : null,
    kicker: [item.owner_name, item.created_at ? shortDate(item.created_at) : null].filter(Boolean).join(" · ") || null,
    facts: [{ icon: "layers", text: plural(layers, "layer") }, { icon: vis.icon, text: vis.text }],
    badges: item.archived ? [ui.badge("Archived", "warning")] : null,
    star,
    menu: ui.menu({ items, title: "Map actions" }),
  });
}
