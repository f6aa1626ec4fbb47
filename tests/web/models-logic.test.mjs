// The model and auto model screens' pure modules, loaded as the browser gets them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import * as m from "../../web/js/pages-data/models-logic.js";
import * as a from "../../web/js/pages-data/amd-logic.js";
import { paramFields } from "../../web/js/pages-data/lib.js";

const source = (name) => readFileSync(new URL("../../web/js/pages-data/" + name, import.meta.url), "utf8");

describe("models logic", () => {
  it("imports nothing from the core and reads no clock", () => {
    for (const name of ["models-logic.js", "amd-logic.js"]) {
      const text = source(name);
      const imports = [...text.matchAll(/^import .* from "([^"]+)"/gm)].map((x) => x[1]);
      assert.ok(imports.every((p) => p === "./lib.js"), name + ": " + imports.join(", "));
      assert.doesNotMatch(text, /Date\.now|new Date\(\)|document\.|window\./, name);
    }
  });

  it("has its fifteen files beside the data pages, none of which sets HTML", () => {
    const here = readdirSync(new URL("../../web/js/pages-data/", import.meta.url));
    for (const name of ["models.js", "models-list.js", "model-detail.js", "model-info.js", "model-mapping.js", "model-cards.js", "model-new.js", "picture-models.js",
      "models-logic.js", "models.css", "validation.js", "amd.js", "amd-new.js", "amd-overview.js", "amd-logic.js"]) assert.ok(here.includes(name), name);
    for (const name of here.filter((n) => n.endsWith(".js"))) assert.doesNotMatch(source(name), /innerHTML|outerHTML|insertAdjacentHTML/, name);
  });

  it("writes the model line from family, job type and picture type", () => {
    const pixel = { name: "pixel_classifier", title: "Pixel classifier", task: "segmentation" };
    const onnx = { name: "image_onnx", title: "Picture model (ONNX)", task: "detection" };
    const linear = { name: "linear", title: "Linear regression", task: "regression" };
    const cases = [
      [{ params: {} }, pixel, "Pixel classifier · Segmentation · Optical"],
      [{ params: { family: "yolov8", task: "classify", model_type: "sar" } }, onnx, "yolov8 · Classification · SAR"],
      [{ params: {} }, onnx, "Picture model (ONNX) · Detection · Optical"],
      [{ params: { family: "  " }, task: "regression" }, linear, "Linear regression · Regression"],
      [{ params: { family: " forest-v1 " } }, pixel, "forest-v1 · Segmentation · Optical"],
      [{ params: {}, task: "classification" }, null, "No family set"],
      [{ params: {}, task: "custom" }, { name: "rules", title: "Rules" }, "Rules · Custom"],
    ];
    for (const [model, arch, line] of cases) assert.equal(m.modelLine(model, arch), line);
  });

  it("sorts names without case and with numbers in order, and filters by facet, kind and words", () => {
    const list = [{ name: "model 10", created_at: "2026-01-03" }, { name: "Model 9", created_at: "2026-01-01" }, { name: "alpha", created_at: "2026-01-02" }];
    assert.deepEqual(m.sortModels(list, "az").map((x) => x.name), ["alpha", "Model 9", "model 10"]);
    assert.deepEqual(m.sortModels(list, "za").map((x) => x.name), ["model 10", "Model 9", "alpha"]);
    assert.deepEqual(m.sortModels(list, "newest").map((x) => x.name), ["model 10", "alpha", "Model 9"]);
    assert.deepEqual(m.sortModels(list, "oldest").map((x) => x.name), ["Model 9", "alpha", "model 10"]);
    const archs = { p: { name: "pixel_classifier" }, n: { name: "nearest", title: "Nearest neighbours", task: "classification" } };
    const models = [{ name: "Forest", architecture: "p" }, { name: "Parcels", architecture: "n", state: "inactive", description: "Plots" }];
    const of = (x) => archs[x.architecture];
    const names = (opts) => m.filterModels(models, opts, of).map((x) => x.name);
    assert.deepEqual(names({ facet: "active" }), ["Forest"]);
    assert.deepEqual(names({ facet: "inactive" }), ["Parcels"]);
    assert.deepEqual(names({ facet: "pictures" }), ["Forest"]);
    assert.deepEqual(names({ kind: "tables" }), ["Parcels"]);
    assert.deepEqual(names({ q: "PLOTS" }), ["Parcels"]);
    assert.deepEqual(names({ q: "segmentation" }), ["Forest"]);
  });

  it("says pixel sizes, how well a model works and its verdict", () => {
    assert.equal(m.gsdText(0.5, 10), "0.5 to 10 m");
    assert.equal(m.gsdText(2, undefined), "2 m or more");
    assert.equal(m.gsdText(null, 30), "up to 30 m");
    assert.equal(m.gsdText(), "Not set");
    assert.deepEqual(m.howWell({ accuracy: 0.9132 }), { text: "Accuracy 91.3%", verdict: "Good" });
    assert.equal(m.howWell({ accuracy: 0.8 }).verdict, "Usable");
    assert.equal(m.howWell({ accuracy: 0.6 }).verdict, "Weak");
    assert.equal(m.howWell({ accuracy: 0.75 }).verdict, "Usable");
    assert.deepEqual(m.howWell({ r2: 0.87654 }), { text: "R² 0.877", verdict: "" });
    assert.deepEqual(m.howWell({ inertia: 12.34 }), { text: "Spread 12.3", verdict: "" });
    assert.equal(m.howWell({}), null);
  });

  it("collects labels and paints only real colours", () => {
    assert.deepEqual(m.modelLabels({ classes: ["water", "city"], label_map: { forest: "c1", " ": "c2" } }, { classes: ["city", "sand"] }), ["water", "city", "sand", "forest"]);
    for (const c of ["#abc", "#aabbcc", "#aabbccdd"]) assert.equal(m.paintable(c), true, c);
    for (const c of ["red", "#abcd", "url(x)", "#aabbcc;x", null]) assert.equal(m.paintable(c), false, String(c));
  });

  it("lays setting edits over the stored ones and replaces only the mapping", () => {
    assert.deepEqual(m.settingsChange({ family: "yolov8", score_threshold: 0.25, iou_threshold: 0.45, model_type: "optical" }, { family: "yolo11", score_threshold: null }),
      { family: "yolo11", iou_threshold: 0.45, model_type: "optical" });
    const stored = { family: "x", classes: ["a", "b"], label_map: { a: "c1" } };
    assert.deepEqual(m.mappingChange(stored, [{ label: "a", category: "c2" }, { label: "b", category: "" }]), { family: "x", classes: ["a", "b"], label_map: { a: "c2" } });
    assert.equal(m.mappingChange(stored, [{ label: "a", category: "c1" }, { label: "b", category: "" }]), null);
    assert.deepEqual(m.mappingChange(stored, [{ label: "a", category: "" }]), { family: "x", classes: ["a", "b"] });
  });

  it("reads try-it boxes as numbers, nulls or texts", () => {
    const cases = [["3.5", 3.5], ["", null], ["  ", null], ["abc", "abc"], ["1e3", 1000], ["Infinity", "Infinity"], ["0x10", "0x10"], [" -2 ", -2]];
    for (const [raw, value] of cases) assert.equal(m.tryValue(raw), value, JSON.stringify(raw));
  });

  it("draws a parameter with its bounds in the help", () => {
    const [f, ...rest] = paramFields([{ name: "k", kind: "int", min: 1, max: 50, default: 3, help: "Neighbours that vote" }]);
    assert.equal(rest.length, 0);
    assert.equal(f.name, "k");
    assert.equal(f.kind, "int");
    assert.equal(f.help, "Neighbours that vote (1 to 50)");
    assert.equal(f.default, 3);
  });

  it("reads confusion tables and label scores", () => {
    const c = m.confusionRows({ matrix: [[3, 1], [0, 4]], labels: ["a", "b"] });
    assert.deepEqual(c, { names: ["a", "b"], rows: [[3, 1], [0, 4]] });
    assert.deepEqual(m.labelScores({ per_label: { a: 0.5, b: { f1: 0.25 }, c: "x" } }), [{ label: "a", value: 0.5 }, { label: "b", value: 0.25 }]);
    assert.deepEqual(m.groupSizes([4, 6]), [{ label: "Group 1", value: 4 }, { label: "Group 2", value: 6 }]);
  });
});

describe("auto model logic", () => {
  it("says each try's kind, settings and bar name", () => {
    const cases = [
      [{ architecture: "pixel_classifier", params: { algorithm: "random_forest", trees: 50, max_depth: 12 } }, 1, "Random forest", "50 trees, up to 12 levels deep", "1. Forest 50x12"],
      [{ architecture: "pixel_classifier", params: { algorithm: "logistic" } }, 2, "Logistic classifier", "one straight dividing rule per class", "2. Logistic"],
      [{ architecture: "nearest", params: { k: 5 } }, 3, "Nearest neighbours", "5 neighbours vote", "3. Nearest neighbours"],
      [{ architecture: "logistic", params: { learning_rate: 0.1, epochs: 300 } }, 1, "Logistic classifier", "learning rate 0.1, 300 passes", "1. Logistic classifier"],
      [{ architecture: "linear", params: { l2: 0 } }, 1, "Linear regression", "plain fit", "1. Linear regression"],
      [{ architecture: "linear", params: {} }, 1, "Linear regression", "plain fit", "1. Linear regression"],
      [{ architecture: "linear", params: { l2: 0.01 } }, 1, "Linear regression", "weights kept small (0.01)", "1. Linear regression"],
    ];
    for (const [trial, rank, kind, settings, bar] of cases) {
      assert.equal(a.trialKind(trial), kind);
      assert.equal(a.trialSettings(trial), settings);
      assert.equal(a.barName(trial, rank), bar);
    }
  });

  it("counts the filters and writes scores", () => {
    const runs = ["queued", "running", "done", "failed", "cancelled", "draft"].map((status) => ({ status }));
    assert.deepEqual(a.filterCounts(runs), { all: 6, running: 2, finished: 1, stopped: 2 });
    assert.deepEqual(a.runFigures([...runs, { status: "done", model: "m1" }]), { experiments: 7, running: 2, finished: 2, saved: 1 });
    assert.equal(a.scoreText("regression", 0.87654), "R² 0.877");
    assert.equal(a.scoreText("classification", 0.95), "95.0%");
    assert.equal(a.scoreText("classification", null), "-");
  });

  it("offers ready tables and vector sources of two shapes or more", () => {
    const list = [
      { id: "t", kind: "table", status: "ready", feature_count: 60 },
      { id: "v1", kind: "vector", status: "ready", feature_count: 1 },
      { id: "v2", kind: "vector", status: "ready", feature_count: 2 },
      { id: "l", kind: "table", status: "loading", feature_count: 60 },
      { id: "r", kind: "raster", status: "ready" },
      { id: "e", status: "empty", feature_count: 60 },
      { id: "n", kind: "table", status: "empty", feature_count: 0 },
    ];
    assert.deepEqual(a.datasetsOf(list).map((s) => [s.id, s.kindLabel]), [["t", "Table"], ["v2", "Labelled shapes"], ["e", "Labelled shapes"]]);
  });

  it("orders saved models oldest first by finish, else creation", () => {
    const runs = [
      { id: "c", model: "m3", created_at: "2026-01-01", finished_at: "2026-01-09" },
      { id: "a", model: "m1", created_at: "2026-01-02" },
      { id: "x", created_at: "2026-01-01" },
      { id: "b", model: "m2", created_at: "2026-01-01", finished_at: "2026-01-05" },
    ];
    assert.deepEqual(a.savedVersions(runs).map((r) => r.id), ["a", "b", "c"]);
  });

  it("keeps one read out at a time and asks for one more when kicked meanwhile", async () => {
    let out = 0;
    let most = 0;
    let reads = 0;
    let release;
    const read = () => new Promise((resolve) => {
      reads += 1;
      out += 1;
      most = Math.max(most, out);
      release = () => {
        out -= 1;
        resolve();
      };
    });
    const r = a.refresher(read);
    const first = r.kick();
    for (let i = 0; i < 5; i++) r.kick();
    assert.equal(reads, 1);
    release();
    await new Promise((res) => setImmediate(res));
    assert.equal(reads, 2);
    release();
    await first;
    assert.equal(most, 1);
    assert.equal(reads, 2);
    r.stop();
    await r.kick();
    assert.equal(reads, 2);
  });
});
