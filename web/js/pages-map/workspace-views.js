// A saved map's other tabs: the detections dashboard, its stories and its comments.
import { h, replace } from "../core/dom.js";
import { refTitle } from "../core/cells.js";
import { canOpen } from "../pages/can-open.js";
import { saveText } from "../pages-data/lib.js";
import { csvText, fileStem, reportHtml, commentAge, plural } from "./workspace-logic.js";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const dayLabel = (d) => {
  const [, m, day] = String(d).split("-");
  return (MONTHS[Number(m) - 1] || m) + " " + Number(day);
};

export function dashboardView(Vuo, map) {
  const ui = Vuo.ui;
  const f = { classes: null, min_score: 0, from: "", to: "" };
  let allClasses = null;
  let last = null;
  const controls = h("div", { class: "dash-filters" });
  const out = h("div", { class: "dash-body" }, ui.loading());
  const args = (extra = {}) => {
    const a = { workspace: map.id, ...extra };
    if (f.classes) a.classes = f.classes;
    if (f.min_score > 0) a.min_score = f.min_score;
    if (f.from) a.from = f.from;
    if (f.to) a.to = f.to;
    return a;
  };
  function drawControls() {
    const boxes = (allClasses || []).map((c) => {
      const box = h("input", { type: "checkbox", checked: !f.classes || f.classes.includes(c), on: { change: () => {
        const ticked = [...controls.querySelectorAll("input[data-class]")].filter((b) => b.checked).map((b) => b.dataset.class);
        f.classes = ticked.length === allClasses.length ? null : ticked;
        load();
      } }, dataset: { class: c } });
      return h("label", { class: "check" }, box, " ", c);
    });
    const score = h("input", { type: "range", min: 0, max: 1, step: 0.05, value: f.min_score, "aria-label": "Lowest score", on: { change: () => { f.min_score = Number(score.value); load(); } } });
    const from = h("input", { type: "date", "aria-label": "From", value: f.from, on: { change: () => { f.from = from.value; load(); } } });
    const to = h("input", { type: "date", "aria-label": "To", value: f.to, on: { change: () => { f.to = to.value; load(); } } });
    replace(controls, h("div", { class: "dash-classes" }, boxes), h("label", { class: "small" }, "Lowest score ", score), from, to,
      ui.button({ label: "Reset", small: true, variant: "ghost", onClick: () => { Object.assign(f, { classes: null, min_score: 0, from: "", to: "" }); drawControls(); load(); } }),
      ui.button({ label: "Download the report", small: true, icon: "download", onClick: report }),
      ui.button({ label: "Download the rows", small: true, icon: "download", onClick: rows }));
  }
  function report() {
    if (!last || !Number(last.total)) return ui.toast("There is nothing to put in a report with these filters.", "warning");
    const day = new Date().toISOString().slice(0, 10);
    saveText(fileStem(map.name) + "-report.html", reportHtml(map.name, last, f, day), "text/html");
  }
  async function rows() {
    try {
      const a = await Vuo.api.command("maps.dashboard", args({ rows: true }));
      if (!(a?.rows || []).length) return ui.toast("There are no rows to download with these filters.", "warning");
      saveText(fileStem(map.name) + "-detections.csv", csvText(a.rows), "text/csv");
    } catch (e) {
      ui.toast(e.message || "Something went wrong. Please try again.", "danger");
    }
  }
  let asked = 0;
  async function load() {
    const n = ++asked;
    try {
      const a = await Vuo.api.command("maps.dashboard", args());
      if (n !== asked) return;
      last = a || {};
      if (!allClasses) {
        allClasses = (a?.all_classes || a?.classes || []).map((c) => String(c && typeof c === "object" ? c.name : c));
        drawControls();
      }
      const total = Number(a?.total) || 0;
      const skipped = Number(a?.layers_skipped) || 0;
      const skipLine = skipped ? h("p", { class: "small muted" }, plural(skipped, "layer") + " could not be read, so they are not counted.") : null;
      if (!total) {
        replace(out, ui.empty({ title: "No detections found", text: "Change the filters, or run a model on a data layer of this map first.", icon: "chart" }), skipLine);
        return;
      }
      const days = a.days || [];
      replace(out,
        ui.glance([{ label: "Detections", value: total }, { label: "Classes", value: (a.classes || []).length }]),
        ui.chart.bar("By class", (a.classes || []).map((c) => ({ label: String(c.name), value: c.count }))),
        days.length > 1 ? ui.chart.line("By day", days.map((d) => ({ label: dayLabel(d.day), value: d.count }))) : null,
        ui.table({ columns: [{ key: "name", label: "Layer" }, { key: "count", label: "Detections" }], rows: a.layers || [] }),
        skipLine);
    } catch (e) {
      if (n === asked) replace(out, ui.errorPanel(e, { title: "The numbers could not be worked out", retry: load }));
    }
  }
  load();
  return h("div", { class: "dashboard-view" }, controls, out);
}

export function storyTab(Vuo, map) {
  const ui = Vuo.ui;
  const el = h("div", null, ui.loading());
  const load = async () => {
    try {
      const a = await Vuo.api.list("stories", { workspace: map.id, sort: "-updated_at", limit: 100 });
      const items = a?.items || [];
      const head = Vuo.can("stories:write") && canOpen(Vuo, "/stories/new") ? ui.button({ label: "New story", icon: "plus", href: "#/stories/new?workspace=" + encodeURIComponent(map.id) }) : null;
      if (!items.length) return replace(el, head, ui.empty({ title: "No stories for this map yet", icon: "star" }));
      replace(el, head, h("ul", { class: "story-rows" }, items.map((s) => h("li", null,
        h("a", { href: "#/stories/" + encodeURIComponent(s.id) }, String(s.title ?? "")), " ",
        ui.badge(s.status === "published" ? "Published" : "Draft"), " ",
        h("a", { href: "#/stories/" + encodeURIComponent(s.id) + "/play" }, "Play")))));
    } catch (e) {
      replace(el, ui.errorPanel(e, { title: "The stories could not be opened", retry: load }));
    }
  };
  load();
  return el;
}

export function commentsTab(Vuo, map) {
  const ui = Vuo.ui;
  const list = h("div", null, ui.loading());
  const me = Vuo.state.me?.user?.id;
  const box = h("textarea", { rows: 3, maxlength: 5000, "aria-label": "Comment", placeholder: "Write a comment" });
  const post = ui.button({ label: "Post", variant: "primary", small: true });
  post.addEventListener("click", ui.busy(post, async () => {
    const body = box.value.trim();
    if (!body) return;
    try {
      await Vuo.api.create("workspace_comments", { workspace: map.id, body });
      box.value = "";
      load();
    } catch (e) {
      ui.toast(e.message || "Something went wrong. Please try again.", "danger");
    }
  }));
  async function load() {
    try {
      const a = await Vuo.api.list("workspace_comments", { workspace: map.id, sort: "-created_at", limit: 200 });
      const items = a?.items || [];
      replace(list, items.length ? h("ul", { class: "comments" }, items.map((c) => {
        const author = c.author || c.created_by;
        const mine = !!me && (author === me || map.created_by === me);
        const who = h("strong", null, String(c.author_name || "Someone"));
        if (!c.author_name && author) refTitle("users", author).then((t) => { if (t) who.textContent = String(t); }, () => {});
        return h("li", { class: "comment" }, h("div", { class: "comment-head" }, who, " ",
          h("span", { class: "small muted" }, commentAge(c.created_at, Date.now(), (d) => Vuo.fmt.date(d))),
          mine ? ui.button({ label: "Delete", small: true, variant: "ghost", onClick: async () => {
            if (!(await ui.confirm({ title: "Delete this comment?", danger: true }))) return;
            try {
              await Vuo.api.remove("workspace_comments", c.id);
              load();
            } catch (e) {
              ui.toast(e.message || "Something went wrong. Please try again.", "danger");
            }
          } }) : null),
        h("p", { class: "comment-body" }, String(c.body ?? "")));
      })) : h("p", { class: "muted" }, "No comments yet"));
    } catch (e) {
      replace(list, ui.errorPanel(e, { title: "The comments could not be opened", retry: load }));
    }
  }
  load();
  return h("div", { class: "comments-tab" }, h("div", { class: "comment-new" }, box, post), list);
}
