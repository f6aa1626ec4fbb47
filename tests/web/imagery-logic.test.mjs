// The imagery screens' pure module, loaded as the browser gets it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import * as m from "../../web/js/pages-data/acquisition-logic.js";

const source = (name) => readFileSync(new URL("../../web/js/pages-data/" + name, import.meta.url), "utf8");
const NOW = new Date("2025-03-31T23:30:00Z");

describe("imagery logic", () => {
  it("imports nothing and reads no clock of its own", () => {
    const text = source("acquisition-logic.js");
    assert.doesNotMatch(text, /^\s*import\b|\bimport\(/m);
    assert.doesNotMatch(text, /Date\.now|new Date\(\)|document\.|window\./);
    const here = readdirSync(new URL("../../web/js/pages-data/", import.meta.url));
    for (const name of ["acquisition.js", "buy-imagery.js", "scheduler.js", "acquisition-terms.js", "acquisition-logic.js"]) {
      assert.ok(here.includes(name), name);
      assert.doesNotMatch(source(name), /innerHTML|outerHTML|insertAdjacentHTML/, name);
    }
  });

  it("names states and tells which ones move by themselves", () => {
    assert.equal(m.statusText("in_progress"), "in progress");
    assert.equal(m.statusText("a_b_c"), "a b_c");
    assert.equal(m.statusText(null), "");
    for (const s of ["placed", "processing", "submitted", "accepted", "scheduled", "captured"]) assert.equal(m.isMoving(s), true, s);
    for (const s of ["draft", "quoted", "delivered", "failed", "cancelled", "rejected", "", undefined]) assert.equal(m.isMoving(s), false, String(s));
  });

  it("draws the progress line up to the current step, and a stopped order with a mark", () => {
    const line = (s) => m.progressSteps(s).map((x) => x.name + (x.done ? "+" : "") + (x.current ? "*" : "") + (x.warn ? "!" : ""));
    const cases = [
      ["placed", ["draft+", "quoted+", "placed+*", "processing", "delivered"]],
      ["draft", ["draft+*", "quoted", "placed", "processing", "delivered"]],
      ["delivered", ["draft+", "quoted+", "placed+", "processing+", "delivered+*"]],
      ["failed", ["draft+", "quoted+", "placed+", "failed*!"]],
      ["cancelled", ["draft+", "quoted+", "placed+", "cancelled*!"]],
    ];
    for (const [status, want] of cases) assert.deepEqual(line(status), want, status);
  });

  it("builds whole UTC days and the forms' defaults from the moment given", () => {
    assert.equal(m.dayStart("2025-01-01"), "2025-01-01T00:00:00Z");
    assert.equal(m.dayEnd("2025-01-01"), "2025-01-01T23:59:59Z");
    assert.equal(m.utcDay(NOW), "2025-03-31");
    assert.equal(m.utcDay("2024-12-31T23:59:59Z", 1), "2025-01-01");
    assert.deepEqual(m.searchDefaults(NOW), { from: "2025-03-01", to: "2025-03-31", max_cloud: 30, product: "optical" });
    const t = m.taskingDefaults(NOW);
    assert.deepEqual([t.first, t.last, t.max_cloud, t.priority], ["2025-04-01", "2025-05-01", 20, "standard"]);
    for (const [text, ok] of [["2025-02-28", true], ["2024-02-29", true], ["2025-02-29", false], ["2025-13-01", false], ["25-01-01", false], ["", false], [" 2025-01-01 ", true]]) {
      assert.equal(m.validDay(text), ok, text);
    }
  });

  it("writes cloud, detail, area and found lines", () => {
    const cases = [
      [m.cloudBadge(50), { text: "50% cloud", warn: false }],
      [m.cloudBadge(51), { text: "51% cloud", warn: true }],
      [m.cloudBadge(7.6), { text: "8% cloud", warn: false }],
      [m.cloudBadge(null), { text: "?% cloud", warn: false }],
      [m.detailText(0.5), "0.5 m detail"],
      [m.detailText(null), "? m detail"],
      [m.detailText(3), "3 m detail"],
      [m.foundLine(3, 12.34), "3 pictures found over 12.3 km²"],
      [m.foundLine(0, null), "0 pictures found"],
      [m.km2Text(12.34), "12.3 km²"],
      [m.orderCredits({ charged_credits: 7.25, quote_credits: 5 }), "7.3"],
      [m.orderCredits({ quote_credits: 5 }), "5.0"],
      [m.orderCredits({}), "–"],
      [m.orderCredits({ charged_credits: null, quote_credits: null }), "–"],
    ];
    for (const [got, want] of cases) assert.deepEqual(got, want);
  });

  it("describes a collection task and its next round", () => {
    assert.equal(m.taskLine({ product: "sar", every_days: 1, max_cloud: 20, priority: "rush" }), "Radar pictures · every day · up to 20% cloud · rush");
    assert.equal(m.taskLine({ product: "optical", every_days: 3, max_cloud: 10 }), "Colour pictures · every 3 days · up to 10% cloud");
    assert.equal(m.taskLine({ product: "thermal", every_days: 7, max_cloud: 0, priority: "standard" }), "thermal · every 7 days · up to 0% cloud");
    const cases = [
      [{ status: "paused", next_run: "2030-01-01T00:00:00Z" }, "Paused"],
      [{ status: "active" }, "Any moment now"],
      [{ status: "active", next_run: "2025-03-31T23:00:00Z" }, "Any moment now"],
      [{ status: "active", next_run: "2025-04-02T00:00:00Z" }, null],
    ];
    for (const [task, want] of cases) assert.equal(m.nextRoundText(task, NOW), want, JSON.stringify(task));
  });

  it("writes the terms line only for accepted terms", () => {
    const cases = [
      [{ required: true, accepted: true, accepted_by: null, accepted_at: "2025-02-03T10:00:00.000Z" }, "Terms accepted by your organization on 2025-02-03."],
      [{ required: true, accepted: true, accepted_by: "Ada Admin", accepted_at: "2025-02-03T23:59:00Z" }, "Terms accepted by Ada Admin on 2025-02-03."],
      [{ required: true, accepted: false }, null],
      [{ required: false }, null],
      [null, null],
    ];
    for (const [terms, want] of cases) assert.equal(m.termsLine(terms), want, JSON.stringify(terms));
  });

  it("picks the built-in demonstration supplier, else the first one switched on", () => {
    const demo = { id: "d", kind: "demo", builtin: true };
    const cases = [
      [[{ id: "a", kind: "stac" }, { id: "b", kind: "demo" }, demo], "d"],
      [[{ id: "a", kind: "stac" }, { id: "b", kind: "demo" }], "a"],
      [[{ id: "a", enabled: false }, { ...demo, enabled: false }, { id: "c", kind: "http" }], "c"],
      [[{ id: "a", enabled: false }], null],
      [undefined, null],
    ];
    for (const [list, want] of cases) assert.equal(m.defaultProvider(list)?.id ?? null, want, JSON.stringify(list));
  });

  it("applies only the newest answer, answers and failures alike", async () => {
    const waits = [];
    const ask = (name) => new Promise((resolve, reject) => waits.push({ name, resolve, reject }));
    const applied = [];
    const failed = [];
    const price = m.latestOnly(ask, (v, name) => applied.push([name, v]), (e, name) => failed.push([name, e.message]));
    const first = price("first");
    const second = price("second");
    await new Promise((r) => setTimeout(r, 0));
    waits[1].resolve(2);
    waits[0].resolve(1);
    assert.deepEqual([await first, await second], [false, true]);
    assert.deepEqual(applied, [["second", 2]]);

    // A stale failure is dropped too; a dropped call is never applied.
    const third = price("third");
    const fourth = price("fourth");
    await new Promise((r) => setTimeout(r, 0));
    waits[2].reject(new Error("late"));
    waits[3].reject(new Error("Choose between 1 and 100 scenes."));
    await Promise.all([third, fourth]);
    assert.deepEqual(failed, [["fourth", "Choose between 1 and 100 scenes."]]);
    const fifth = price("fifth");
    price.drop();
    await new Promise((r) => setTimeout(r, 0));
    waits[4].resolve(5);
    assert.equal(await fifth, false);
    assert.deepEqual(applied, [["second", 2]]);
  });
});
