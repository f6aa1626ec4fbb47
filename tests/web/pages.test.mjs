// Plain logic of the card browser and the first page group.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import * as B from "../../web/js/core/browse-state.js";
import { jobLines, bulkMessage, chipFromQuery, kindTitle, greyPixels, logLine } from "../../web/js/pages/jobs-helpers.js";
import { buildTree, flatten, filterTree, checkCategory, randomColour, parentOptions, deleteReport } from "../../web/js/pages/categories-helpers.js";
import { pixelSize, tabOf, pickFile, classification, dataTypeLabel, directoryArgs, ownerText } from "../../web/js/pages/directory-helpers.js";
import { previewText, previewKind, rangeTotal, shortHash, PREVIEW_CHARS } from "../../web/js/pages/files-helpers.js";
import { settingRows } from "../../web/js/pages/admin-helpers.js";

describe("card browser state", () => {
  it("seeds artwork from ids", () => {
    assert.equal(B.seedOf(""), 8);
    assert.equal(B.seedOf("abc"), 807);
  });
  it("tells the range", () => {
    assert.equal(B.rangeText(0, 24, 60), "1 to 24 of 60 · page 1 of 3");
    assert.equal(B.rangeText(2, 12, 60), "49 to 60 of 60 · page 3 of 3");
    assert.equal(B.rangeText(0, 24, 24), "24 in all");
  });
  it("sorts by name ascending and flips to Z to A, dates newest first", () => {
    const s = B.withSort(B.initialState({ page: 3 }), "name");
    assert.equal(s.dir, "asc");
    assert.equal(s.page, 0);
    assert.equal(B.dirWords(B.flipDir(s)), "Z to A");
    assert.equal(B.dirWords(B.withSort(s, "created")), "Newest first");
  });
  it("switches chips, clears filters but keeps search and sort, and never changes its input", () => {
    const start = Object.freeze(B.initialState());
    const s = B.applyChip(B.applyChip(start, { id: "mine", kind: "flag" }), { id: "archived", kind: "state" });
    assert.equal(s.mine, true);
    assert.equal(s.state, "archived");
    assert.ok(B.hasFilters(s));
    const q = B.withSort(B.withQuery(s, "roads"), "name");
    const c = B.clearChips(q);
    assert.equal(c.mine, false);
    assert.equal(c.q, "roads");
    assert.equal(c.sort, "name");
    assert.equal(B.hasFilters(B.withQuery(start, "x")), false);
  });
  it("makes the command arguments", () => {
    const s = B.withPerson(B.withDay(B.applyChip({ ...B.initialState(), page: 2 }, { id: "favorites" }), "from", "2026-01-01"), "u1");
    assert.deepEqual(B.commandArgs({ ...s, page: 2 }), { state: "active", sort: "updated", dir: "desc", limit: 24, offset: 48, favorites: true, created_by: "u1", from: "2026-01-01" });
    assert.deepEqual(B.marketArgs(B.toggleFacet(B.initialMarket({ featured: true }), "tag", "roads")), { sort: "newest", limit: 24, offset: 0, tag: "roads", featured: true });
    assert.equal(B.toggleFacet({ tag: "roads" }, "tag", "roads").tag, null);
  });
  it("words for sharing, prices, links and facets", () => {
    assert.equal(B.visibilityInfo("people", 1).text, "Shared with 1 person");
    assert.equal(B.visibilityInfo("people", 3).text, "Shared with 3 people");
    assert.equal(B.visibilityInfo("secret").text, "Private");
    assert.equal(B.priceText(0), "Free");
    assert.equal(B.priceText(12), "12 credits");
    assert.equal(B.safeLink("javascript:alert(1)"), null);
    const rows = Array.from({ length: 10 }, (_, i) => ({ label: "tag " + i }));
    assert.deepEqual(B.visibleFacets(rows, "", false).more, 2);
    assert.equal(B.visibleFacets(rows, "9", false).rows.length, 1);
  });
});

describe("jobs", () => {
  it("names a job by its model, else by what it read", () => {
    assert.deepEqual(jobLines({ title: "Find roads", summary: { model: { name: "Roads", version: 3 }, picture: { name: "a.tif" } } }), { main: "Roads - v3", small: "a.tif" });
    assert.deepEqual(jobLines({ title: "Load", summary: { file: { name: "x.csv" } } }), { main: "x.csv", small: "Load" });
    assert.deepEqual(jobLines({ kind: "system.backup" }), { main: "system.backup", small: null });
  });
  it("reports bulk results", () => {
    const err = "only a finished, failed or cancelled job can be run again";
    assert.deepEqual(bulkMessage("rerun", { succeeded: 0, results: [{ ok: false, error: err }, { ok: false, error: err }, { ok: false, error: err }] }),
      { text: "Queued again 0 jobs. 3 could not be changed: " + err + ".", level: "danger" });
    assert.deepEqual(bulkMessage("cancel", { succeeded: 1, results: [{ ok: true }, { ok: false, error: "a" }, { ok: false, error: "b" }, { ok: false, error: "c" }] }),
      { text: "Cancelled 1 job. 3 could not be changed: a; b.", level: "warning" });
    assert.equal(bulkMessage("rerun", { succeeded: 2, results: [{ ok: true }, { ok: true }] }).level, "success");
  });
  it("takes only known chips, titles kinds and greys previews", () => {
    assert.equal(chipFromQuery("running"), "running");
    assert.equal(chipFromQuery("nosuch"), null);
    assert.equal(kindTitle("amd.run", []), "Auto model development");
    assert.equal(kindTitle("x.y", [{ name: "x.y", title: "Do X" }]), "Do X");
    assert.deepEqual(greyPixels([0, 5, 10, null, 20], 0, 10), [0, 128, 255, null, 255]);
    assert.equal(logLine({ time: "t", level: "info", message: "hi" }), "t  info  hi");
  });
});

describe("categories", () => {
  it("lists each category of a parent loop once, as roots where it is cut", () => {
    const cats = [{ id: "a", name: "A", parent: "b" }, { id: "b", name: "B", parent: "a" }, { id: "c", name: "C", parent: "a" }, { id: "d", name: "D", parent: "gone" }];
    const flat = flatten(buildTree(cats)).map((x) => x.cat.id);
    assert.deepEqual([...flat].sort(), ["a", "b", "c", "d"]);
    assert.equal(new Set(flat).size, 4);
    assert.deepEqual(filterTree(buildTree([{ id: "p", name: "Trees" }, { id: "k", name: "Oak", parent: "p" }, { id: "z", name: "Cars" }]), "oak").map((n) => n.cat.id), ["p"]);
    assert.deepEqual(parentOptions(buildTree([{ id: "p", name: "P" }, { id: "k", name: "K", parent: "p" }]), "x").map((o) => o.label), ["P", "— K"]);
  });
  const props = (n) => Array.from({ length: n }, (_, i) => ({ name: "p" + i, value: "v" }));
  const cases = [
    [{ name: "", properties: [] }, "Give the category a name."],
    [{ name: "A", color: "#12345" }, "The colour must look like #2b8a3e."],
    [{ name: "A", properties: [{ name: "Size", value: "1" }, { name: "size", value: "2" }] }, "A property name is listed twice."],
    [{ name: "A", properties: [{ name: "", value: "1" }] }, "Every property needs a name."],
    [{ name: "A", properties: props(51) }, "A category can have at most 50 properties."],
    [{ name: "A", color: "#2b8a3e", properties: [...props(50), { name: " ", value: " " }] }, null],
  ];
  cases.forEach(([cat, want]) => it(`check: ${want}`, () => assert.equal(checkCategory(cat), want)));
  it("makes colours in the asked range and reports deletes", () => {
    assert.match(randomColour(() => 0.5), /^#[0-9a-f]{6}$/);
    assert.equal(deleteReport([{ ok: true }, { ok: true }]), "Deleted.");
    assert.equal(deleteReport([{ ok: true }, { ok: false, error: "no" }]), "1 deleted. 1 could not be: no");
  });
});

describe("data directory and files", () => {
  it("reads pixel sizes, tabs, the picked file and classifications", () => {
    assert.equal(pixelSize(12.4), "12 m");
    assert.equal(pixelSize(0.5), "0.500 m");
    assert.equal(tabOf("nosuch"), "uploaded");
    assert.equal(pickFile([{ id: "a" }, { id: "b" }], "b", false), "b");
    assert.equal(pickFile([{ id: "a" }], "zz", true), "a");
    assert.equal(pickFile([{ id: "a" }], "zz", false), null);
    assert.equal(classification(2, [{ level: 2, name: "Secret" }]), "Secret");
    assert.equal(classification(3, []), "Level 3");
    assert.equal(dataTypeLabel("sar"), "SAR");
    assert.equal(dataTypeLabel("lidar"), "Lidar");
    assert.deepEqual(directoryArgs({ tab: "shared", q: "", status: "failed", offset: 25 }), { tab: "shared", limit: 25, offset: 25, status: "failed" });
  });
  it("names an owner given as {id, name} or as a name, never as an object", () => {
    assert.equal(ownerText({ owner: { id: "u1", name: "Noor" } }), "Noor");
    assert.equal(ownerText({ owner_name: "Sami", owner: { id: "u2", name: "other" } }), "Sami");
    assert.equal(ownerText({ owner: "Rania" }), "Rania");
    assert.equal(ownerText({ owner: { id: "u3" } }), null);
    assert.equal(ownerText({ owner: null }), null);
  });
  it("cuts long texts and indents JSON only when it is whole", () => {
    const small = previewText('{"a":1}', { complete: true, json: true });
    assert.equal(small.text, '{\n  "a": 1\n}');
    assert.equal(small.cut, false);
    const big = previewText("x".repeat(PREVIEW_CHARS + 5), { complete: true, json: false });
    assert.equal(big.text.length, PREVIEW_CHARS);
    assert.equal(big.cut, true);
    assert.equal(previewText('{"a":1}', { complete: false, json: true }).text, '{"a":1}');
    assert.equal(previewKind("text/html", "a.html"), "text");
    assert.equal(previewKind("application/octet-stream", "a.geojson"), "text");
    assert.equal(previewKind("application/zip", "a.zip"), "none");
    assert.equal(rangeTotal("bytes 0-819199/52428800"), 52428800);
    assert.equal(shortHash("0123456789abcdef0123"), "0123456789abcdef…");
  });
  it("keeps one settings row per key, the organisation's first", () => {
    const rows = [{ key: "app.name", value: "A" }, { key: "app.name", value: "B", org: "o1" }, { key: "features.x", value: true }, { key: "app.allow_signup", value: false }];
    const groups = settingRows(rows, "o1");
    assert.deepEqual(groups.map(([g]) => g), ["app", "features"]);
    assert.deepEqual(groups[0][1].map((r) => r.value), [false, "B"]);
  });
});
