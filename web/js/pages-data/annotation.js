// One labeling project: progress, the map with its labels, drawing by class, review, export and tagging items.
import { h } from "../core/dom.js";
import { loadMapCode, mapWhenShown, bboxOf, unionBox, labelledFraction, saveText } from "./lib.js";
import { paintColor, progressText, SHAPE_HINTS } from "./teach-logic.js";

const FAILED = "Something went wrong. Please try again.";
const FILTERS = [["", "All labels"], ["submitted", "Waiting for review"], ["approved", "Approved"], ["rejected", "Rejected"]];
const DRAW_MODE = { polygon: "polygon", box: "rectangle", line: "line", point: "point" };
const collection = (features) => ({ type: "FeatureCollection", features });

export function askReason(Vuo) {
  const ui = Vuo.ui;
  return new Promise((resolve) => {
    let answer;
    const id = ui.nextId("why");
    const box = h("textarea", { id, rows: "3" });
    const send = ui.button({ label: "Reject", variant: "danger", onClick: () => {
      answer = box.value.trim();
      dlg.close();
    } });
    const dlg = ui.modal({ title: "Reject this label", content: ui.field({ label: "Why is it rejected? (optional)", id }, box),
      actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), send], onClose: () => resolve(answer) });
  });
}

export function annotationPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const id = ctx.params.id;
    // The project, its labels and progress, the styles and the map code are asked for at once.
    const askProgress = () => (Vuo.hasCommand("annotation.progress") ? Vuo.api.command("annotation.progress", { project: id }, { signal: ctx.signal }) : null);
    const labelsRead = Vuo.api.list("annotations", { project: id, sort: "-created_at", limit: 200 }, { signal: ctx.signal });
    const progressRead = askProgress();
    progressRead?.catch(() => {});
    const styles = Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/js/pages-data/teach.css")]);
    const codeRead = loadMapCode();
    labelsRead.catch(() => {});
    styles.catch(() => {});
    const project = await Vuo.api.getOne("annotation_projects", id, { signal: ctx.signal });
    const classes = Array.isArray(project.classes) ? project.classes : [];
    const active = project.status === "active";
    const mayLabel = Vuo.can("annotations:write");
    const name = String(project.name ?? "");
    ctx.setTitle(name);
    let labels = [];
    let filter = "";
    let chosen = null;
    let map = null;
    let sourceBox = null;

    const bar = h("div", { class: "progress", role: "progressbar", "aria-label": "Items labelled", "aria-valuemin": "0", "aria-valuemax": "100" }, h("div", { class: "progress-fill" }));
    const barText = h("p", { class: "small muted labeling-progress-text" });
    const hint = h("p", { class: "labeling-hint", role: "status" });
    const tableBox = h("div", { class: "labeling-labels" });
    const itemsBox = h("div", { class: "labeling-items" });
    const mapEl = h("div", { class: "labeling-map" });

    const classButtons = classes.map((c) => {
      const b = h("button", { type: "button", class: "btn btn-secondary btn-sm class-pick", "aria-pressed": "false", disabled: !active || !mayLabel },
        h("span", { class: "class-dot", style: { background: paintColor(c.color) }, "aria-hidden": "true" }), h("span", null, String(c.name ?? "")));
      b.addEventListener("click", () => pick(c, b));
      return b;
    });

    function arm() {
      if (!map || !chosen) return;
      const mode = DRAW_MODE[chosen.shape || "polygon"];
      if (!mode) return;
      map.draw(mode, { onDone: (g) => saveShape(g) });
    }
    function pick(c, btn) {
      chosen = c;
      for (const b of classButtons) b.setAttribute("aria-pressed", b === btn ? "true" : "false");
      const shape = c.shape || "polygon";
      hint.textContent = shape === "tag" ? "Tag the item by choosing the item list below." : (SHAPE_HINTS[shape] || "Draw an outline") + " on the map.";
      if (shape === "tag") map?.stopDraw();
      else arm();
      drawItems();
    }
    async function saveShape(geometry) {
      const cls = chosen;
      try {
        await Vuo.api.create("annotations", { project: id, class: cls.name, geometry });
        ui.toast("Label saved", "success");
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
      }
      await reload();
      if (chosen === cls) arm();
    }

    async function readProgress(reading = askProgress()) {
      if (!reading) return;
      try {
        const p = await reading;
        const f = labelledFraction(p);
        bar.firstChild.style.width = Math.round(f * 100) + "%";
        bar.setAttribute("aria-valuenow", String(Math.round(f * 100)));
        barText.textContent = progressText(p);
      } catch {
        /* the bar stays as it was */
      }
    }
    async function reload() {
      const page = await Vuo.api.list("annotations", { project: id, sort: "-created_at", limit: 200 }, { signal: ctx.signal });
      labels = page?.items || [];
      drawTable();
      drawMap();
      drawItems();
      await readProgress();
    }

    // Authors by name where this person may read them, else by id; each is asked once.
    const names = new Map();
    const me = Vuo.state.me?.user?.id;
    function authorName(id) {
      if (!id) return "";
      if (id === me) return "You";
      if (!names.has(id)) {
        names.set(id, String(id));
        if (Vuo.can("users:read")) {
          Vuo.api.getOne("users", id, { signal: ctx.signal }).then((u) => {
            names.set(id, String(u?.name || u?.email || id));
            drawTable();
          }, () => {});
        }
      }
      return names.get(id);
    }
    function labelRows() {
      return filter ? labels.filter((l) => l.status === filter) : labels;
    }
    // The rows are copies of one built row, put in at once, with one listener for their buttons; the markup
    // is ui.table's, so the table looks and reads the same for a fraction of the building.
    const rowActs = {
      approve: (l) => act(l, "approve", {}),
      reject: async (l) => {
        const note = await askReason(Vuo);
        if (note !== undefined) await act(l, "reject", { note });
      },
    };
    const acting = (label, what, variant) => {
      const b = ui.button({ label, small: true, variant });
      b.dataset.act = what;
      return b;
    };
    function drawTable() {
      const rows = labelRows();
      if (!rows.length) {
        tableBox.replaceChildren(ui.empty({ title: "No labels yet", icon: "tag",
          text: active ? "Pick a class and mark something on the map." : "This project is not active, so labels cannot be added." }));
        return;
      }
      const dash = h("span", { class: "muted" }, "—");
      const shown = acting("Show", "show");
      const review = h("span", { class: "row-actions" }, acting("Approve", "approve"), acting("Reject", "reject", "danger"));
      const row = h("tr", null, h("td"), h("td"), h("td"), h("td"));
      const badges = new Map();
      const badgeOf = (status) => {
        if (!badges.has(status)) badges.set(status, ui.badge(status, ui.tone(status)));
        return badges.get(status).cloneNode(true);
      };
      const put = (td, v) => td.appendChild(v === "" ? dash.cloneNode(true) : typeof v === "string" ? document.createTextNode(v) : v);
      const body = document.createElement("tbody");
      const all = document.createDocumentFragment();
      rows.forEach((l, i) => {
        const tr = row.cloneNode(true);
        tr.dataset.row = String(i);
        const [what, state, by, todo] = tr.children;
        put(what, String(l.class ?? ""));
        put(state, badgeOf(String(l.status ?? "")));
        put(by, authorName(l.author));
        put(todo, (l.status === "submitted" && mayLabel ? review : l.geometry ? shown : dash).cloneNode(true));
        all.appendChild(tr);
      });
      body.appendChild(all);
      body.addEventListener("click", (e) => {
        const b = e.target.closest("button[data-act]");
        const l = b && rows[Number(b.closest("tr")?.dataset.row)];
        if (!l) return;
        if (b.dataset.act === "show") show(l);
        else ui.busy(b, () => rowActs[b.dataset.act](l))();
      });
      const head = h("tr", null, ["Class", "Status", "By", ""].map((t) => h("th", { scope: "col" }, t)));
      tableBox.replaceChildren(h("div", { class: "table-wrap" }, h("table", { class: "table" }, h("caption", { class: "sr-only" }, "Labels"), h("thead", null, head), body)));
    }
    async function act(l, action, args) {
      try {
        await Vuo.api.action("annotations", l.id, action, args);
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
        return;
      }
      await reload();
    }
    function show(l) {
      const b = bboxOf(l.geometry);
      if (map && b) map.fitBounds(b, { padding: 80, maxZoom: 16 });
    }

    function drawMap() {
      if (!map) return;
      for (const c of classes) {
        const fs = labels.filter((l) => l.class === c.name && l.geometry && l.status !== "rejected").map((l) => ({ type: "Feature", id: l.id, properties: { class: c.name }, geometry: l.geometry }));
        map.addLayer({ id: "class:" + c.name, type: "geojson", order: 10, data: collection(fs), style: { color: paintColor(c.color), width: 2, fill_opacity: 0.2 } });
      }
    }

    let items = null;
    async function loadItems() {
      if (project.kind !== "classify" || !project.source || !Vuo.hasCommand("sources.features")) return;
      try {
        const a = await Vuo.api.command("sources.features", { source: project.source, limit: 30 }, { signal: ctx.signal });
        items = Array.isArray(a?.features) ? a.features : Array.isArray(a?.items) ? a.items : [];
      } catch (e) {
        items = [];
        ui.toast(e?.message || FAILED, "danger");
      }
      drawItems();
    }
    function drawItems() {
      if (!items) return;
      const tagged = new Set(labels.filter((l) => l.item).map((l) => l.item));
      const rows = items.map((f) => {
        const fid = String(f.id ?? "");
        const label = typeof f.label === "string" && f.label ? f.label : typeof f.properties?.label === "string" ? f.properties.label : fid.slice(0, 8);
        const can = mayLabel && active && chosen;
        const tag = can ? ui.button({ label: "Tag as " + String(chosen.name ?? ""), small: true }) : null;
        if (tag) tag.addEventListener("click", ui.busy(tag, async () => {
          try {
            await Vuo.api.create("annotations", { project: id, class: chosen.name, item: fid });
            ui.toast("Label saved", "success");
          } catch (e) {
            ui.toast(e?.message || FAILED, "danger");
          }
          await reload();
        }));
        return h("li", { class: "labeling-item", dataset: { item: fid } }, h("span", { class: "labeling-item-name" }, label),
          tagged.has(fid) ? ui.badge("tagged", "success") : null, tag);
      });
      itemsBox.replaceChildren(h("h2", { class: "card-title" }, "Items to classify"), rows.length ? h("ul", { class: "labeling-item-list" }, rows) : h("p", { class: "muted" }, "No items."));
    }

    async function exportAs(format) {
      const args = { project: id, format };
      if (filter) args.status = filter;
      try {
        const a = await Vuo.api.command("annotation.export", args);
        const content = typeof a?.content === "string" ? a.content : JSON.stringify(a?.content ?? null, null, 2);
        saveText(name + (format === "csv" ? ".csv" : ".geojson"), content, format === "csv" ? "text/csv" : "application/geo+json");
        ui.toast((Number(a?.count) || 0) + " labels exported", "success");
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
      }
    }

    const filterId = ui.nextId("lf");
    const filterSel = h("select", { id: filterId }, FILTERS.map(([v, l]) => h("option", { value: v }, l)));
    filterSel.addEventListener("change", () => {
      filter = filterSel.value;
      drawTable();
    });
    const exportMenu = Vuo.hasCommand("annotation.export")
      ? ui.menu({ label: "Export labels", icon: "download", variant: "secondary", title: "Export labels", items: [{ label: "GeoJSON", onClick: () => exportAs("geojson") }, { label: "CSV", onClick: () => exportAs("csv") }] })
      : null;
    const notes = [h("p", { class: "small muted" }, project.review_required ? "New labels wait for a reviewer." : "Labels are approved straight away.")];
    if (!active) notes.push(h("p", { class: "labeling-warning", role: "note" }, "This project is " + String(project.status ?? "") + ". Labels can only be added while it is active."));
    const instructions = project.instructions ? h("div", { class: "labeling-instructions" }, ui.markdown(String(project.instructions))) : null;

    const page = h("div", { class: "page labeling-workspace" },
      ui.pageHeader({ title: name, subtitle: project.description ? String(project.description) : null, back: { href: "#/annotation", label: "Labeling" },
        badges: [ui.badge(String(project.status ?? ""), ui.tone(project.status))], actions: [exportMenu] }),
      h("div", { class: "labeling-body" },
        h("div", { class: "labeling-side" },
          ui.card({ title: "Progress" }, bar, barText, ...notes),
          ui.card({ title: "Classes" }, h("div", { class: "class-picks", role: "toolbar", "aria-label": "Classes" }, classButtons), hint),
          instructions ? ui.card({ title: "Instructions" }, instructions) : null),
        mapEl),
      itemsBox,
      ui.card({ title: "Labels", actions: [ui.field({ label: "Show", id: filterId }, filterSel)] }, tableBox));

    const [first, code] = await Promise.all([labelsRead, codeRead, styles]);
    labels = first?.items || [];
    drawTable();
    readProgress(progressRead);
    loadItems();
    if (project.source) {
      Vuo.api.getOne("sources", project.source, { signal: ctx.signal }).then((s) => {
        sourceBox = Array.isArray(s?.bbox) ? s.bbox : null;
        if (map && sourceBox) map.fitBounds(sourceBox, { padding: 40 });
      }, () => {});
    }
    // The labels are in the map's first frame; the background follows it.
    mapWhenShown(Vuo, ctx, mapEl, code, {}, (m) => {
      map = m;
      if (project.source) m.addLayer({ id: "source", type: "source", source: project.source, order: 1, style: { color: "#8a8f98", width: 1, fill_opacity: 0.08 } });
      drawMap();
      const box = sourceBox || unionBox(labels.map((l) => bboxOf(l.geometry)).filter(Boolean)) || [-180, -60, 180, 70];
      m.fitBounds(box, { padding: 40 });
      if (chosen) arm();
      const off = m.onFrame(() => {
        off();
        code.defaultBasemap().then((b) => b && !m.dead && m.setBasemap(b), () => {});
      });
    });
    return page;
  };
}
