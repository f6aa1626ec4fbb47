// The data pages' pure modules, loaded as the browser gets them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import * as lib from "../../web/js/pages-data/lib.js";
import * as svc from "../../web/js/pages-data/services-lib.js";

const source = (name) => readFileSync(new URL("../../web/js/pages-data/" + name, import.meta.url), "utf8");

describe("data pages lib", () => {
  it("imports nothing from the core or page objects", () => {
    for (const name of ["lib.js", "services-lib.js"]) {
      const imports = [...source(name).matchAll(/^import .* from "([^"]+)"/gm)].map((m) => m[1]);
      assert.ok(imports.every((p) => p === "../map/geo.js"), name + ": " + imports.join(", "));
    }
  });

  it("builds the mapping from the choices and reads them back", () => {
    const cases = [
      [{ geometry: "lat_lon", lat: "y", lon: "x", id: "", label: "name", types: { a: "auto", b: "int" } }, { lat: "y", lon: "x", label: "name", types: { b: "int" } }],
      [{ geometry: "wkt", wkt: "shape", lat: "y" }, { wkt: "shape" }],
      [{ geometry: "none", lat: "y", lon: "x", types: { a: "auto" } }, {}],
    ];
    for (const [choices, mapping] of cases) assert.deepEqual(lib.buildMapping(choices), mapping);
    assert.equal(lib.choicesFromPreview({ wkt: "shape", lat: "y", lon: "x" }).geometry, "wkt");
    assert.equal(lib.choicesFromPreview({ lat: "y", lon: "x" }).geometry, "lat_lon");
    assert.equal(lib.choicesFromPreview({ lat: "y" }).geometry, "none");
    assert.equal(lib.choicesFromPreview(null).geometry, "none");
  });

  it("makes form fields of parameters and cleans what they give", () => {
    const [k] = lib.paramFields([{ name: "k", kind: "float", min: 0, max: 1, help: "Share" }]);
    assert.equal(k.name, "k");
    assert.equal(k.kind, "float");
    assert.equal(k.help, "Share (0 to 1)");
    assert.deepEqual(lib.paramFields([{ name: "a", kind: "long" }, { name: "b", kind: "weird" }]).map((f) => f.kind), ["long", "json"]);
    assert.deepEqual(lib.cleanParams({ a: null, b: "", c: 0, d: undefined }), { c: 0 });
  });

  it("measures boxes", () => {
    assert.deepEqual(lib.bboxOf({ type: "Polygon", coordinates: [[[0, 0], [2, 0], [2, 3], [0, 0]]] }), [0, 0, 2, 3]);
    assert.deepEqual(lib.bboxOf({ type: "Point", coordinates: [5, 6] }), [5, 6, 5, 6]);
    assert.equal(lib.bboxOf(null), undefined);
    assert.deepEqual(lib.unionBox([0, 0, 1, 1], [2, -1, 3, 0.5]), [0, -1, 3, 1]);
  });

  it("writes and names metrics", () => {
    assert.equal(lib.metricText("macro_f1", 0.8125), "81.3%");
    assert.equal(lib.metricText("rmse", 2), "2.000");
    assert.equal(lib.metricLabel("r2"), "R² (fit, 1 is perfect)");
    assert.equal(lib.metricLabel("mean_abs_gap"), "Mean abs gap");
    const split = lib.splitMetrics({ confusion: [[1, 2], [3, 4]], labels: ["a", "b"], sizes: { a: 3 }, accuracy: 0.5, note: "x", validation: {} });
    assert.deepEqual(split, { numbers: { accuracy: 0.5 }, texts: { note: "x" }, confusion: { matrix: [[1, 2], [3, 4]], labels: ["a", "b"] }, sizes: { a: 3 } });
    assert.deepEqual(lib.splitMetrics({ confusion: { matrix: [[1]], labels: ["z"] } }).confusion, { matrix: [[1]], labels: ["z"] });
    assert.deepEqual(lib.numericColumns({ properties: [{ name: "a", type: "int" }, { name: "b", type: "text" }, { name: "c", type: "bool" }] }), ["a", "c"]);
  });

  it("tells labelling progress, task results and busy states", () => {
    assert.equal(lib.labelledFraction({ labelled: 12, total: 10 }), 1);
    assert.equal(lib.labelledFraction({ labelled: 0, total: 0 }), 0);
    assert.equal(lib.labelledFraction(null), 0);
    // The progress command's own keys win over the older ones.
    for (const [progress, want] of [
      [{ items_labelled: 1, items_total: 3 }, 1 / 3],
      [{ items_labelled: 5, items_total: 4 }, 1],
      [{ items_total: 0 }, 0],
      [{ items_labelled: 2, items_total: 4, labelled: 4, total: 4 }, 0.5],
    ]) assert.equal(lib.labelledFraction(progress), want, JSON.stringify(progress));
    assert.deepEqual(lib.taskResult("quick", { answer: "yes" }), { answer: "yes" });
    assert.deepEqual(lib.taskResult("review", { verdict: "ok", note: "n" }), { verdict: "ok", note: "n" });
    assert.deepEqual(lib.taskResult("change_detection", { changed: true, annotations: [] }), { changed: true });
    assert.deepEqual(lib.taskResult("label", {}), { annotations: [] });
    assert.deepEqual([...lib.BUSY].sort(), ["cancelling", "in_progress", "loading", "placed", "processing", "queued", "running", "training"]);
    assert.equal(lib.jobState({ state: "running", status: "failed" }), "running");
    assert.equal(lib.jobState({ status: "cancelling" }), "cancelling");
  });

  it("keeps following a job while it is cancelling and stops when it ends", async () => {
    const states = ["running", "cancelling", "cancelling", "succeeded", "running"];
    let reads = 0;
    const seen = [];
    const Vuo = { api: { getOne: async () => ({ status: states[reads++] }) } };
    await new Promise((resolve) => {
      lib.followJob(Vuo, "j1", (job) => {
        seen.push(job.status);
        if (job.status === "succeeded") setTimeout(resolve, 30);
      }, { every: 1 });
    });
    assert.deepEqual(seen, ["running", "cancelling", "cancelling", "succeeded"]);
    assert.equal(reads, 4);
  });

  it("stops quietly when a read fails", async () => {
    let reads = 0;
    const Vuo = { api: { getOne: async () => { reads += 1; throw new Error("gone"); } } };
    let called = false;
    lib.followJob(Vuo, "j1", () => { called = true; }, { every: 1 });
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(reads, 1);
    assert.equal(called, false);
  });
});

describe("services lib", () => {
  it("puts keys into addresses", () => {
    assert.equal(svc.needsKey("https://t.example/x?access_token=PASTE_YOUR_KEY"), true);
    assert.equal(svc.needsKey({ url: "https://t.example/x?k=abc" }), false);
    assert.equal(svc.withKey("a=PASTE_YOUR_KEY&b=PASTE_YOUR_KEY", " a b&c "), "a=a%20b%26c&b=a%20b%26c");
  });

  it("groups free and paid services by name", () => {
    const g = svc.groupServers([{ name: "b", cost: "paid" }, { name: "z" }, { name: "a", cost: "free" }, { name: "a2", cost: "paid" }]);
    assert.deepEqual(g.free.map((s) => s.name), ["a", "z"]);
    assert.deepEqual(g.paid.map((s) => s.name), ["a2", "b"]);
  });

  it("knows dated services and their dates", () => {
    for (const [step, dated] of [["day", true], ["month", true], ["none", false], [undefined, false], ["year", false]]) {
      assert.equal(svc.isDated({ time_step: step }), dated, String(step));
    }
    assert.equal(svc.boxDate({ time_step: "month" }, "2024_03"), "2024-03");
    assert.equal(svc.storedDate({ time_step: "month" }, "2024-03"), "2024_03");
    assert.equal(svc.boxDate({ time_step: "day" }, "2024-03-05"), "2024-03-05");
    assert.equal(svc.storedDate({ time_step: "day" }, "2024-03-05"), "2024-03-05");
  });

  it("makes sample tile addresses", () => {
    assert.equal(svc.thumbAddress({ url: "https://t.example/{z}/{x}/{y}.png" }), "https://t.example/2/2/1.png");
    const wms = svc.thumbAddress({ kind: "wms", url: "https://w.example/wms", layers: "roads" });
    assert.match(wms, /^https:\/\/w\.example\/wms\?SERVICE=WMS&.*LAYERS=roads.*&BBOX=0,0,10018754\.171394622,10018754\.171394622&/);
    const now = Date.UTC(2025, 2, 15);
    assert.equal(svc.thumbAddress({ url: "https://m.example/{time}/{z}/{x}/{y}.png", time_step: "month" }, now), "https://m.example/2025_01/2/2/1.png");
  });

  it("describes pictures", () => {
    assert.equal(svc.pictureMeta({ layer_type: "optical", resolution: "10 m" }), "Photos · 10 m");
    assert.equal(svc.pictureMeta({ kind: "grid", layer_type: "grid" }), "Grid");
    assert.equal(svc.pictureMeta({ layer_type: "optical", resolution: "3 m", cloud_cover: 3.5, date: "2024-05-01T10:00:00Z", class_area_km2: { water: 1.5 } }, { own: true }),
      "Photos · 3 m · 3.5% cloud · 2024-05-01 · water 1.5 km²");
    assert.equal(svc.pictureMeta({ layer_type: "optical", cloud_cover: 3.5 }), "Photos");
  });
});

describe("data pages in Arabic", () => {
  it("has Arabic for the texts the pages compose", async () => {
    const { translate } = await import("../../web/js/core/i18n.js");
    const mods = await Promise.all(["i18n-ar.js", "i18n-ar-more.js", "i18n-ar-teach.js", "i18n-ar-agent.js"].map((f) => import("../../web/js/core/" + f)));
    const dict = { phrases: Object.assign({}, ...mods.map((m) => m.PHRASES || {})), nouns: mods[0].NOUNS, counts: mods[0].COUNTS };
    const cases = [
      ["Loaded 40 rows.", "حُمّل 40 صف."],
      ["Loaded 3 rows, skipped 2 that could not be read.", "حُمّل 3 صف، وتُرك 2 تعذّرت قراءتها."],
      ["Created 1 source with 3 features.", "أُنشئ 1 مصدر فيها 3 معلم."],
      ["Row 3: the longitude is missing", "الصف 3: the longitude is missing"],
      ["Separator \",\"", "الفاصل \",\""],
      ["Nothing matches \"zzz\".", "لا شيء يطابق \"zzz\"."],
      ["Streets (Mapbox, needs a key) is on.", "Streets (Mapbox, needs a key) يعمل الآن."],
      ["It answered (status 200, 5 ms, image/png).", "أجابت الخدمة (status 200, 5 ms, image/png)."],
      ["On", "يعمل"],
    ];
    for (const [english, arabic] of cases) assert.equal(translate(english, dict), arabic, english);
    for (const composed of ["Format csv", "Type of name", "auto (text)", "A new source: Bar points", "Roads (replace what is there)", "12 sources", "1 found",
      "Add a key for Streets", "2 problems seen in the sample, for example: x", "A file (csv)", "It did not answer as it should (status 404, 3 ms)."]) {
      assert.notEqual(translate(composed, dict), composed, composed);
    }
  });
});
