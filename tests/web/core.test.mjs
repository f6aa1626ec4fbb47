// Pure modules of the web client core, loaded as the browser gets them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import * as util from "../../web/js/core/util.js";
import * as fmt from "../../web/js/core/fmt.js";
import { createHash } from "node:crypto";
import { hash, contourPath } from "../../web/js/core/contours.js";
import { createRouter } from "../../web/js/core/router.js";
import { translate, countWord } from "../../web/js/core/i18n.js";
import * as ar from "../../web/js/core/i18n-ar.js";

describe("permissions", () => {
  const table = [
    ["*", "users:write", true],
    ["*:read", "sources:read", true],
    ["sources", "sources:delete", true],
    ["sources:*", "sources", true],
    ["sources:read", "sources", false],
    ["sources:read", "*:read", false],
    ["*:read", "*", false],
    ["a:b", "a:b:c", false],
    ["a:b:c", "a:b:c", true],
    ["fi*", "files:read", false],
    ["users", "users:read", true],
    ["Users", "users:read", false],
  ];
  for (const [pattern, wanted, expected] of table) {
    it(`${pattern} against ${wanted} is ${expected}`, () => assert.equal(util.permMatches(pattern, wanted), expected));
  }
  it("a matching deny refuses wherever it stands", () => {
    assert.equal(util.can(["*", "!jobs:read"], "jobs:read"), false);
    assert.equal(util.can(["!jobs:read", "*"], "jobs:read"), false);
    assert.equal(util.can(["!jobs:read", "*"], "jobs:write"), true);
    assert.equal(util.can(["!jobs"], "jobs:read"), false);
  });
  it("allows an empty permission and a system administrator, nothing on an empty list", () => {
    assert.equal(util.can([], ""), true);
    assert.equal(util.can([], "users:read", true), true);
    assert.equal(util.can([], "users:read"), false);
    assert.equal(util.can(["users", "roles:read"], "users:write"), true);
    assert.equal(util.can(["users", "roles:read"], "roles:write"), false);
  });
});

describe("query texts and route matching", () => {
  it("builds a query from the present values in order", () => {
    assert.equal(util.buildQuery({ a: null, b: "", c: 0, d: [1], e: "x y" }), "?c=0&d=%5B1%5D&e=x+y");
    assert.equal(util.buildQuery({}), "");
  });
  it("splits the hash into path and query", () => {
    assert.deepEqual(util.parseHash("#/jobs/?status=failed&status=running?x=1"), { path: "/jobs", query: { status: "running" } });
    assert.deepEqual(util.parseHash(""), { path: "/", query: {} });
    assert.deepEqual(util.parseHash("#users"), { path: "/users", query: {} });
  });
  it("decodes parameters and refuses undecodable ones", () => {
    assert.deepEqual(util.matchRoute("/users/:id", "/users/a%20b"), { id: "a b" });
    assert.equal(util.matchRoute("/users/:id", "/users/%E0"), null);
    assert.equal(util.matchRoute("/users/:id", "/users"), null);
  });
  it("picks the best score, the later pattern on ties, and keeps a replaced pattern's place", () => {
    const r = createRouter();
    r.route("/users/:id", { title: "User" });
    r.route("/users/new", { title: "New user" });
    assert.equal(r.find("/users/new").spec.title, "New user");
    assert.equal(r.find("/users/abc").params.id, "abc");
    r.route("/:kind/:id", { title: "Any" });
    assert.equal(r.find("/roles/x").spec.title, "Any");
    r.route("/things/:id", { title: "Things" });
    r.route("/:kind/:id", { title: "Any again" });
    assert.equal(r.find("/things/x").spec.title, "Things", "the replaced pattern stays before the later one");
    assert.deepEqual(r.patterns(), ["/users/:id", "/users/new", "/:kind/:id", "/things/:id"]);
    r.route("/jobs", { title: "First" });
    r.route("/jobs", { title: "Second" });
    assert.equal(r.titleFor("/jobs"), "Second");
    assert.equal(r.hasRoute("/nothing/here/at/all"), false);
  });
  it("keeps only client routes from data", () => {
    assert.equal(util.safeRoute("https://evil.example"), "/");
    assert.equal(util.safeRoute("//evil.example"), "//evil.example");
    assert.equal(util.safeRoute("#/jobs"), "/jobs");
    assert.equal(util.safeRoute(undefined), "/");
    assert.equal(util.isSafeUrl(" JavaScript:alert(1)"), false);
    assert.equal(util.isSafeUrl(" MAILTO:a@b"), true);
  });
});

describe("helpers", () => {
  const cases = [
    ["humanize", () => util.humanize("created_at"), "Created at"],
    ["humanize words in capitals", () => util.humanize("source_geojson_url"), "Source GeoJSON URL"],
    ["humanize own words", () => util.humanize("mfa_enabled"), "Two-step sign-in"],
    ["humanize runs of separators", () => util.humanize("max__storage-mb"), "Max storage MB"],
    ["items", () => util.items(5212), "5,212 items"],
    ["one item", () => util.items(1), "1 item"],
    ["page range", () => util.pageRange(0, 25, 120), "1\u201325 of 120"],
    ["no results", () => util.pageRange(0, 0, 0), "No results"],
    ["field from message", () => util.fieldFromMessage('source: "name" is required', ["name"]), "name"],
    ["field not in the form", () => util.fieldFromMessage('"other" is wrong', ["name"]), null],
    ["hex colour", () => util.hexColor("#12345", "#fff"), "#fff"],
  ];
  for (const [name, run, expected] of cases) it(name, () => assert.equal(run(), expected));
  it("reads numbers, Arabic digits included", () => {
    assert.deepEqual(util.parseNumber("3.5", "int"), { ok: false, error: "Enter a whole number." });
    assert.deepEqual(util.parseNumber("\u0664\u0662", "int"), { ok: true, value: 42 });
    assert.deepEqual(util.parseNumber("\u06f1\u066b\u06f5", "float"), { ok: true, value: 1.5 });
    assert.deepEqual(util.parseNumber("abc", "float"), { ok: false, error: "Enter a number." });
    assert.deepEqual(util.parseNumber("  ", "int"), { ok: true, value: null });
  });
  it("finds only the fields that changed, null and missing alike", () => {
    assert.deepEqual(util.changedFields({ a: 1, b: [1, { c: 2 }], d: null }, { a: 1, b: [1, { c: 3 }], d: undefined, e: null }), { b: [1, { c: 3 }] });
  });
  it("names a document by its title field, then name, title or kind and id", () => {
    assert.equal(util.titleOf({ title_field: "email" }, { email: "a@b", name: "A" }), "a@b");
    assert.equal(util.titleOf({ singular: "role" }, { id: "abcdef123" }), "role abcdef");
  });
});

describe("formatting", () => {
  const now = Date.parse("2026-10-21T12:00:00Z");
  const cases = [
    [fmt.bytes(1536), "1.5 KB"], [fmt.bytes(10485760), "10 MB"], [fmt.bytes(512), "512 B"],
    [fmt.ago(now - 44000, now), "just now"], [fmt.ago(now - 90000, now), "2 minutes ago"], [fmt.ago(now + 2 * 86400000, now), "in 2 days"],
    [fmt.ago(now - 3600000, now), "1 hour ago"],
    [fmt.duration(3725), "1h 02m"], [fmt.duration(185), "3m 05s"], [fmt.duration(42), "42s"], [fmt.duration(-5), "0s"],
    [fmt.number(1234567.891), "1,234,567.89"], [fmt.number(2, 1), "2"], [fmt.percent(0.256), "26%"],
    [fmt.date("2026-10-21T17:55:00Z"), "21 Oct 2026"], [fmt.time("2026-10-21T17:55:00Z"), "21 Oct 2026, 17:55"], [fmt.date("nonsense"), ""],
  ];
  cases.forEach(([got, want], i) => it(`case ${i + 1}: ${want}`, () => assert.equal(got, want)));
});

describe("contour hash", () => {
  it("gives the same values as the specified integer arithmetic", () => {
    assert.equal(hash(0, 0, 1).toFixed(10), "0.0097047379");
    assert.equal(hash(3, 5, 7).toFixed(10), "0.7551073599");
  });
  it("draws the same lines for the same arguments as it always has", () => {
    assert.equal(contourPath(100, 37, 5, 3, 7), "M41 0L42 3M43 0L42 3M87 14L91 9M91 9L98 7M98 7L105 10M75 21L77 19M77 19L84 15M87 14L84 15M63 28L70 25"
      + "M75 21L70 25M18 35L21 33M21 33L28 33M28 33L31 35M45 35L49 33M49 33L56 30M56 30L63 28M63 28L63 28M18 35L15 42M31 35L35 40M35 40L42 39M45 35L42 39"
      + "M79 42L84 41M84 41L86 42");
    // The thumbnails', the empty states' and a small grid's sizes over seeds across their range.
    const digest = createHash("sha256");
    for (const [w, ht, levels, cell] of [[320, 180, 6, 20], [520, 300, 7, 26], [100, 37, 3, 7]]) {
      for (let seed = 1; seed <= 997; seed += 37) digest.update(contourPath(w, ht, seed, levels, cell) + "|");
    }
    assert.equal(digest.digest("hex"), "85be21983d3ff9d0eca5fe08c604cea08f5889a5c62718d93ee02628b24be8ba");
  });
});

describe("Arabic", () => {
  const dict = { phrases: ar.PHRASES, nouns: ar.NOUNS, counts: ar.COUNTS };
  it("keeps the spaces around a phrase", () => assert.equal(translate("  Home  ", dict), "  " + ar.PHRASES.Home + "  "));
  it("says counts with the right forms", () => {
    const [one, two, many] = ar.COUNTS.day;
    assert.equal(translate("5 minutes ago", dict), "منذ 5 " + ar.COUNTS.minute[2]);
    assert.equal(translate("2 days ago", dict), "منذ " + two);
    assert.equal(translate("11 days ago", dict), "منذ 11 " + one);
    assert.equal(countWord(4, ar.COUNTS.day), "4 " + many);
  });
  it("translates each part around a middle dot when one changes", () => {
    assert.equal(translate("classification · version 1", dict), "classification · الإصدار 1");
    assert.equal(translate("gizmo · widget", dict), "gizmo · widget");
  });
  it("builds phrases only from known nouns", () => {
    assert.notEqual(translate("New role", dict), "New role");
    assert.equal(translate("New gizmo", dict), "New gizmo");
    assert.equal(translate("A phrase nobody wrote down", dict), "A phrase nobody wrote down");
  });
});
