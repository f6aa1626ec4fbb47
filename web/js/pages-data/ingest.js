// The loading wizard: choose data, check its columns, choose where it goes, load it and follow the job.
import { h, replace } from "../core/dom.js";
import { canOpen } from "../pages/can-open.js";
import { followJob, jobState, BUSY, buildMapping, choicesFromPreview } from "./lib.js";

const STEPS = ["Choose data", "Check columns", "Where to put it", "Load"];
const FROM = [
  ["file", "A file", "CSV, GeoJSON or JSON files. Drop it here or choose it."],
  ["url", "A web address", "We will fetch the address for you. It must be public."],
  ["package", "A package", "A package made by Export holds several sources, areas and presets; they are all created again."],
];
const GEOMETRY = [["lat_lon", "Latitude and longitude columns"], ["wkt", "A WKT column"], ["none", "No location"]];
const TYPES = ["text", "int", "float", "bool", "time"];
const PRESET_FORMATS = ["csv", "geojson", "json"];
const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

function select(options, value, onChange, attrs = {}) {
  const el = h("select", attrs, options.map(([v, label]) => h("option", { value: v }, label)));
  el.value = value ?? "";
  el.addEventListener("change", () => onChange(el.value));
  return el;
}

function radios(name, options, value, onChange) {
  return h("div", { class: "choice-list", role: "radiogroup" }, options.map(([v, label, help]) => {
    const box = h("input", { type: "radio", name, value: v, checked: v === value });
    box.addEventListener("change", () => box.checked && onChange(v));
    return h("label", { class: "choice" }, box, h("span", { class: "choice-text" }, h("span", { class: "choice-label" }, label),
      help && v === value ? h("span", { class: "choice-help muted" }, help) : null));
  }));
}

function labelled(ui, label, control, help) {
  const id = ui.nextId("w");
  control.id = id;
  return ui.field({ label, id, help }, control);
}

// "Loaded 40 rows, skipped 2 that could not be read." or, for a package, what it created.
export function loadSummary(kind, result) {
  const r = result && typeof result === "object" ? result : {};
  if (kind === "ingest.package") {
    const n = Array.isArray(r.sources) ? r.sources.length : 0;
    const m = Number(r.features) || 0;
    return "Created " + plural(n, "source", "sources") + " with " + plural(m, "feature", "features") + ".";
  }
  const skipped = Number(r.skipped) || 0;
  return "Loaded " + (Number(r.loaded) || 0) + " rows" + (skipped > 0 ? ", skipped " + skipped + " that could not be read" : "") + ".";
}

export function ingestPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const s = {
      step: 0, from: "file", url: "", preview: null, choices: null, preset: "", presetName: "",
      target: "new", name: "", category: "", source: "", mode: "append", job: null, jobKind: "",
    };
    const files = {
      file: ui.fileInput({ folder: "data", accept: ".csv,.tsv,.txt,.geojson,.json", id: ui.nextId("file"), onChange: () => { s.preview = null; } }),
      package: ui.fileInput({ folder: "data", accept: ".zip,.json,.vuo", id: ui.nextId("pkg"), onChange: () => {} }),
    };
    let stop = null;
    ctx.onCleanup(() => stop && stop());
    const box = h("div", { class: "wizard" });
    let categories = null;
    let sources = null;
    let presets = null;
    const quietList = (resource, params) => Vuo.api.list(resource, params, { signal: ctx.signal }).then((a) => a?.items || [], () => []);

    function go(step) {
      s.step = step;
      draw();
    }
    function nav(back, next) {
      return h("div", { class: "wizard-nav" }, back, next);
    }

    async function previewFile(extra = {}) {
      const args = { file: files.file.get(), rows: 20 };
      if (s.preview?.format && extra.keepFormat) args.format = s.preview.format;
      if (extra.preset) args.preset = extra.preset;
      const answer = await Vuo.api.command("ingest.preview", args);
      s.preview = answer || {};
      s.choices = choicesFromPreview(s.preview.suggested_mapping);
      const types = {};
      for (const c of s.preview.columns || []) types[c.name] = s.choices.types[c.name] || "auto";
      s.choices.types = types;
    }

    function stepChoose() {
      const next = ui.button({ label: "Next", variant: "primary", icon: "arrow-right" });
      next.addEventListener("click", ui.busy(next, async () => {
        if (s.from === "url") {
          if (!/^https?:\/\/[^\s/]+\S*$/i.test(s.url.trim())) {
            ui.toast("Enter a web address that starts with http or https.", "warning");
            return;
          }
          go(2);
          return;
        }
        if (!files[s.from].get()) {
          ui.toast("Choose a file first.", "warning");
          return;
        }
        if (s.from === "package") {
          go(3);
          return;
        }
        try {
          await previewFile();
        } catch (e) {
          ui.toast(e.message, "danger");
          return;
        }
        go(1);
      }));
      const urlBox = h("input", { type: "url", value: s.url, placeholder: "https://", on: { input: (e) => { s.url = e.target.value; } } });
      return [
        ui.card({ title: "Data comes from" }, radios("from", FROM, s.from, (v) => { s.from = v; draw(); }),
          s.from === "url" ? labelled(ui, "Web address", urlBox) : files[s.from].el),
        nav(null, next),
      ];
    }

    function stepColumns() {
      const p = s.preview || {};
      const c = s.choices;
      const columns = (p.columns || []).map((col) => col.name);
      const colOptions = (optional) => [...(optional ? [["", "— none —"]] : []), ...columns.map((n) => [n, n])];
      const read = [h("p", null, "Format " + (p.format || "unknown")),
        typeof p.delimiter === "string" && p.delimiter ? h("p", null, "Separator \"" + p.delimiter + "\"") : null,
        h("p", { class: "muted" }, "We guessed the settings; fix anything that looks wrong.")];
      const presetBox = presets && presets.length
        ? labelled(ui, "Saved mapping", select([["", "— none —"], ...presets.map((m) => [m.id, m.name])], s.preset, async (v) => {
          s.preset = v;
          if (!v) return;
          try {
            await previewFile({ preset: v });
          } catch (e) {
            ui.toast(e.message, "danger");
          }
          draw();
        }))
        : null;
      const place = [labelled(ui, "Where are the locations?", select(GEOMETRY, c.geometry, (v) => { c.geometry = v; draw(); }))];
      if (c.geometry === "lat_lon") {
        place.push(labelled(ui, "Latitude column", select(colOptions(true), c.lat, (v) => { c.lat = v; })));
        place.push(labelled(ui, "Longitude column", select(colOptions(true), c.lon, (v) => { c.lon = v; })));
      } else if (c.geometry === "wkt") {
        place.push(labelled(ui, "WKT column", select(colOptions(true), c.wkt, (v) => { c.wkt = v; })));
      }
      place.push(labelled(ui, "ID column", select(colOptions(true), c.id, (v) => { c.id = v; })));
      place.push(labelled(ui, "Label column", select(colOptions(true), c.label, (v) => { c.label = v; })));
      const problems = Array.isArray(p.problems) ? p.problems : [];
      const firstProblem = problems.length ? (typeof problems[0] === "string" ? problems[0] : problems[0]?.message || JSON.stringify(problems[0])) : "";
      const rows = Array.isArray(p.rows) ? p.rows : [];
      const keys = [...new Set(rows.flatMap((r) => (r && typeof r === "object" ? Object.keys(r) : [])))];
      const typeRows = (p.columns || []).map((col) => ({
        name: col.name,
        samples: (col.samples || []).slice(0, 3).join(", "),
        type: select([["auto", "auto (" + (col.type || "text") + ")"], ...TYPES.map((t) => [t, t])], c.types[col.name] || "auto",
          (v) => { c.types[col.name] = v; }, { "aria-label": "Type of " + col.name }),
      }));
      const nameBox = h("input", { type: "text", value: s.presetName, on: { input: (e) => { s.presetName = e.target.value; } } });
      const save = ui.button({ label: "Save mapping for next time", icon: "check" });
      save.addEventListener("click", ui.busy(save, async () => {
        const name = s.presetName.trim();
        if (!name) {
          ui.toast("Give the mapping a name.", "warning");
          return;
        }
        const doc = { name, format: PRESET_FORMATS.includes(p.format) ? p.format : "csv", mapping: buildMapping(c) };
        if (typeof p.delimiter === "string" && p.delimiter) doc.delimiter = p.delimiter;
        try {
          await Vuo.api.create("mapping_presets", doc);
          presets = null;
          ui.toast("Mapping saved", "success");
        } catch (e) {
          ui.toast(e.message, "danger");
        }
      }));
      const next = ui.button({ label: "Next", variant: "primary", icon: "arrow-right", onClick: () => go(2) });
      return [
        ui.card({ title: "How we read it" }, read, presetBox, h("div", { class: "form-grid" }, place),
          problems.length ? h("p", { class: "field-error" }, plural(problems.length, "problem", "problems") + " seen in the sample, for example: " + firstProblem) : null),
        ui.card({ title: "First rows", flush: true }, ui.table({ columns: keys.map((k) => ({ key: k, label: k })), rows, empty: { title: "No rows in the sample" } })),
        ui.card({ title: "Column types", flush: true }, ui.table({ columns: [{ key: "name", label: "Column" }, { key: "samples", label: "Examples" }, { key: "type", label: "Type" }], rows: typeRows, empty: { title: "No columns" } })),
        ui.card({ title: "Save mapping for next time" }, labelled(ui, "Mapping name", nameBox), save),
        nav(ui.button({ label: "Back", onClick: () => go(0) }), next),
      ];
    }

    function stepTarget() {
      const cats = (categories || []).filter((c) => !c.applies_to || c.applies_to === "source" || c.applies_to === "any").sort((a, b) => String(a.name).localeCompare(String(b.name)));
      const body = [radios("target", [["new", "A new source"], ["existing", "A source I already have"]], s.target, (v) => { s.target = v; draw(); })];
      if (s.target === "new") {
        body.push(labelled(ui, "Name", h("input", { type: "text", value: s.name, on: { input: (e) => { s.name = e.target.value; } } })));
        body.push(labelled(ui, "Category", select([["", "— none —"], ...cats.map((c) => [c.id, c.name])], s.category, (v) => { s.category = v; })));
      } else {
        body.push(labelled(ui, "Source", select([["", "— choose —"], ...(sources || []).map((x) => [x.id, x.name])], s.source, (v) => { s.source = v; })));
        body.push(radios("mode", [["append", "Add to what is there"], ["replace", "Replace what is there", "Replace removes the old rows only after the new file was read without trouble."]], s.mode, (v) => { s.mode = v; draw(); }));
      }
      const review = ui.button({ label: "Review", variant: "primary", icon: "arrow-right", onClick: () => {
        if (s.target === "new" && !s.name.trim()) return void ui.toast("Give the new source a name.", "warning");
        if (s.target === "existing" && !s.source) return void ui.toast("Choose the source.", "warning");
        go(3);
      } });
      return [ui.card({ title: "Where to put it" }, body), nav(ui.button({ label: "Back", onClick: () => go(s.from === "url" ? 0 : 1) }), review)];
    }

    function payload() {
      if (s.from === "package") return { kind: "ingest.package", payload: { file: files.package.get() } };
      const out = s.from === "url" ? { url: s.url.trim() } : { file: files.file.get() };
      if (s.target === "new") {
        out.new_source = { name: s.name.trim() };
        if (s.category) out.new_source.category = s.category;
      } else {
        out.source = s.source;
        out.mode = s.mode;
      }
      if (s.from === "file" && s.preview) {
        if (s.preview.format) out.format = s.preview.format;
        out.mapping = buildMapping(s.choices);
        if (typeof s.preview.delimiter === "string" && s.preview.delimiter) out.delimiter = s.preview.delimiter;
      }
      return { kind: s.from === "url" ? "ingest.url" : "ingest.file", payload: out };
    }

    function jobView() {
      const job = s.job;
      const state = jobState(job);
      if (BUSY.includes(state)) {
        const pct = Math.round((Number(job.progress) || 0) * 100);
        return h("div", { class: "job-progress", role: "status" }, h("progress", { max: 100, value: pct }),
          h("p", null, pct + "%" + (job.message ? " · " + job.message : "")));
      }
      if (state === "succeeded") {
        const r = job.result || {};
        const id = typeof r.source === "string" ? r.source : Array.isArray(r.sources) ? r.sources[0] : null;
        const errors = Array.isArray(r.errors) ? r.errors.slice(0, 5) : [];
        const mapRoute = id ? "/map?source=" + encodeURIComponent(id) : null;
        return h("div", { class: "job-done" }, h("p", { class: "job-summary" }, loadSummary(s.jobKind, r)),
          errors.length ? h("ul", { class: "row-errors" }, errors.map((e) => h("li", null, "Row " + e.row + ": " + e.message))) : null,
          h("div", { class: "wizard-nav" },
            id ? ui.button({ label: "Open the source", variant: "primary", href: "#/sources/" + encodeURIComponent(id) }) : null,
            mapRoute && canOpen(Vuo, mapRoute) ? ui.button({ label: "Show on the map", href: "#" + mapRoute }) : null,
            ui.button({ label: "Load more", onClick: restart })));
      }
      const why = job.error || job.message || "The load stopped. Check the file and try again.";
      return h("div", { class: "job-failed", role: "alert" }, h("p", { class: "field-error" }, String(why)),
        ui.button({ label: "Try again", icon: "refresh", onClick: () => { s.job = null; draw(); } }));
    }

    function stepLoad() {
      const { kind, payload: p } = payload();
      if (s.job) return [ui.card({ title: "Load" }, jobView())];
      const where = s.from === "package" ? "New sources from the package"
        : s.target === "new" ? "A new source: " + s.name.trim()
          : ((sources || []).find((x) => x.id === s.source)?.name || s.source) + (s.mode === "replace" ? " (replace what is there)" : " (add to what is there)");
      const what = s.from === "url" ? s.url.trim() : s.from === "package" ? "A package" : "A file" + (s.preview?.format ? " (" + s.preview.format + ")" : "");
      const start = ui.button({ label: "Start loading", variant: "primary", icon: "play" });
      start.addEventListener("click", ui.busy(start, async () => {
        let job;
        try {
          job = await Vuo.api.command("jobs.enqueue", { kind, title: "Load data", payload: p });
        } catch (e) {
          ui.toast(e.message, "danger");
          return;
        }
        s.job = job;
        s.jobKind = kind;
        draw();
        if (stop) stop();
        stop = followJob(Vuo, job.id, (j) => {
          s.job = j;
          if (s.step === 3) draw();
        });
      }));
      return [ui.card({ title: "Load" }, ui.kv([["What", what], ["Where", where]]), start),
        nav(ui.button({ label: "Back", onClick: () => go(s.from === "package" ? 0 : 2) }), null)];
    }

    function restart() {
      if (stop) stop();
      stop = null;
      Object.assign(s, { step: 0, from: "file", url: "", preview: null, choices: null, preset: "", presetName: "", target: "new", name: "", category: "", source: "", mode: "append", job: null });
      files.file.set(null);
      files.package.set(null);
      // What the last load created is a choice now.
      categories = sources = presets = null;
      draw();
    }

    async function draw() {
      if (s.step === 1 && presets === null) presets = await quietList("mapping_presets", { sort: "name", limit: 200 });
      if (s.step === 2 && categories === null) {
        [categories, sources] = await Promise.all([
          Vuo.hasResource("categories") ? quietList("categories", { sort: "name", limit: 500 }) : [],
          quietList("sources", { sort: "name", limit: 200 }),
        ]);
      }
      const body = [stepChoose, stepColumns, stepTarget, stepLoad][s.step]();
      replace(box, ui.stepper(STEPS, s.step), body);
    }

    draw();
    return h("div", { class: "page" }, ui.pageHeader({ title: "Load data", subtitle: "Bring a file or a web address into a source." }), box);
  };
}
