// My tasks: the queue by tab and kind, and one task with its work card, its map and the before-and-after swipe.
import { h } from "../core/dom.js";
import { mountMap, taskResult } from "./lib.js";
import { TASK_KINDS, taskTab, taskListQuery, workCase, payloadLayer, fitBox, paintColor } from "./teach-logic.js";

const FAILED = "Something went wrong. Please try again.";
const DRAW_MODE = { polygon: "polygon", box: "rectangle", line: "line", point: "point" };
const me = (Vuo) => Vuo.state.me?.user?.id || "";
const collection = (features) => ({ type: "FeatureCollection", features });

export function tasksPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await ui.loadCss("/js/pages-data/teach.css");
    const kind = TASK_KINDS[ctx.query.kind] ? ctx.query.kind : "";
    const mayReview = Vuo.can("manual_tasks:write");
    const tab = taskTab({ tab: ctx.query.tab, kind }, mayReview);
    const title = kind ? TASK_KINDS[kind] : "My tasks";
    const next = ui.button({ label: "Get the next task", variant: "primary", icon: "play" });
    next.addEventListener("click", ui.busy(next, async () => {
      try {
        const t = await Vuo.api.command("annotation.next_task", {});
        if (t && t.id) location.hash = "#/manual-tasks/" + encodeURIComponent(t.id);
        else ui.toast("No tasks waiting. Check back later.", "info");
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
      }
    }));
    const list = (which) => {
      const box = h("div", { class: "tasks-list" }, ui.loading());
      Vuo.api.list("manual_tasks", taskListQuery(which, kind, me(Vuo)), { signal: ctx.signal }).then((page) => {
        const rows = page?.items || [];
        const none = which === "mine"
          ? ui.empty({ title: "Nothing assigned to you", icon: "check", text: "Press \"Get the next task\" to take one from the queue." })
          : ui.empty({ title: "Nothing here", icon: "check", text: "No tasks match." });
        box.replaceChildren(ui.table({
          caption: "Tasks",
          columns: [
            { key: "title", label: "Task", render: (t) => String(t.title ?? t.id) },
            { key: "kind", label: "Kind", render: (t) => TASK_KINDS[t.kind] || String(t.kind ?? "") },
            { key: "status", label: "Status", render: (t) => ui.badge(String(t.status ?? ""), ui.tone(t.status)) },
            { key: "priority", label: "Priority", render: (t) => (t.priority === "high" ? h("span", { class: "task-high" }, "high") : String(t.priority ?? "")) },
            { key: "due_at", label: "Due", render: (t) => (t.due_at ? ui.fmt.date(t.due_at) : "") },
          ],
          rows,
          rowHref: (t) => "#/manual-tasks/" + encodeURIComponent(t.id),
          empty: none,
        }));
      }, (e) => box.replaceChildren(ui.errorPanel(e)));
      return box;
    };
    const items = [{ id: "mine", label: "Mine", render: () => list("mine") }, { id: "open", label: "Open", render: () => list("open") }];
    if (mayReview) items.push({ id: "review", label: "Waiting for review", render: () => list("review") });
    const tabs = ui.tabs({ items, active: tab });
    return h("div", { class: "page tasks-page" }, ui.pageHeader({ title, actions: [Vuo.hasCommand("annotation.next_task") ? next : null] }), tabs.el);
  };
}

function jsonBlock(value) {
  return h("pre", { class: "task-json" }, JSON.stringify(value ?? null, null, 2));
}

async function layerOf(Vuo, value, signal) {
  const l = payloadLayer(value);
  if (!l) return null;
  if (l.type === "raster" && l.file) return { type: "raster", file: l.file };
  try {
    const s = await Vuo.api.getOne("sources", l.source, { signal });
    if (s?.kind === "raster" && typeof s.file === "string") return { type: "raster", file: s.file };
  } catch {
    /* a layer that cannot be read is drawn as data */
  }
  return { type: "source", source: l.source, style: { color: "#8a8f98", width: 1, fill_opacity: 0.1 } };
}

// Two maps stacked: the upper ("Before") is cut off from the right by the slider, and each follows the other.
export function swipe(Vuo, payload, signal, onCleanup) {
  const ui = Vuo.ui;
  const lower = h("div", { class: "swipe-map swipe-after" });
  const upper = h("div", { class: "swipe-map swipe-before" });
  const sid = ui.nextId("sw");
  const slider = h("input", { type: "range", id: sid, min: "0", max: "100", step: "1", value: "50", class: "swipe-slider", "aria-label": "Before and after" });
  const set = () => {
    upper.style.clipPath = "inset(0 " + (100 - Number(slider.value)) + "% 0 0)";
  };
  slider.addEventListener("input", set);
  set();
  const el = h("div", { class: "swipe" },
    h("div", { class: "swipe-maps" }, lower, upper, h("span", { class: "swipe-label swipe-label-before" }, "Before"), h("span", { class: "swipe-label swipe-label-after" }, "After")),
    slider);
  queueMicrotask(async () => {
    const [a, b] = await Promise.all([mountMap(upper), mountMap(lower)]);
    if (signal.aborted) {
      a?.destroy?.();
      b?.destroy?.();
      return;
    }
    onCleanup(() => {
      a?.destroy?.();
      b?.destroy?.();
    });
    if (!a || !b) return;
    el.maps = [a, b];
    const [before, after] = await Promise.all([layerOf(Vuo, payload?.before, signal), layerOf(Vuo, payload?.after, signal)]);
    if (before) a.addLayer({ id: "before", ...before });
    if (after) b.addLayer({ id: "after", ...after });
    const box = fitBox(payload?.aoi);
    let following = false;
    const follow = (from, to) => from.on("move", (v) => {
      if (following) return;
      following = true;
      to.setView({ center: v.center, zoom: v.zoom });
      following = false;
    });
    follow(a, b);
    follow(b, a);
    if (box) {
      a.fitBounds(box, { padding: 30 });
      b.fitBounds(box, { padding: 30 });
    }
  });
  return el;
}

export function taskPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    await Promise.all([ui.loadCss("/js/map/map.css"), ui.loadCss("/js/pages-data/teach.css")]);
    let task = await Vuo.api.getOne("manual_tasks", ctx.params.id, { signal: ctx.signal });
    const project = task.project ? await Vuo.api.getOne("annotation_projects", task.project, { signal: ctx.signal }).catch(() => null) : null;
    const classes = Array.isArray(project?.classes) ? project.classes : [];
    const payload = task.payload && typeof task.payload === "object" ? task.payload : {};
    const header = h("div");
    const work = h("div", { class: "task-work" });
    let map = null;
    const toQueue = () => {
      location.hash = "#/manual-tasks";
    };

    function drawHeader() {
      const kindWord = TASK_KINDS[task.kind] || String(task.kind ?? "");
      header.replaceChildren(ui.pageHeader({ title: String(task.title ?? "Task"), back: { href: "#/manual-tasks", label: "My tasks" },
        subtitle: kindWord + " · " + String(task.priority ?? "normal") + " priority",
        badges: [ui.badge(String(task.status ?? ""), ui.tone(task.status))] }));
    }
    async function redraw() {
      task = await Vuo.api.getOne("manual_tasks", task.id, { signal: ctx.signal });
      drawHeader();
      drawWork();
    }
    async function submit(parts) {
      try {
        await Vuo.api.action("manual_tasks", task.id, "submit", { result: taskResult(task.kind, parts) });
        ui.toast("Answer saved", "success");
      } catch (e) {
        ui.toast(e?.message || FAILED, "danger");
        return;
      }
      try {
        const t = await Vuo.api.command("annotation.next_task", task.project ? { project: task.project } : {});
        if (t && t.id) {
          location.hash = "#/manual-tasks/" + encodeURIComponent(t.id);
          return;
        }
        ui.toast("That was the last task. Well done!", "success");
      } catch {
        /* back to the queue */
      }
      toQueue();
    }
    const button = (label, fn, variant) => {
      const b = ui.button({ label, variant });
      b.addEventListener("click", ui.busy(b, fn));
      return b;
    };
    const noteBox = () => {
      const id = ui.nextId("note");
      const box = h("textarea", { id, rows: "2", class: "task-note" });
      return { box, field: ui.field({ label: "Note (optional)", id }, box), value: () => box.value.trim() };
    };
    function giveBack() {
      return button("Give it back", async () => {
        try {
          await Vuo.api.action("manual_tasks", task.id, "release", {});
        } catch (e) {
          ui.toast(e?.message || FAILED, "danger");
          return;
        }
        toQueue();
      });
    }

    function drawWork() {
      const which = workCase(task, me(Vuo), Vuo.can("manual_tasks:write"));
      const body = [];
      if (which === "claim") {
        body.push(button("Take this task", async () => {
          try {
            await Vuo.api.action("manual_tasks", task.id, "claim", {});
          } catch (e) {
            ui.toast(e?.message || FAILED, "danger");
            return;
          }
          await redraw();
        }, "primary"));
      } else if (which === "reviewer") {
        body.push(h("h3", null, "Answer"), jsonBlock(task.result),
          h("div", { class: "form-actions" },
            button("Approve", async () => {
              try {
                await Vuo.api.action("manual_tasks", task.id, "approve", {});
                ui.toast("Approved", "success");
              } catch (e) {
                ui.toast(e?.message || FAILED, "danger");
                return;
              }
              await redraw();
            }, "primary"),
            button("Send back", async () => {
              const { askText } = await import("./lib.js");
              const note = await askText(Vuo, "Send back", "What should be fixed?", "Send back");
              if (note === undefined) return;
              try {
                await Vuo.api.action("manual_tasks", task.id, "reject", { note });
                ui.toast("Sent back", "success");
              } catch (e) {
                ui.toast(e?.message || FAILED, "danger");
                return;
              }
              await redraw();
            })));
      } else if (which === "result") {
        body.push(h("h3", null, "Result"), task.result ? jsonBlock(task.result) : h("p", { class: "muted" }, "Nothing submitted yet."));
        if (task.review_note) body.push(h("p", null, "Reviewer note: ", String(task.review_note)));
      } else if (which === "quick") {
        const n = noteBox();
        body.push(h("h3", null, "Is this right?"), n.field, h("div", { class: "form-actions" },
          button("Yes", () => submit({ answer: "yes", note: n.value() }), "primary"), button("No", () => submit({ answer: "no", note: n.value() })),
          button("Not sure", () => submit({ answer: "unsure", note: n.value() })), giveBack()));
      }
      if (which === "review") {
        const n = noteBox();
        const cid = ui.nextId("cc");
        const sel = h("select", { id: cid }, h("option", { value: "" }, "(no change)"), classes.map((c) => h("option", { value: String(c.name ?? "") }, String(c.name ?? ""))));
        body.push(h("h3", null, "Is the label correct?"), ui.field({ label: "If wrong, the right class is", id: cid }, sel), n.field,
          h("div", { class: "form-actions" },
            button("Correct", () => submit({ verdict: "correct", note: n.value() }), "primary"),
            button("Incorrect", () => submit({ verdict: "incorrect", corrected_class: sel.value || undefined, note: n.value() })),
            button("Not sure", () => submit({ verdict: "unsure", note: n.value() })), giveBack()));
      } else if (which === "change_detection") {
        const n = noteBox();
        body.push(h("h3", null, "Did anything change?"), n.field, h("div", { class: "form-actions" },
          button("Yes, it changed", () => submit({ changed: true, note: n.value() }), "primary"),
          button("No change", () => submit({ changed: false, note: n.value() })), giveBack()));
      } else if (which === "label") {
        body.push(labelCard());
      }
      work.replaceChildren(ui.card({ title: "Your work" }, body));
    }

    function labelCard() {
      const drawn = [];
      const count = h("p", { class: "muted", role: "status" }, "No labels drawn yet.");
      const hint = h("p", { class: "small" });
      const cid = ui.nextId("lc");
      const sel = h("select", { id: cid }, classes.map((c) => h("option", { value: String(c.name ?? "") }, String(c.name ?? ""))));
      const save = async (cls, geometry) => {
        const body = { project: task.project, class: cls.name };
        if (payload.feature) body.item = payload.feature;
        if (geometry) body.geometry = geometry;
        try {
          const l = await Vuo.api.create("annotations", body);
          drawn.push(l.id);
          count.textContent = drawn.length + " label(s) drawn.";
        } catch (e) {
          ui.toast(e?.message || FAILED, "danger");
        }
      };
      const draw = ui.button({ label: "Draw a label", onClick: () => {
        const cls = classes.find((c) => c.name === sel.value);
        if (!cls) return;
        if ((cls.shape || "polygon") === "tag") return save(cls, null);
        if (!map) {
          hint.textContent = "The map is not available, so shapes cannot be drawn.";
          return;
        }
        hint.textContent = "Draw on the map.";
        map.draw(DRAW_MODE[cls.shape || "polygon"] || "polygon", { onDone: (g) => save(cls, g) });
      } });
      return h("div", null, h("h3", null, "Draw what you see"), ui.field({ label: "Class", id: cid }, sel), draw, hint, count,
        h("div", { class: "form-actions" }, button("Finish and send", () => submit({ annotations: drawn.slice() }), "primary"), giveBack()));
    }

    function look() {
      const parts = [];
      if (task.kind === "change_detection") parts.push(swipe(Vuo, payload, ctx.signal, ctx.onCleanup));
      else if (payload.geometry || payload.source || task.kind === "label") {
        const el = h("div", { class: "task-map" });
        parts.push(el);
        queueMicrotask(async () => {
          const m = await mountMap(el);
          if (!m || ctx.signal.aborted) {
            m?.destroy?.();
            return;
          }
          map = m;
          ctx.onCleanup(() => m.destroy());
          if (payload.source) m.addLayer({ id: "source", type: "source", source: payload.source, style: { color: "#8a8f98", width: 1, fill_opacity: 0.08 } });
          if (payload.geometry) {
            m.addLayer({ id: "item", type: "geojson", data: collection([{ type: "Feature", properties: {}, geometry: payload.geometry }]), style: { color: paintColor("#e03131"), width: 3, fill_opacity: 0.15 } });
            const box = fitBox(payload.geometry);
            if (box) m.fitBounds(box, { padding: 40 });
          }
        });
      }
      if (typeof payload.label === "string" && payload.label) parts.push(h("p", { class: "task-label" }, payload.label));
      if (task.instructions) parts.push(h("div", { class: "task-instructions" }, ui.markdown(String(task.instructions))));
      const props = payload.properties && typeof payload.properties === "object" ? Object.entries(payload.properties).slice(0, 8) : [];
      if (props.length) parts.push(h("dl", { class: "task-props" }, props.flatMap(([k, v]) => [h("dt", null, k), h("dd", null, typeof v === "object" ? JSON.stringify(v) : String(v))])));
      return ui.card({ title: "Look at this" }, parts);
    }

    drawHeader();
    drawWork();
    return h("div", { class: "page task-page" }, header, h("div", { class: "task-body" }, look(), work));
  };
}
