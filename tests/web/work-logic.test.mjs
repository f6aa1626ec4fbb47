// The work pages' plain logic under node: list helpers, file names, clocks, blocks, steps, conditions and
// input defaults; and the group's files set no HTML and keep the plain module free of the app.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import * as U from "../../web/js/pages-work/util.js";

const DIR = new URL("../../web/js/pages-work/", import.meta.url);

describe("the page group's files", () => {
  it("holds the group's files, none sets HTML, and the plain ones import nothing", () => {
    const files = readdirSync(DIR).sort();
    assert.deepEqual(files, ["agent-lib.js", "agent.js", "assistant.js", "blocks.js", "connect.js", "dock.js", "fmv-logic.js", "fmv.js", "index.js", "kit.js",
      "market-browse.js", "market-logic.js", "marketplace.js", "money.js", "report-editor.js", "reports.js", "spaces-logic.js", "spaces.js", "util.js",
      "work.css", "workflows.js"]);
    for (const n of files) assert.doesNotMatch(readFileSync(new URL(n, DIR), "utf8"), /innerHTML|outerHTML|insertAdjacentHTML|document\.write/, n);
    for (const n of ["util.js", "agent-lib.js"]) assert.doesNotMatch(readFileSync(new URL(n, DIR), "utf8"), /^import /m, n);
  });
});

describe("list helpers", () => {
  it("prices, moves, splits, parses numbers and reads paths", () => {
    for (const [price, billing, want] of [[2.5, true, "2.50 credits"], [0, true, "Free"], [2.5, false, "Free"], [-1, true, "Free"], ["x", true, "Free"]]) {
      assert.equal(U.priceLabel(price, billing), want, `${price} ${billing}`);
    }
    const list = ["a", "b", "c"];
    assert.deepEqual(U.moveItem(list, 0, 2), ["b", "c", "a"]);
    assert.deepEqual(U.moveItem(list, 2, 0), ["c", "a", "b"]);
    const same = U.moveItem(list, 5, 0);
    assert.deepEqual(same, list);
    assert.notEqual(same, list);
    assert.deepEqual(U.moveItem(list, 0, -1), list);
    assert.deepEqual(U.removeAt(list, 1), ["a", "c"]);
    assert.deepEqual(U.removeAt(list, 9), list);
    assert.deepEqual(U.replaceAt(list, 1, "x"), ["a", "x", "c"]);
    assert.deepEqual(list, ["a", "b", "c"]);
    assert.deepEqual(U.splitList("a, b\n\n c,"), ["a", "b", "c"]);
    assert.deepEqual(U.parseNumbers("1, 2.5"), [1, 2.5]);
    assert.deepEqual(U.parseNumbers("-3, 1e2"), [-3, 100]);
    for (const bad of ["1, x", "1, 2,,3a", "Infinity"]) assert.equal(U.parseNumbers(bad), null, bad);
    assert.equal(U.getPath({ a: { b: [1, 2] } }, "a.b.1"), 2);
    assert.equal(U.getPath({ a: 1 }, "a.b.c"), undefined);
    assert.equal(U.getPath(null, "a"), undefined);
  });
  it("names files, writes clocks and turns usage into points", () => {
    assert.equal(U.fileName("Q3/Q4: Sales", "html"), "Q3_Q4_Sales.html");
    assert.equal(U.fileName("", "md"), "download.md");
    assert.equal(U.fileName(null, "md"), "download.md");
    assert.equal(U.fileName("ب".repeat(80), "md"), "ب".repeat(60) + ".md");
    assert.equal(U.fileName("a.b-c_d", "md"), "a.b-c_d.md");
    for (const [s, want] of [[75, "1:15"], [5, "0:05"], [3725, "1:02:05"], [3600, "1:00:00"], [-4, "0:00"]]) assert.equal(U.clock(s), want, String(s));
    assert.deepEqual(U.usagePoints([{ key: "2026-01-02", spent: 3 }]), [{ label: "2026-01-02", value: 3 }]);
    assert.deepEqual(U.usagePoints(null), []);
  });
});

describe("report blocks", () => {
  it("sums a block up in one short line", () => {
    const long = "x".repeat(100);
    const cases = [
      [{ type: "heading", text: "  Big   news " }, "Big news"],
      [{ type: "kpi", label: "Sites", value: 12, unit: "km" }, "Sites: 12 km"],
      [{ type: "kpi", label: "Sites", value: "3", unit: "" }, "Sites: 3"],
      [{ type: "table", columns: ["a"], query: { command: "sources.stats" } }, "Live: sources.stats"],
      [{ type: "table", title: "Counts", columns: ["a"] }, "Counts"],
      [{ type: "table", columns: ["a", "b"], rows: [] }, "2 columns"],
      [{ type: "text", markdown: long }, "x".repeat(67) + "..."],
      [{ type: "text", markdown: "x".repeat(70) }, "x".repeat(70)],
      [{ type: "chart", kind: "line", title: "Trend" }, "line: Trend"],
      [{ type: "map" }, "Map"],
      [{ type: "image", caption: "" }, "Picture"],
    ];
    for (const [block, want] of cases) assert.equal(U.blockSummary(block), want, JSON.stringify(block));
  });
  it("starts each kind with its values and switches a table or chart to a query and back", () => {
    assert.deepEqual(U.newBlock("heading"), { type: "heading", text: "New heading", level: 2 });
    assert.equal(U.blockSummary(U.newBlock("heading")), "New heading");
    assert.deepEqual(U.newBlock("chart").series, [{ name: "Series 1", values: [1, 2] }]);
    const live = U.setBlockQuery(U.newBlock("table"), true);
    assert.equal("rows" in live, false);
    assert.deepEqual(live.columns, ["Column 1", "Column 2"]);
    assert.deepEqual(live.query, { command: "", args: {}, rows_path: "", fields: [] });
    const back = U.setBlockQuery(live, false);
    assert.deepEqual(back.columns, ["Column 1", "Column 2"]);
    assert.deepEqual(back.rows, [["", ""]]);
    assert.equal("query" in back, false);
    const chart = U.setBlockQuery(U.newBlock("chart"), true);
    assert.equal("labels" in chart || "series" in chart, false);
    assert.deepEqual(chart.query, { command: "", args: {}, labels_path: "", values_path: "" });
    assert.deepEqual(U.setBlockQuery(chart, false).labels, ["A", "B"]);
    assert.deepEqual(U.rowsFromText("a | b\n\nc|d"), [["a", "b"], ["c", "d"]]);
    assert.equal(U.rowsToText([["a", "b"], ["c", 1]]), "a | b\nc | 1");
    assert.equal(U.templateLine({ blocks: [{}, {}] }), "2 blocks · A4 portrait");
    assert.equal(U.templateLine({ blocks: [{}], page_size: "Letter", orientation: "landscape" }), "1 block · Letter landscape");
    assert.deepEqual(U.variableValues({ site: "My site", source: "", n: 0, x: null }), { site: "My site", n: 0 });
  });
});

describe("workflow steps", () => {
  const ids = (steps) => steps.map((s) => [s.id, s.after]);
  it("makes new ids, renames and deletes over every after list", () => {
    const steps = [{ id: "step" }, { id: "step_2" }, { id: "job" }];
    assert.equal(U.newStepId(steps, "command"), "step_3");
    assert.equal(U.newStepId(steps, "job"), "job_2");
    assert.equal(U.newStepId([], "command"), "step");
    assert.equal(U.cleanId("a b-c.é"), "a_b_c__");
    const flow = [{ id: "a", after: [] }, { id: "b", after: ["a"] }, { id: "c", after: ["a", "b"] }];
    assert.deepEqual(ids(U.renameStep(flow, "a", U.cleanId("a b"))), [["a_b", []], ["b", ["a_b"]], ["c", ["a_b", "b"]]]);
    assert.deepEqual(ids(U.deleteStep(flow, 0)), [["b", []], ["c", ["b"]]]);
    assert.deepEqual(flow[1].after, ["a"]);
  });
  it("builds argument skeletons, the Takes line and the inserted placeholders", () => {
    const buffer = [{ name: "geometry", kind: "json", required: true, default: null }, { name: "radius_km", kind: "float", required: true, default: null }, { name: "segments", kind: "int", required: false, default: 32 }];
    assert.deepEqual(U.argSkeleton(buffer), { geometry: {}, radius_km: 0 });
    assert.deepEqual(U.argSkeleton([{ name: "n", kind: "int", required: true, default: 7 }, { name: "b", kind: "bool", required: true }, { name: "t", kind: "tags", required: true }, { name: "g", kind: "geo", required: true }]), { n: 7, b: false, t: [], g: "" });
    assert.equal(U.takesLine(buffer), "Takes: geometry*, radius_km*, segments (* is required)");
    assert.equal(U.takesLine([{ name: "x" }]), "Takes: x");
    assert.equal(U.takesLine([]), "Takes: nothing");
    assert.equal(U.insertText("step", "s1", "km"), "{{steps.s1.result.km}}");
    assert.equal(U.insertText("step", "s1", ""), "{{steps.s1.result}}");
    assert.equal(U.insertText("input", "to"), "{{inputs.to}}");
  });
  it("says conditions in words and heads a step card", () => {
    assert.equal(U.conditionText({ path: "steps.a.result.count", op: "gt", value: 5 }), "steps.a.result.count is above 5");
    assert.equal(U.conditionText({ path: "steps.a.result.count", op: "exists" }), "steps.a.result.count exists");
    assert.equal(U.conditionText({ path: "p", op: "eq", value: "north" }), 'p is "north"');
    assert.equal(U.stepHead({ id: "step", run: "command" }, 0), "1. step · Command: not chosen");
    assert.equal(U.stepHead({ id: "c", run: "job", name: "x", when: { path: "steps.b.result.km", op: "gt", value: 1000 } }, 2), "3. c · Job: x · only when steps.b.result.km is above 1000");
    assert.equal(U.orderText(["step", "step_2"]), "Looks good. Steps run in this order: step, then step_2.");
    assert.deepEqual(U.cleanStep({ id: "a", run: "command", name: "geo.distance", args: {}, when: undefined, on_error: null, extra: 1 }), { id: "a", run: "command", name: "geo.distance", args: {} });
  });
  it("reads an input's default by its kind", () => {
    const cases = [["text", "12345", "12345"], ["text", "true", "true"], ["number", "5", 5], ["number", "five", "five"], ["bool", "true", true], ["json", "[1,0]", [1, 0]], ["json", "north", "north"]];
    for (const [kind, text, want] of cases) assert.deepEqual(U.inputDefault(kind, text), want, kind + " " + text);
    for (const kind of ["text", "number", "bool", "json"]) assert.equal(U.inputDefault(kind, ""), undefined, kind);
    assert.equal(U.defaultText([1, 0]), "[1,0]");
    assert.equal(U.defaultText("12345"), "12345");
    assert.deepEqual(U.newTrigger("schedule"), { kind: "schedule", every_minutes: 60 });
    assert.deepEqual(U.newTrigger("event", { kind: "event", event: "a.b" }), { kind: "event", event: "a.b" });
  });
});

describe("Arabic", () => {
  it("has Arabic for the texts the pages compose", async () => {
    const { translate } = await import("../../web/js/core/i18n.js");
    const files = ["i18n-ar.js", "i18n-ar-more.js", "i18n-ar-teach.js", "i18n-ar-agent.js", "i18n-ar-maps.js", "i18n-ar-models.js", "i18n-ar-work.js"];
    const mods = await Promise.all(files.map((f) => import("../../web/js/core/" + f)));
    const dict = { phrases: Object.assign({}, ...mods.map((m) => m.PHRASES || {})), nouns: mods[0].NOUNS, counts: mods[0].COUNTS, patterns: mods.flatMap((m) => m.PATTERNS || []) };
    const cases = [
      ["1 page", "صفحة واحدة"],
      ["3 pages", "3 صفحات"],
      ["2 blocks · A4 portrait", "2 كتلة · A4 طولي"],
      ["Takes: nothing", "يأخذ: لا شيء"],
      ["Takes: geometry*, radius_km*, segments (* is required)", "يأخذ: geometry*, radius_km*, segments (* مطلوب)"],
      ["Looks good. Steps run in this order: step, then step_2.", "يبدو جيدًا. تعمل الخطوات بهذا الترتيب: step، ثم step_2."],
      ["Live: sources.stats", "مباشر: sources.stats"],
      ["Page 2", "الصفحة 2"],
      ["Save page", "احفظ الصفحة"],
    ];
    for (const [english, arabic] of cases) assert.equal(translate(english, dict), arabic, english);
  });
});
