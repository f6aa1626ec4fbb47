// Collection tasks: standing requests for new pictures of an area every few days, on a map or a globe.
import { mountMap, bboxOf, unionBox } from "./lib.js";
import { ensureTerms } from "./acquisition-terms.js";
import { limitedFields, termsLineBox } from "./acquisition.js";
import { taskLine, nextRoundText } from "./acquisition-logic.js";

const TASK_FORM = ["name", "provider", "aoi", "geometry", "product", "every_days", "max_cloud", "priority"];
const collection = (features) => ({ type: "FeatureCollection", features });

// The shape of a task: its own geometry, else its saved area's.
function areaOf(task, aois) {
  if (task.geometry && typeof task.geometry === "object") return task.geometry;
  const a = task.aoi ? aois.get(task.aoi) : null;
  return a && a.geometry ? a.geometry : null;
}

export function schedulerPage(Vuo) {
  return async (ctx) => {
    const { ui, fmt } = Vuo;
    const h = ui.h;
    const mayWrite = Vuo.can("collection_tasks:write");
    const read = async () => {
      const [tasks, aois] = await Promise.all([
        Vuo.api.list("collection_tasks", { sort: "-created_at", limit: 200 }, { signal: ctx.signal }),
        Vuo.hasResource("aois") ? Vuo.api.list("aois", { limit: 200 }, { signal: ctx.signal }).catch(() => null) : null,
      ]);
      return { tasks: tasks?.items || [], aois: new Map((aois?.items || []).map((a) => [a.id, a])) };
    };
    let data = await read();
    const cards = h("div", { class: "imagery-tasks" });
    const mapEl = h("div", { class: "imagery-map" });
    const globeEl = h("div", { class: "imagery-map imagery-globe", hidden: true });
    let map = null;
    let globe = null;
    let onGlobe = false;
    const globeBtn = ui.button({ label: "3D globe", icon: "globe", small: true });
    globeBtn.setAttribute("aria-pressed", "false");

    const drawMap = () => {
      if (!map) return;
      const active = [];
      const paused = [];
      for (const t of data.tasks) {
        const g = areaOf(t, data.aois);
        if (!g) continue;
        (t.status === "paused" ? paused : active).push({ type: "Feature", properties: { id: t.id, name: t.name }, geometry: g });
      }
      map.setGeojson("active", collection(active));
      map.setGeojson("paused", collection(paused));
      return unionBox([...active, ...paused].map((f) => bboxOf(f.geometry)));
    };
    const showOnMap = (t) => {
      const box = bboxOf(areaOf(t, data.aois));
      if (!box) return;
      if (onGlobe && globe) globe.setView({ lon: (box[0] + box[2]) / 2, lat: (box[1] + box[3]) / 2, scale: 3 });
      else if (map) map.fitBounds(box, { padding: 60, maxZoom: 14 });
    };
    const act = (label, fn, done) => {
      const btn = ui.button({ label, small: true });
      btn.addEventListener("click", ui.busy(btn, async () => {
        try {
          const go = await fn();
          if (go === false) return;
          if (done) ui.toast(done, "success");
        } catch (e) {
          ui.toast(e.message, "danger");
        }
        await redraw();
      }));
      return btn;
    };
    const fact = (label, value) => h("div", { class: "imagery-fact" }, h("span", { class: "muted" }, label), h("span", null, value));
    const taskCard = (t) => {
      const next = nextRoundText(t, Date.now());
      const buttons = [ui.button({ label: "Show on map", small: true, onClick: () => showOnMap(t) })];
      if (mayWrite) {
        if (t.status === "paused") buttons.push(act("Resume", () => Vuo.api.action("collection_tasks", t.id, "resume"), "Resumed"));
        else buttons.push(act("Pause", () => Vuo.api.action("collection_tasks", t.id, "pause"), "Paused"));
        buttons.push(act("Run a round now", () => Vuo.api.action("collection_tasks", t.id, "run_now"), "Round sent"));
        buttons.push(act("Delete", async () => {
          const yes = await ui.confirm({ title: "Delete", text: "\"" + String(t.name ?? "") + "\"? The requests it already sent stay.", danger: true });
          if (!yes) return false;
          await Vuo.api.remove("collection_tasks", t.id);
        }, "Deleted"));
      }
      return h("article", { class: "card imagery-task", dataset: { id: t.id } },
        h("div", { class: "card-body" },
          h("div", { class: "imagery-task-head" }, h("h2", { class: "card-title" }, String(t.name ?? "")), ui.badge(String(t.status ?? ""), ui.tone(t.status))),
          h("p", { class: "imagery-task-line" }, taskLine(t)),
          h("div", { class: "imagery-facts" },
            fact("Next round", next ?? fmt.time(t.next_run)),
            fact("Rounds sent", String(t.runs ?? 0)),
            fact("Last round", t.last_run ? fmt.ago(t.last_run) : "Not yet")),
          t.message ? h("p", { class: ["imagery-task-message", t.failures > 0 && "is-problem"] }, String(t.message)) : null,
          t.last_tasking ? h("p", null, h("a", { href: "#/taskings/" + encodeURIComponent(t.last_tasking) }, "Open the last request")) : null,
          h("div", { class: "imagery-task-actions" }, buttons)));
    };
    const fill = () => {
      const had = document.activeElement;
      const key = had && cards.contains(had) ? [had.closest(".imagery-task")?.dataset.id, had.textContent] : null;
      cards.replaceChildren(...(data.tasks.length
        ? data.tasks.map(taskCard)
        : [ui.empty({ title: "No collection tasks yet", text: "A collection task asks for new pictures of an area every few days, by itself.", icon: "calendar",
          action: mayWrite ? ui.button({ label: "New collection task", icon: "plus", variant: "primary", href: "#/acquisition/scheduler/new" }) : null })]));
      if (key) {
        const again = [...cards.querySelectorAll(".imagery-task")].find((c) => c.dataset.id === key[0]);
        const btn = again && [...again.querySelectorAll("a[href],button")].find((b) => b.textContent === key[1]);
        if (btn) btn.focus();
      }
      drawMap();
    };
    async function redraw() {
      try {
        data = await read();
      } catch (e) {
        if (e && e.name !== "AbortError") ui.toast(e.message, "danger");
        return;
      }
      if (!ctx.signal.aborted) fill();
    }
    fill();

    globeBtn.addEventListener("click", async () => {
      if (!map) return;
      onGlobe = !onGlobe;
      if (onGlobe) {
        if (!globe) {
          const [{ VuoGlobe }, { globeFeeds, followMap }] = await Promise.all([import("../map/globe.js"), import("../map/globe-feeds.js")]);
          globeEl.hidden = false;
          globe = new VuoGlobe(globeEl, { ...globeFeeds(map) });
          const off = followMap(map, () => globe);
          ctx.onCleanup(() => {
            off();
            globe.destroy();
          });
          const box = drawMap();
          if (box) globe.setView({ lon: (box[0] + box[2]) / 2, lat: (box[1] + box[3]) / 2, scale: 3 });
        }
        globeEl.hidden = false;
        mapEl.hidden = true;
        globe.resize();
        globe.request();
      } else {
        const c = globe.getCenter();
        globeEl.hidden = true;
        mapEl.hidden = false;
        map.resize();
        map.setView([c.lon, c.lat], Math.max(3, map.getView().zoom));
      }
      globeBtn.querySelector(".btn-label").textContent = onGlobe ? "Flat map" : "3D globe";
      globeBtn.setAttribute("aria-pressed", onGlobe ? "true" : "false");
    });

    queueMicrotask(async () => {
      const m = await mountMap(mapEl);
      if (!m || ctx.signal.aborted) {
        m?.destroy?.();
        return;
      }
      map = m;
      ctx.onCleanup(() => m.destroy());
      m.addLayer({ id: "paused", type: "geojson", data: collection([]), style: { color: "var(--muted, #888)", width: 1, fill_opacity: 0.08 } });
      m.addLayer({ id: "active", type: "geojson", data: collection([]), style: { color: "var(--accent)", width: 3, fill_opacity: 0.25 } });
      const box = drawMap();
      if (box) m.fitBounds(box, { padding: 60, maxZoom: 14 });
      try {
        const { defaultBasemap } = await import("../map/map.js");
        const b = await defaultBasemap();
        if (b && !m.dead) m.setBasemap(b);
      } catch {
        /* the areas show without a basemap */
      }
    });

    return h("div", { class: "imagery-scheduler" },
      ui.pageHeader({ title: "Scheduler", back: { href: "#/acquisition", label: "Imagery" },
        actions: mayWrite && Vuo.can("acquire:read") ? ui.button({ label: "New collection task", icon: "plus", variant: "primary", href: "#/acquisition/scheduler/new" }) : null }),
      h("div", { class: "imagery-scheduler-body" }, cards,
        h("div", { class: "imagery-map-box" }, h("div", { class: "imagery-map-bar" }, globeBtn), mapEl, globeEl)));
  };
}

export function newCollectionPage(Vuo) {
  return async (ctx) => {
    const { ui } = Vuo;
    const h = ui.h;
    const fields = limitedFields(Vuo, "collection_tasks", TASK_FORM);
    const terms = termsLineBox(Vuo, h);
    let f = null;
    let shownFor;
    const follow = () => {
      const chosen = f?.controls.provider?.get?.() || null;
      if (chosen === shownFor) return;
      shownFor = chosen;
      terms.show(chosen);
    };
    f = ui.form(fields, { every_days: 7, max_cloud: 20, product: "optical", priority: "standard" }, {
      submitLabel: "Start collecting",
      onDirty: (dirty) => {
        ctx.setDirty(dirty);
        follow();
      },
      onCancel: () => Vuo.go("/acquisition/scheduler"),
      onSubmit: async (vals) => {
        if (!vals.aoi && !vals.geometry) {
          ui.toast("Choose or draw an area.", "warning");
          return;
        }
        if (!(await ensureTerms(Vuo, vals.provider))) {
          ui.toast("Accept the supplier terms to start.", "warning");
          return;
        }
        const doc = {};
        for (const [k, v] of Object.entries(vals)) if (v !== null && v !== undefined && v !== "") doc[k] = v;
        try {
          await Vuo.api.create("collection_tasks", doc);
        } catch (e) {
          ui.toast(e.message, "danger");
          return;
        }
        ctx.setDirty(false);
        ui.toast("Collection task started. The first round is sent within a minute.", "success");
        Vuo.go("/acquisition/scheduler");
      },
    });
    follow();
    return h("div", { class: "imagery-new-task" },
      ui.pageHeader({ title: "New collection task", back: { href: "#/acquisition/scheduler", label: "Scheduler" } }),
      ui.card({}, f.el, terms.el));
  };
}
