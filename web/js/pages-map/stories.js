// Stories: the list and the editor, whose scenes each hold a view, a text, layers and an event.
import { h, replace } from "../core/dom.js";
import { VuoMap, defaultBasemap } from "../map/map.js";
import { publicUrl, DEFAULT_VIEW } from "./shared.js";

const FAILED = "Something went wrong. Please try again.";
const MAX_SECONDS = 3600;

export function storiesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const a = await Vuo.api.list("stories", { sort: "-updated_at", limit: 100 }, { signal: ctx.signal });
    const items = a?.items || [];
    const create = Vuo.can("stories:write") ? ui.button({ label: "New story", icon: "plus", variant: "primary", href: "#/stories/new" }) : null;
    const body = items.length
      ? ui.table({
        columns: [
          { key: "title", label: "Title", render: (s) => h("a", { href: "#/stories/" + encodeURIComponent(s.id) }, String(s.title ?? "")) },
          { key: "scenes", label: "Scenes", render: (s) => String((s.scenes || []).length) },
          { key: "status", label: "State", render: (s) => ui.badge(s.status === "published" ? "Published" : "Draft") },
          { key: "updated_at", label: "Updated", render: (s) => Vuo.fmt.ago(s.updated_at) },
          { key: "play", label: "", render: (s) => ((s.scenes || []).length ? h("a", { href: "#/stories/" + encodeURIComponent(s.id) + "/play" }, "Play") : null) },
        ],
        rows: items,
      })
      : ui.empty({ title: "No stories yet", icon: "star", action: create ? { label: "New story", href: "#/stories/new" } : null });
    return h("div", { class: "page" }, ui.pageHeader({ title: "Stories", subtitle: "Maps told scene by scene.", actions: [create] }), body);
  };
}

// A scene as stored: no empty values.
export function cleanScene(s) {
  const out = {};
  for (const [k, v] of Object.entries(s)) {
    if (v === null || v === undefined || v === "" || (Array.isArray(v) && !v.length)) continue;
    out[k] = v;
  }
  return out;
}

export function storyPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const id = ctx.params.id || null;
    const doc = id ? await Vuo.api.getOne("stories", id, { signal: ctx.signal }) : null;
    const st = doc ? { ...doc, scenes: (doc.scenes || []).map((s) => ({ ...s })) }
      : { title: "", summary: "", scenes: [{ title: "Scene 1", text: "", view: { ...DEFAULT_VIEW }, layers: [] }], workspace: ctx.query.workspace || null };
    if (!st.scenes.length) st.scenes.push({ title: "Scene 1", text: "", view: { ...DEFAULT_VIEW }, layers: [] });
    let at = 0;
    let freshToken = null;
    ctx.setTitle(doc ? String(doc.title || "Story") : "New story");
    const mark = () => ctx.setDirty(true);
    const mapEl = h("div", { class: "story-map", style: { position: "relative", height: "420px" } });
    const map = new VuoMap(mapEl, { center: DEFAULT_VIEW.center, zoom: DEFAULT_VIEW.zoom });
    ctx.onCleanup(() => map.destroy());
    defaultBasemap().then((b) => b && !map.dead && map.setBasemap(b));
    let shown = [];
    function showOnMap(s) {
      for (const lid of shown) map.removeLayer(lid);
      shown = (s.layers || []).map((l, i) => map.addLayer({ ...l, id: "s" + i + "-" + String(l.id ?? i), order: i }));
      const v = s.view && Array.isArray(s.view.center) ? s.view : DEFAULT_VIEW;
      map.setView(v.center, v.zoom);
    }
    const titleBox = h("input", { type: "text", maxlength: 160, value: st.title || "", "aria-label": "Story title", on: { input: () => { st.title = titleBox.value; mark(); } } });
    const summaryBox = h("textarea", { rows: 2, "aria-label": "Summary", on: { input: () => { st.summary = summaryBox.value; mark(); } } }, st.summary || "");
    const list = h("ol", { class: "scene-list" });
    const form = h("div", { class: "scene-form" });
    let events = [];
    let maps = [];
    const lookups = Promise.all([
      Vuo.hasResource("world_events") ? Vuo.api.list("world_events", { sort: "-starts_at", limit: 200 }).then((a) => { events = a?.items || []; }, () => {}) : null,
      Vuo.api.list("workspaces", { sort: "name", limit: 200 }).then((a) => { maps = a?.items || []; }, () => {}),
    ]);
    function drawList() {
      replace(list, st.scenes.map((s, i) => h("li", { class: ["scene-item", i === at && "is-current"] },
        h("button", { type: "button", class: "btn btn-ghost btn-sm", on: { click: () => choose(i) } }, String(s.title || "Scene " + (i + 1))),
        ui.button({ icon: "chevron-up", small: true, variant: "ghost", title: "Move up", disabled: i === 0, onClick: () => swap(i, i - 1) }),
        ui.button({ icon: "chevron-down", small: true, variant: "ghost", title: "Move down", disabled: i === st.scenes.length - 1, onClick: () => swap(i, i + 1) }),
        ui.button({ icon: "trash", small: true, variant: "ghost", title: "Delete scene", disabled: st.scenes.length === 1, onClick: () => {
          st.scenes.splice(i, 1);
          mark();
          choose(Math.min(at, st.scenes.length - 1));
        } }))));
    }
    function swap(a, b) {
      [st.scenes[a], st.scenes[b]] = [st.scenes[b], st.scenes[a]];
      mark();
      choose(b);
    }
    const field = (label, control) => {
      const fid = ui.nextId("sc");
      control.id = fid;
      return ui.field({ label, id: fid }, control);
    };
    function drawForm() {
      const s = st.scenes[at];
      const t = h("input", { type: "text", maxlength: 120, value: s.title || "", on: { input: () => { s.title = t.value; mark(); drawList(); } } });
      const text = h("textarea", { rows: 6, on: { input: () => { s.text = text.value; mark(); } } }, s.text || "");
      const secs = h("input", { type: "number", min: 1, max: MAX_SECONDS, step: 1, value: s.seconds ?? "", placeholder: "8", on: { change: () => {
        const n = Math.round(Number(secs.value));
        s.seconds = secs.value === "" || !Number.isFinite(n) ? null : Math.max(1, Math.min(MAX_SECONDS, n));
        if (s.seconds !== null) secs.value = String(s.seconds);
        mark();
      } } });
      const ev = h("select", { on: { change: () => { s.event = ev.value || null; mark(); } } }, h("option", { value: "" }, "(none)"),
        events.map((e) => h("option", { value: e.id, selected: e.id === s.event }, String(e.title ?? e.id))));
      const fromMap = h("select", { on: { change: async () => {
        if (!fromMap.value) return;
        try {
          const m = await Vuo.api.getOne("workspaces", fromMap.value);
          s.layers = (m.layers || []).map((l) => ({ ...l }));
          mark();
          showOnMap(s);
          ui.toast("Layers copied from the map.", "success");
        } catch (e) {
          ui.toast(e.message || FAILED, "danger");
        }
      } } }, h("option", { value: "" }, "Choose a saved map"), maps.map((m) => h("option", { value: m.id }, String(m.name ?? m.id))));
      replace(form, field("Scene title", t), field("Text", text), field("Seconds on screen", secs), field("Related event", ev),
        field("Layers in this scene", fromMap),
        h("p", { class: "small muted" }, (s.layers || []).length + " layer(s) in this scene"),
        h("div", { class: "list-tools" },
          ui.button({ label: "Remove scene layers", small: true, variant: "ghost", onClick: () => { s.layers = []; mark(); showOnMap(s); drawForm(); } }),
          ui.button({ label: "Use the current map view for this scene", small: true, onClick: () => {
            const v = map.getView();
            s.view = { center: v.center, zoom: Math.round(v.zoom * 100) / 100 };
            mark();
            ui.toast("View saved for this scene.", "success");
          } })));
    }
    function choose(i) {
      at = i;
      drawList();
      drawForm();
      showOnMap(st.scenes[at]);
    }
    const addScene = ui.button({ label: "Add a scene", icon: "plus", small: true, onClick: () => {
      const v = map.getView();
      st.scenes.push({ title: "Scene " + (st.scenes.length + 1), text: "", view: { center: v.center, zoom: Math.round(v.zoom * 100) / 100 }, layers: [] });
      mark();
      choose(st.scenes.length - 1);
    } });
    let saving = false;
    async function save() {
      if (saving) return null;
      const title = String(st.title || "").trim();
      if (!title) {
        ui.toast("Give the story a title first.", "danger");
        return null;
      }
      saving = true;
      const body = { title, summary: st.summary || "", scenes: st.scenes.map(cleanScene) };
      if (!id && st.workspace) body.workspace = st.workspace;
      try {
        const stored = id ? await Vuo.api.update("stories", id, body) : await Vuo.api.create("stories", body);
        ctx.setDirty(false);
        ui.toast("Story saved.", "success");
        if (!id) Vuo.go("/stories/" + encodeURIComponent(stored.id), { replace: true });
        return stored;
      } catch (e) {
        ui.toast(e.message || FAILED, "danger");
        return null;
      } finally {
        saving = false;
      }
    }
    const share = h("div", { class: "story-share" });
    function drawShare() {
      if (!id) return replace(share);
      const published = st.status === "published";
      const link = freshToken ? publicUrl(location.origin, location.pathname, "story", freshToken) : null;
      replace(share, published ? h("p", null, "The story is public.") : null,
        link ? h("div", { class: "list-tools" }, h("input", { type: "text", readOnly: true, value: link, class: "share-link", "aria-label": "Public link" }),
          ui.button({ label: "Copy", icon: "copy", small: true, onClick: () => ui.copy(link) })) : null,
        Vuo.can("stories:write") ? ui.button({ label: published ? "Unpublish" : "Publish", small: true, onClick: () => publish(!published) }) : null);
    }
    async function publish(on) {
      if (!(await save())) return;
      try {
        const a = await Vuo.api.action("stories", id, on ? "publish" : "unpublish", {});
        freshToken = on && a && typeof a.token === "string" ? a.token : null;
        Object.assign(st, { status: (await Vuo.api.getOne("stories", id)).status });
        ui.toast(on ? "The story is public." : "The story is no longer public.", "success");
        drawShare();
      } catch (e) {
        ui.toast(e.message || FAILED, "danger");
      }
    }
    await lookups;
    choose(0);
    drawShare();
    const actions = [
      ui.button({ label: "Save", icon: "check", variant: "primary", onClick: save }),
      id ? ui.button({ label: "Play", icon: "play", href: "#/stories/" + encodeURIComponent(id) + "/play" }) : null,
      id && Vuo.can("stories:delete") ? ui.button({ label: "Delete", icon: "trash", variant: "ghost", onClick: async () => {
        if (!(await ui.confirm({ title: "Delete this story?", danger: true }))) return;
        try {
          await Vuo.api.remove("stories", id);
          ctx.setDirty(false);
          Vuo.go("/stories");
        } catch (e) {
          ui.toast(e.message || FAILED, "danger");
        }
      } }) : null,
    ];
    return h("div", { class: "page story-page" }, ui.pageHeader({ title: doc ? String(doc.title || "Story") : "New story", actions }),
      ui.field({ label: "Title" }, titleBox), ui.field({ label: "Summary" }, summaryBox), share,
      h("div", { class: "story-grid", style: { display: "grid", gridTemplateColumns: "minmax(220px, 300px) 1fr", gap: "12px" } },
        h("div", null, h("h3", null, "Scenes"), list, addScene), h("div", null, form, mapEl)));
  };
}
