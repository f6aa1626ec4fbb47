// The map pages' plain logic under node: layer order and saving, the save body, clicks, the view's area,
// CSV cells, file stems, the report, filters in words, comment ages and public links.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import * as W from "../../web/js/pages-map/workspace-logic.js";
import * as M from "../../web/js/pages-map/model-tool-logic.js";
import { sourceLayer, newLayerId, publicUrl, backgroundLists } from "../../web/js/pages-map/shared.js";

const DIR = new URL("../../web/js/pages-map/", import.meta.url);

describe("the page group's files", () => {
  it("holds the 22 files, the plain ones import nothing from core, and no file sets HTML", () => {
    const files = readdirSync(DIR).filter((n) => n.endsWith(".js"));
    assert.equal(files.length, 22, files.join(" "));
    for (const n of files) assert.doesNotMatch(readFileSync(new URL(n, DIR), "utf8"), /innerHTML|outerHTML|insertAdjacentHTML/, n);
    for (const n of ["workspace-logic.js", "model-tool-logic.js", "shared.js"]) assert.doesNotMatch(readFileSync(new URL(n, DIR), "utf8"), /from "\.\.\/core\//, n);
  });
});

describe("layers", () => {
  it("lists the top first and moves a layer up by swapping it with its neighbour", () => {
    const A = { id: "A" };
    const B = { id: "B" };
    assert.deepEqual(W.topFirst([A, B]).map((l) => l.id), ["B", "A"]);
    assert.deepEqual(W.moveLayer([A, B], "A", "up").map((l) => l.id), ["B", "A"]);
    assert.deepEqual(W.moveLayer([A, B], "B", "up").map((l) => l.id), ["A", "B"]);
    assert.deepEqual(W.moveLayer([A, B], "B", "down").map((l) => l.id), ["B", "A"]);
  });
  it("saves only the stored keys, without nulls, with the place as order", () => {
    const layer = { id: "a", type: "source", source: "s", opacity: null, loaded: true, features: [{}] };
    assert.deepEqual(W.saveLayer(layer, 3), { id: "a", type: "source", source: "s", order: 3 });
  });
  it("makes ids of l and six base-36 characters", () => {
    for (let i = 0; i < 50; i++) assert.match(newLayerId(), /^l[0-9a-z]{6}$/);
    assert.equal(newLayerId(() => 0.9999), "lzzzzzz");
  });
  it("styles a new data layer from the palette or the source's own colour", () => {
    const plain = sourceLayer({ id: "s", name: "S" }, 7);
    assert.deepEqual([plain.style.color, plain.style.width, plain.style.fill_opacity], ["#e0662d", 2, 0.25]);
    const own = sourceLayer({ id: "s", name: "S", style: { color: "#123456", width: 5 } }, 0);
    assert.deepEqual([own.style.color, own.style.width, own.style.fill_opacity], ["#123456", 5, 0.25]);
    assert.equal(own.type, "source");
  });
});

describe("clicks", () => {
  it("turns ten pixels into kilometres, kept between 0.01 and 50", () => {
    assert.equal(W.toleranceKm(0, 2), 50);
    assert.ok(Math.abs(W.toleranceKm(0, 12) - 0.3822) <= 1e-4, String(W.toleranceKm(0, 12)));
    assert.equal(W.toleranceKm(0, 19), 0.01);
  });
  const table = [
    [{ properties: { NAME: "x" } }, "x"],
    [{ geometry: { type: "Point", coordinates: [0, 0] }, properties: {} }, "Point feature"],
    [{ geometry: { type: "MultiPolygon", coordinates: [] }, properties: { title: "" } }, "Multi Polygon feature"],
    [{ properties: {} }, "Feature"],
  ];
  for (const [f, want] of table) it("titles a popup " + JSON.stringify(want), () => assert.equal(W.featureTitle(f), want));
  it("lists at most 14 properties, empty ones as a dash and objects as JSON", () => {
    const props = Object.fromEntries(Array.from({ length: 20 }, (_, i) => ["p" + i, i === 0 ? "" : i === 1 ? { a: 1 } : i]));
    const rows = W.popupProps(props);
    assert.equal(rows.length, 14);
    assert.deepEqual(rows[0], ["p0", "–"]);
    assert.deepEqual(rows[1], ["p1", "{\"a\":1}"]);
  });
});

describe("trying a model", () => {
  it("counts the view's area and says when it is too large", () => {
    assert.equal(M.wholeKm2(M.viewAreaKm2([0, 0, 1, 1])), "12,392 km²");
    assert.equal(M.wholeKm2(M.viewAreaKm2([10, 0, 10.1, 0.1])), "124 km²");
    assert.equal(M.viewLine({ models: 1, pictures: 1, area: M.viewAreaKm2([0, 0, 1, 1]) }).text,
      "This view covers 12,392 km². Zoom in to 1,000 km² or less to test quickly.");
    assert.equal(M.viewLine({ models: 1, pictures: 1, area: 124 }).ok, true);
    assert.equal(M.viewLine({ models: 0, pictures: 1, area: 124 }).ok, false);
  });
  it("rounds class areas by size and leaves the catch-all classes out", () => {
    assert.equal(M.classArea(2.345), "2.35 km²");
    assert.equal(M.classArea(12345.4), "12,345 km²");
    assert.equal(M.classLine({ water: 30, land: 10 }), "water: 30 km² (75%) · land: 10 km² (25%)");
    assert.equal(M.classLine({ water: 0 }), "The picture has no data in this view.");
    assert.deepEqual(Object.keys(M.resultClasses({ water: "#00f", background: "#000", "not water": "#111" })), ["water"]);
    assert.deepEqual(Object.keys(M.resultClasses({ other: "#000" })), ["other"]);
    assert.equal(M.foundLine(1), "It found 1 object in this view.");
  });
  it("tries ready pixel classifiers and detecting picture models only", () => {
    const archs = [{ id: "a1", name: "pixel_classifier" }, { id: "a2", name: "image_onnx" }];
    assert.equal(M.canTry({ status: "ready", architecture: "a1" }, archs), true);
    assert.equal(M.canTry({ status: "training", architecture: "a1" }, archs), false);
    assert.equal(M.canTry({ status: "ready", architecture: "a2", settings: { task: "detect" } }, archs), true);
    assert.equal(M.canTry({ status: "ready", architecture: "a2", settings: { task: "classify" } }, archs), false);
  });
});

describe("files made in the page", () => {
  const cells = [["=1+1", "'=1+1"], ["-x", "'-x"], ["@a", "'@a"], ["\tx", "'\tx"], ["a,b", "\"a,b\""], ["say \"hi\"", "\"say \"\"hi\"\"\""], [-12.5, "-12.5"]];
  for (const [v, want] of cells) it("writes the cell " + JSON.stringify(v), () => assert.equal(W.csvCell(v), want));
  it("starts the rows with their columns", () => {
    assert.equal(W.csvText([]).split("\r\n")[0], "layer,class,score,day,longitude,latitude");
  });
  it("makes file stems", () => {
    assert.equal(W.fileStem("Harbour / Port: 2024"), "Harbour_Port_2024");
    assert.equal(W.fileStem("a".repeat(60)), "a".repeat(50));
    assert.equal(W.fileStem(""), "map");
    assert.equal(W.fileStem("ميناء 1"), "ميناء_1");
  });
  it("escapes every value of the report", () => {
    const html = W.reportHtml("H", { total: 1, classes: [{ name: "<b>x</b>&", count: 1 }] }, {}, "2024-03-01");
    assert.ok(html.includes("&lt;b&gt;x&lt;/b&gt;&amp;"));
    assert.ok(!html.includes("<b>"));
    assert.ok(html.includes("<title>H - detections report</title>"));
  });
});

describe("the automatic feed's filters", () => {
  it("says a filter in words and refuses an empty one", () => {
    assert.equal(W.filterWords({ tags: ["roads", "rail"], text: "north", kind: "vector" }), "Sources tagged roads and rail, name has \"north\", vector data");
    assert.equal(W.filterWords([]), "Every new source");
    assert.equal(W.filterProblem({}), "Give the filter a tag, some words from the name, or a kind of data.");
    assert.equal(W.filterProblem({ kind: "any", text: "  " }), "Give the filter a tag, some words from the name, or a kind of data.");
    assert.deepEqual(W.cleanFilter({ tags: [" a ", ""], text: "", kind: "any" }), { tags: ["a"] });
  });
});

describe("saving a map", () => {
  const map = { name: " Harbour ", view: { center: [1, 2], zoom: 3.14159 }, layers: [{ id: "a", type: "source", source: "s" }], auto_filters: [{ tags: ["x"] }], auto_models: ["m"], thumbnail: "f" };
  it("names the automatic runs and the picture in an update only when the settings changed them", () => {
    const plain = W.saveBody(map);
    for (const k of ["thumbnail", "auto_filters", "auto_models"]) assert.ok(!(k in plain), k);
    assert.equal(plain.view.zoom, 3.14);
    assert.equal(plain.name, "Harbour");
    const changed = W.saveBody(map, { changed: new Set(["auto_filters"]) });
    assert.deepEqual(changed.auto_filters, [{ tags: ["x"] }]);
    assert.ok(!("auto_models" in changed));
  });
  it("creates with every key but the picture", () => {
    assert.deepEqual(Object.keys(W.saveBody(map, { isNew: true })).sort(),
      ["auto_filters", "auto_models", "basemap", "description", "layers", "name", "notes", "shared_with", "sharing", "tags", "view"]);
  });
});

describe("small texts", () => {
  const now = Date.parse("2024-03-05T12:00:00Z");
  for (const [secs, want] of [[30, "just now"], [300, "5 min ago"], [3 * 3600, "3 h ago"], [3 * 86400, "2024-03-02"]]) {
    it("says a comment's age " + want, () => assert.equal(W.commentAge(new Date(now - secs * 1000).toISOString(), now), want));
  }
  it("builds public links and background lists", () => {
    assert.equal(publicUrl("http://h:1", "/", "workspace", "abc"), "http://h:1/#/p/workspace/abc");
    const l = backgroundLists([{ id: "p", name: "A", basemap: true, cost: "paid" }, { id: "b", name: "B", basemap: true }, { id: "a", name: "Z", basemap: true }, { id: "x", name: "X" }]);
    assert.deepEqual(l.all.map((s) => s.id), ["b", "a", "p"]);
  });
});
