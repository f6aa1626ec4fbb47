// Teach a model, steps 3 and 4: the picture with its shapes, the tools, "Your shapes", readiness and teaching.
import { h } from "../core/dom.js";
import { loadMapCode, mapWhenShown } from "./lib.js";
import { measure } from "../map/geo.js";
import { classCounts, readiness, removalPick, tip, paintColor, isWorkArea } from "./teach-logic.js";
import { readinessTable } from "./teach-parts.js";
import { trainPanel } from "./teach-train.js";
import { STEPS, knownPictures } from "./teach.js";

const FAILED = "Something went wrong. Please try again.";
const PAGE = 250;
const collection = (features) => ({ type: "FeatureCollection", features });
const areaM2 = (g) => (Number(measure(g).area_km2) || 0) * 1e6;
// The labels the page last held, for one project only: the next visit to it draws them at once and reads again.
let lastLabels = null;
// That project as last read here, with its picture's facts: a return visit is built from it, and drawn anew
// when the project read again differs.
let lastProject = null;
const sameLabels = (a, b) => a.length === b.length && a.every((l, i) => l.id === b[i].id && l.updated_at === b[i].updated_at && l.class === b[i].class && l.status === b[i].status);

// Every label, oldest first. Pages are asked for several at once (two, then up to four while the total
// says there are more): the server packs each answer on a thread of its own. A label moved across a page
// edge by a write in between is kept once.
export async function allLabels(Vuo, project, signal) {
  const read = (offset) => Vuo.api.list("annotations", { project, sort: "created_at", limit: PAGE, offset }, { signal });
  const pages = [];
  let total = Infinity;
  for (let n = 2; ; n = 4) {
    const batch = [];
    while (batch.length < n && (pages.length + batch.length) * PAGE < total) batch.push(read((pages.length + batch.length) * PAGE));
    if (!batch.length) break;
    pages.push(...(await Promise.all(batch)));
    const t = Number(pages[0]?.total);
    if (Number.isFinite(t)) total = t;
    if ((pages[pages.length - 1]?.items?.length || 0) < PAGE) break;
  }
  const seen = new Set();
  const out = [];
  for (const l of pages.flatMap((p) => p?.items || [])) {
    if (seen.has(l?.id)) continue;
    seen.add(l?.id);
    out.push(l);
  }
  return out;
}

function firstBackground(servers) {
  const list = (servers || []).filter((s) => s && s.basemap);
  return list.find((s) => s.layer_type === "optical") || list[0] || null;
}

export function teachProjectPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const signal = ctx.signal;
    // Everything the first frame shows is asked for at once, the labels (the longest read) first, its styles
    // and the map code too, and the facts of the picture this project had when last read here; a picture that
    // has changed is asked for after the project. The backgrounds are asked for after that frame.
    const projectId = String(ctx.params.id);
    // Labels held from the last visit are drawn at once; they are read again after that frame, so their
    // read does not hold it up.
    const kept = lastLabels?.project === projectId ? lastLabels.labels.slice() : null;
    const labelsReading = kept ? null : allLabels(Vuo, projectId, signal);
    const projectRead = Vuo.api.getOne("annotation_projects", projectId, { signal });
    const remembered = kept && lastProject?.id === projectId ? lastProject : null;
    const pictureInfo = (file) => Vuo.api.command("geo.raster_info", { file, stats: false }, { signal }).catch(() => null);
    const guess = knownPictures.get(projectId);
    const early = guess && !remembered ? pictureInfo(guess) : null;
    const infoRead = remembered ? Promise.resolve(remembered.info) : projectRead.then((p) => {
      if (p.picture) knownPictures.set(projectId, p.picture);
      else knownPictures.delete(projectId);
      return p.picture ? (p.picture === guess ? early : pictureInfo(p.picture)) : null;
    });
    const styles = Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/js/pages-data/teach.css")]);
    const codeRead = loadMapCode();
    for (const p of [labelsReading, infoRead, styles, projectRead]) p?.catch(() => {});
    let project = remembered ? remembered.project : await projectRead;
    const name = String(project.name ?? "");
    ctx.setTitle(name);
    if (!project.picture) {
      await styles;
      return h("div", { class: "page teach-page" }, ui.pageHeader({ title: name, back: { href: "#/teach", label: "Teach a model" } }),
        ui.empty({ title: "This project has no picture", icon: "image", text: "Start again from \"Teach a model\" with a picture, or label it in the Labeling screen.",
          action: ui.button({ label: "Open it in Labeling", href: "#/annotation/" + encodeURIComponent(project.id) }) }));
    }
    // The page is built while the labels are still on their way; they are its last part.
    const [info, code] = await Promise.all([infoRead, codeRead, styles]);
    lastProject = { id: projectId, project, info };
    let labels = [];
    const classes = Array.isArray(project.classes) ? project.classes : [];
    const detector = classes.some(isWorkArea);
    const objects = classes.filter((c) => !isWorkArea(c));
    const workArea = classes.find(isWorkArea) || null;
    const pixelSize = Number(info?.pixel_size_m) > 0 ? Number(info.pixel_size_m) : null;
    const pictureBox = Array.isArray(info?.bbox) && info.bbox.length === 4 ? info.bbox : null;
    let background = null;
    const canDraw = Vuo.can("annotations:write");
    let chosen = objects[0] || classes[0] || null;
    let tool = null;
    let map = null;
    // Shapes saved and deleted here while the labels drawn from memory are read again.
    let pending = !!kept;
    const added = [];
    const removed = new Set();
    // Areas are measured once per label: a redraw after one new shape sums the kept figures.
    const areas = new Map();
    const areaOf = (l) => {
      if (!areas.has(l.id)) areas.set(l.id, areaM2(l.geometry));
      return areas.get(l.id);
    };

    const hint = h("p", { class: "teach-hint", role: "status" });
    const readyBox = h("div", { class: "teach-readiness" });
    const shapesBox = h("div", { class: "teach-shapes" });
    const mapEl = h("div", { class: "teach-map" });
    const panel = trainPanel(Vuo, ctx, { project, detector, pictureBox, background: () => background?.id, onProject: (p) => {
      project = p;
      if (lastProject?.id === projectId) lastProject = { ...lastProject, project: p };
    } });

    const classButtons = objects.map((c) => {
      const b = h("button", { type: "button", class: "btn btn-secondary btn-sm class-pick", "aria-pressed": c === chosen ? "true" : "false" },
        h("span", { class: "class-dot", style: { background: paintColor(c.color) }, "aria-hidden": "true" }), h("span", null, String(c.name ?? "")));
      b.addEventListener("click", () => {
        chosen = c;
        for (const x of classButtons) x.setAttribute("aria-pressed", x === b ? "true" : "false");
        if (tool && tool !== "remove") arm(tool);
      });
      return b;
    });
    const TOOLS = [
      ["polygon", "Draw an area", "Click the corners of the area, then double click to finish."],
      ["rectangle", "Draw a box", "Click two opposite corners."],
      ["remove", "Remove a shape", "Click a shape on the picture to delete it."],
    ].filter(([t]) => !(detector && t === "rectangle" && !objects.length));
    const toolButtons = TOOLS.map(([t, label]) => {
      const b = h("button", { type: "button", class: "btn btn-secondary btn-sm teach-tool", "aria-pressed": "false", disabled: !canDraw, dataset: { tool: t } }, label);
      b.addEventListener("click", () => arm(t));
      return b;
    });
    const classFor = (t) => (detector && t === "polygon" ? workArea : chosen);
    function arm(t) {
      tool = t;
      for (const b of toolButtons) b.setAttribute("aria-pressed", b.dataset.tool === t ? "true" : "false");
      const [, , text] = TOOLS.find((x) => x[0] === t);
      if (t === "remove") {
        map?.stopDraw();
        hint.textContent = text;
        return;
      }
      const cls = classFor(t);
      hint.textContent = text + (cls ? " It will be labelled \"" + String(cls.name ?? "") + "\"." : "");
      if (!map || !cls) return;
      map.draw(t, { onDone: (g) => {
        save(cls, g);
        if (tool === t) arm(t);
      } });
    }
    async function save(cls, geometry) {
      try {
        const l = await Vuo.api.create("annotations", { project: project.id, class: cls.name, geometry });
        // The read again may have brought it already.
        if (l?.id && labels.some((x) => x.id === l.id)) return;
        const one = l && l.id ? l : { id: "new" + labels.length, class: cls.name, geometry, status: "approved" };
        labels.push(one);
        if (pending) added.push(one);
        redraw();
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
      }
    }
    async function remove(l) {
      try {
        await Vuo.api.remove("annotations", l.id);
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
        return;
      }
      labels = labels.filter((x) => x.id !== l.id);
      areas.delete(l.id);
      if (pending) removed.add(l.id);
      redraw();
    }

    function drawMap() {
      if (!map) return;
      for (const c of classes) {
        const fs = labels.filter((l) => l.class === c.name && l.geometry && l.status !== "rejected").map((l) => ({ type: "Feature", id: l.id, properties: { label: l.id }, geometry: l.geometry }));
        const id = "class:" + c.name;
        if (map.rec(id)) map.setGeojson(id, collection(fs));
        else map.addLayer({ id, type: "geojson", order: isWorkArea(c) ? 10 : 20, data: collection(fs), style: { color: paintColor(c.color), width: 2, fill_opacity: isWorkArea(c) ? 0.05 : 0.2 } });
      }
    }
    function drawShapes() {
      const drawn = labels.filter((l) => l.geometry && l.status !== "rejected");
      if (!drawn.length) {
        shapesBox.replaceChildren(h("p", { class: "muted" }, "Nothing drawn yet. Pick a class and draw on the picture."));
        return;
      }
      const colorOf = new Map(classes.map((c) => [c.name, paintColor(c.color)]));
      const newest = drawn.slice(-30).reverse();
      // One row per class is built and copied, and one listener serves the list: the list is redrawn after every shape.
      const bin = canDraw ? ui.button({ icon: "trash", title: "Delete", small: true, variant: "ghost" }) : null;
      const rows = new Map();
      const rowOf = (l) => {
        const what = String(l.class ?? "");
        let row = rows.get(what);
        if (!row) {
          let b = null;
          if (bin) {
            b = bin.cloneNode(true);
            b.title = "Delete this " + what + " shape";
            b.setAttribute("aria-label", b.title);
          }
          row = h("li", { class: "teach-shape" },
            h("span", { class: "class-dot", style: { background: colorOf.get(l.class) || paintColor(null) }, "aria-hidden": "true" }),
            h("span", { class: "teach-shape-class" }, what), b);
          rows.set(what, row);
        }
        const li = row.cloneNode(true);
        if (l.id !== null && l.id !== undefined) li.dataset.label = String(l.id);
        return li;
      };
      const list = h("ol", { class: "teach-shape-list" }, newest.map(rowOf));
      const byId = new Map(newest.map((l) => [String(l.id), l]));
      list.addEventListener("click", (e) => {
        const l = e.target.closest("button") && byId.get(e.target.closest("li")?.dataset.label);
        if (l) remove(l);
      });
      shapesBox.replaceChildren(list);
    }
    function redraw(list = true) {
      lastLabels = { project: projectId, labels };
      // A detector's readiness counts boxes only: their areas are not measured.
      const counts = classCounts(classes, labels, detector ? null : areaOf);
      const r = readiness(classes, counts, pixelSize);
      readyBox.replaceChildren(readinessTable(r, { pixels: !detector }));
      panel.setReady(r.ready);
      if (list) drawShapes();
      drawMap();
    }

    const strengthId = ui.nextId("op");
    const strength = h("input", { type: "range", id: strengthId, min: "0", max: "100", value: "100", class: "teach-strength" });
    strength.addEventListener("input", () => map?.updateLayer("picture", { opacity: Number(strength.value) / 100 }));
    const page = h("div", { class: "page teach-page teach-label" },
      ui.pageHeader({ title: name, subtitle: tip(pixelSize), back: { href: "#/teach", label: "Teach a model" } }),
      ui.stepper(STEPS, 2),
      h("div", { class: "teach-body" },
        h("div", { class: "teach-side" },
          ui.card({ title: "Draw" }, h("div", { class: "teach-tools", role: "toolbar", "aria-label": "Tools" }, toolButtons),
            objects.length > 1 || !detector ? h("div", { class: "class-picks", role: "toolbar", "aria-label": "Classes" }, classButtons) : null, hint,
            ui.field({ label: "Picture strength", id: strengthId }, strength)),
          ui.card({ title: "Is there enough?" }, readyBox),
          ui.card({ title: "Your shapes" }, shapesBox)),
        mapEl),
      ui.card({ title: "Teach and check" }, panel.el));
    labels = kept || await labelsReading;
    // The shape list lies below the map: it is drawn in the frame after the page's first one, which then
    // has less to lay out and paint.
    redraw(false);
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (!signal.aborted && !shapesBox.hasChildNodes()) drawShapes();
    }));

    // The labels and the picture's layer are both in the map's first frame: a layer added after it would
    // paint all the labels again in the next one. The background follows that frame.
    mapWhenShown(Vuo, ctx, mapEl, code, {}, (m) => {
      map = m;
      m.addLayer({ id: "picture", type: "raster", file: project.picture, order: 1, opacity: Number(strength.value) / 100 });
      drawMap();
      if (pictureBox) m.fitBounds(pictureBox, { padding: 20 });
      m.on("click", (e) => {
        if (tool !== "remove") return;
        const ids = new Set((e.hits || []).filter((x) => String(x.layer).startsWith("class:")).map((x) => x.feature?.properties?.label ?? x.feature?.id));
        const pick = removalPick(labels.filter((l) => ids.has(l.id)));
        if (pick) remove(pick);
      });
      if (tool) arm(tool);
      const off = m.onFrame(() => {
        off();
        Vuo.api.command("maps.layer_catalog", {}, { signal }).then((c) => {
          background = firstBackground(c?.servers);
          if (background && !m.dead) m.setBasemap(background);
        }, () => {});
      });
    });
    if (kept) {
      // A failed read shows the error a first visit shows, in place of the page.
      const fail = (e) => signal.aborted || ctx.fail(e);
      // A project changed since it was remembered is drawn anew from its fresh read. Its label counts and
      // time change with every label; the page shows neither.
      const drawnOf = (p) => JSON.stringify({ ...p, stats: undefined, updated_at: undefined });
      if (remembered) projectRead.then((p) => {
        if (signal.aborted || drawnOf(p) === drawnOf(remembered.project)) return;
        lastProject = null;
        Vuo.reload();
      }, fail);
      const confirm = () => allLabels(Vuo, projectId, signal).then((fresh) => {
        pending = false;
        if (signal.aborted) return;
        const ids = new Set(fresh.map((l) => l.id));
        const next = fresh.filter((l) => !removed.has(l.id)).concat(added.filter((l) => !ids.has(l.id)));
        if (sameLabels(next, labels)) return;
        labels = next;
        areas.clear();
        redraw();
      }, fail);
      requestAnimationFrame(() => requestAnimationFrame(() => signal.aborted || confirm()));
    }
    return page;
  };
}
