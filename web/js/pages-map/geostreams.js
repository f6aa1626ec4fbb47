// Live feeds: the list, and one feed's form with what it did last and "Run now".
import { h, replace } from "../core/dom.js";
import { formFields, changedFields } from "../core/util.js";
import { form } from "../core/inputs.js";
import { previewSource } from "../pages-data/lib.js";
import { canOpen } from "../pages/can-open.js";

const FAILED = "Something went wrong. Please try again.";
const LEFT_OUT = ["last_run", "last_status", "last_message", "last_count", "run_count"];
const NEW_FEED = { target: "source", format: "geojson", mode: "replace", interval_secs: 300, enabled: true };
const POLL_MS = 3000;
const POLLS = 21;
const LIST_MS = 15000;

export function feedState(f) {
  if (!f.last_run) return "Not run yet";
  return f.last_status === "ok" ? "Working" : "Problem";
}

export function feedsPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const body = h("div");
    async function load() {
      try {
        const a = await Vuo.api.list("geostreams", { sort: "-updated_at", limit: 100 }, { signal: ctx.signal });
        const items = a?.items || [];
        replace(body, items.length ? ui.table({
          columns: [
            { key: "name", label: "Name", render: (f) => String(f.name ?? "") },
            { key: "target", label: "Fills", render: (f) => (f.target === "events" ? "World events" : "A data source") },
            { key: "state", label: "State", render: (f) => ui.badge(feedState(f), f.last_run ? (f.last_status === "ok" ? "success" : "danger") : "neutral") },
            { key: "last_run", label: "Last run", render: (f) => (f.last_run ? Vuo.fmt.ago(f.last_run) : null) },
            { key: "last_count", label: "Features" },
            { key: "enabled", label: "Active", render: (f) => (f.enabled === false ? "Paused" : "Yes") },
          ],
          rows: items,
          rowHref: (f) => "#/geostreams/" + encodeURIComponent(f.id),
        }) : ui.empty({ title: "No live feeds yet", text: "A live feed reads a web address again and again to keep your data current.", icon: "refresh",
          action: Vuo.can("geostreams:write") ? { label: "New live feed", href: "#/geostreams/new" } : null }));
      } catch (e) {
        if (e.name !== "AbortError") replace(body, ui.errorPanel(e, { retry: load }));
      }
    }
    await load();
    ctx.onCleanup(Vuo.on("geostream.updated", () => load()));
    const timer = setInterval(load, LIST_MS);
    ctx.onCleanup(() => clearInterval(timer));
    return h("div", { class: "page" }, ui.pageHeader({ title: "Live feeds", subtitle: "Web addresses read again and again to keep data current.",
      actions: [Vuo.can("geostreams:write") ? ui.button({ label: "New live feed", icon: "plus", variant: "primary", href: "#/geostreams/new" }) : null] }), body);
  };
}

function nextRun(Vuo, f) {
  if (f.enabled === false) return "Paused";
  if (!f.last_run) return "Soon";
  const at = Date.parse(f.last_run) + (Number(f.interval_secs) || 300) * 1000;
  const text = Vuo.fmt.ago(new Date(at).toISOString());
  return text.endsWith(" ago") ? text + " (due)" : text;
}

export function feedPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/css/map-pages.css")]);
    const id = ctx.params.id || null;
    let doc = id ? await Vuo.api.getOne("geostreams", id, { signal: ctx.signal }) : null;
    const fields = formFields(Vuo.resource("geostreams"), { creating: !doc }).filter((f) => !LEFT_OUT.includes(f.name));
    const f = form(fields, doc || NEW_FEED, { editing: !!doc, submitLabel: "Save", onDirty: (d) => ctx.setDirty(d), onSubmit: async (values) => {
      try {
        const stored = doc ? await Vuo.api.update("geostreams", doc.id, changedFields(doc, values)) : await Vuo.api.create("geostreams", values);
        ctx.setDirty(false);
        ui.toast("Live feed saved.", "success");
        if (!doc) Vuo.go("/geostreams/" + encodeURIComponent(stored.id), { replace: true });
        else {
          doc = stored;
          drawNow();
        }
      } catch (e) {
        ui.toast(e.message || FAILED, "danger");
        throw e;
      }
    } });
    const now = h("div", { class: "feed-now" });
    const previewBox = h("div", { class: "feed-preview" });
    let preview = null;
    function drawNow() {
      if (!doc) return replace(now);
      const fills = doc.target === "events" ? (canOpen(Vuo, "/worldview") ? h("a", { href: "#/worldview" }, "World events") : "World events")
        : doc.source && canOpen(Vuo, "/sources/" + doc.source) ? h("a", { href: "#/sources/" + encodeURIComponent(doc.source) }, "A data source") : "A data source";
      replace(now, ui.card({ title: "Right now" }, ui.kv([
        ["Fills", fills], ["State", feedState(doc)], ["Last run", doc.last_run ? Vuo.fmt.ago(doc.last_run) : "—"], ["Features read", doc.last_count ?? "—"],
        ["Message", doc.last_message || "—"], ["Next run", nextRun(Vuo, doc)], ["Runs so far", doc.run_count ?? 0]])));
      if (doc.target !== "events" && doc.source && !preview) previewSource(previewBox, doc.source).then((p) => { preview = p; }, () => {});
    }
    ctx.onCleanup(() => preview?.destroy?.());
    async function reread() {
      if (!doc) return;
      try {
        doc = await Vuo.api.getOne("geostreams", doc.id);
        drawNow();
      } catch {
        /* the next read may work */
      }
    }
    let poll = 0;
    ctx.onCleanup(() => clearTimeout(poll));
    ctx.onCleanup(Vuo.on("geostream.updated", (data) => {
      const named = data && (data.id || data.geostream);
      if (!named || named === doc?.id) reread();
    }));
    const canRun = Vuo.can("geostreams:write") && Vuo.can("jobs:write") && Vuo.can("maps:write");
    const run = doc && canRun ? ui.button({ label: "Run now", icon: "play" }) : null;
    run?.addEventListener("click", ui.busy(run, async () => {
      try {
        await Vuo.api.action("geostreams", doc.id, "run_now", {});
      } catch (e) {
        return ui.toast(e.message || FAILED, "danger");
      }
      ui.toast("Fetching now. This page updates when it is done.", "info");
      const before = doc.last_run || null;
      let reads = 0;
      clearTimeout(poll);
      const step = async () => {
        reads += 1;
        await reread();
        if ((doc.last_run || null) !== before || reads >= POLLS) return;
        poll = setTimeout(step, POLL_MS);
      };
      poll = setTimeout(step, POLL_MS);
    }));
    const del = doc && Vuo.can("geostreams:delete") ? ui.button({ label: "Delete", icon: "trash", variant: "ghost", onClick: async () => {
      if (!(await ui.confirm({ title: "Delete this live feed?", text: "The data it already loaded stays.", danger: true }))) return;
      try {
        await Vuo.api.remove("geostreams", doc.id);
        ctx.setDirty(false);
        Vuo.go("/geostreams");
      } catch (e) {
        ui.toast(e.message || FAILED, "danger");
      }
    } }) : null;
    drawNow();
    return h("div", { class: "page" }, ui.pageHeader({ title: doc ? String(doc.name || "Live feed") : "New live feed", back: { href: "#/geostreams", label: "Live feeds" }, actions: [del, run] }),
      now, previewBox, f.el);
  };
}
