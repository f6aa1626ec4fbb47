// The labeling, task and teaching rules, as the browser loads them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import * as t from "../../web/js/pages-data/teach-logic.js";

const named = (...names) => names.map((name) => ({ name }));

describe("teaching rules", () => {
  it("imports only the data pages' pure lib", () => {
    const src = readFileSync(new URL("../../web/js/pages-data/teach-logic.js", import.meta.url), "utf8");
    const imports = [...src.matchAll(/^import .* from "([^"]+)"/gm)].map((m) => m[1]);
    assert.deepEqual(imports, ["./lib.js"]);
    assert.ok(!/Date\.now|new Date\(\)/.test(src), "reads the clock only through an argument");
  });

  it("checks the classes of each editor", () => {
    const cases = [
      ["objects", [], "Name the thing to find."],
      ["objects", named(" WORK AREA "), "\"WORK AREA\" is kept for the areas you check. Choose another name."],
      ["objects", named("a", "b", "c", "d", "e", "f", "g", "h", "i"), "Use at most 8 classes."],
      ["objects", named("x".repeat(61)), "A class name can have at most 60 characters."],
      ["objects", named("x".repeat(60)), ""],
      ["objects", named("Palm", "palm"), "Two classes have the same name."],
      ["objects", named("palm", " "), "Give every class a name."],
      ["objects", named("palm"), ""],
      ["areas", named("water"), "Add at least two classes, so the model can tell them apart."],
      ["areas", named("water", "other"), ""],
      ["areas", named("water", "Water"), "Two classes have the same name."],
      ["draw", named(""), "Give every class a name."],
      ["draw", named("Road"), ""],
      ["draw", named("Road", ""), "Give every class a name."],
      ["draw", named("work area"), ""],
    ];
    for (const [kind, classes, want] of cases) assert.equal(t.classProblem(classes, kind), want, kind + " " + JSON.stringify(classes));
  });

  it("shows the first problem: name, classes, picture", () => {
    const cases = [
      [{ name: "", kind: "objects", classes: [], picture: "" }, "Give the model a name."],
      [{ name: "x", kind: "objects", classes: [], picture: "" }, "Name the thing to find."],
      [{ name: "x", kind: "objects", classes: named("palm"), picture: "" }, "Choose the picture to teach it on."],
      [{ name: "x", kind: "areas", classes: named("palm"), picture: "f" }, "Add at least two classes, so the model can tell them apart."],
      [{ name: "x", kind: "objects", classes: named("palm"), picture: "f" }, ""],
    ];
    for (const [args, want] of cases) assert.equal(t.teachProblem(args), want, JSON.stringify(args));
    assert.equal(t.projectProblem({ name: " ", classes: named("a") }), "Give the project a name.");
    assert.equal(t.defaultName(named(" palm "))," palm finder".trim());
    assert.equal(t.defaultName(named("")), "");
  });

  it("colours classes in order and paints only six-digit colours", () => {
    assert.deepEqual([1, 8, 9].map((n) => t.classColor(n - 1)), ["#1b6fb8", "#5b6b7c", "#1b6fb8"]);
    for (const [c, want] of [["#ABCDEF", "#ABCDEF"], ["#abc", "#2563eb"], ["red", "#2563eb"], [null, "#2563eb"], ["#1234567", "#2563eb"]]) assert.equal(t.paintColor(c), want);
  });

  it("builds the bodies of a new project and a teaching project", () => {
    assert.deepEqual(t.newProjectBody({ name: " Roads ", description: " ", instructions: "", classes: [{ name: "Road", color: "#1b6fb8", shape: "line" }, { name: " Building ", color: "#b8740a", shape: "box" }] }),
      { name: "Roads", kind: "draw", status: "active", classes: [{ name: "Road", color: "#1b6fb8", shape: "line" }, { name: "Building", color: "#b8740a", shape: "box" }] });
    const body = t.teachProjectBody({ name: "palm finder", kind: "objects", classes: [{ name: "palm", color: "#1b6fb8" }], picture: "F" });
    assert.equal(JSON.stringify(body), JSON.stringify({ name: "palm finder", kind: "draw", status: "active", review_required: false, picture: "F",
      description: "Teaching \"palm finder\" to find palm.", instructions: "Draw a few work areas, then box every object inside each one.",
      classes: [{ name: "palm", color: "#1b6fb8", shape: "box" }, { name: "work area", color: "#fcc419", shape: "polygon", role: "area" }] }));
    const areas = t.teachProjectBody({ name: "water finder", kind: "areas", classes: [{ name: "water", color: "#1b6fb8" }, { name: "other", color: "#b8740a" }], picture: "F" });
    assert.equal(areas.instructions, undefined);
    assert.deepEqual(areas.classes.map((c) => [c.shape, c.role]), [["polygon", undefined], ["polygon", undefined]]);
    assert.deepEqual(t.startClasses("areas").map((c) => c.name), ["", "other"]);
    assert.deepEqual(t.startClasses("objects").map((c) => c.name), [""]);
  });

  it("checks the size of a place and the days searched", () => {
    assert.deepEqual(t.placeCheck(400.5), { ok: false, text: "That place is 401 km². Draw a smaller one (up to 400 km²)." });
    assert.deepEqual(t.placeCheck(400), { ok: true, text: "About 400 km². Now find pictures of it." });
    assert.deepEqual(t.searchWindow(Date.parse("2025-06-01T15:30:00Z")), { from: "2025-04-02T00:00:00Z", to: "2025-06-01T23:59:59Z" });
    assert.equal(t.orderName(Date.parse("2025-06-01T23:59:00Z")), "Teaching picture 2025-06-01");
  });

  it("picks the clearest scenes, then the newest, five at most", () => {
    const s = (id, cloud, at) => ({ id, cloud_cover: cloud, acquired_at: at });
    const scenes = [s("a", 30, "2025-05-01T00:00:00Z"), s("b", undefined, "2025-05-30T00:00:00Z"), s("c", 5, "2025-05-01T00:00:00Z"),
      s("d", 5, "2025-05-20T00:00:00Z"), s("e", 0, "2025-04-01T00:00:00Z"), s("f", 99, "2025-04-01T00:00:00Z"), s("g", 60, "2025-04-01T00:00:00Z")];
    assert.deepEqual(t.pickScenes(scenes).map((x) => x.id), ["e", "d", "c", "a", "g"]);
    assert.deepEqual(t.pickScenes([s("x", undefined, "2025-01-01T00:00:00Z"), s("y", 100, "2025-02-01T00:00:00Z")]).map((x) => x.id), ["y", "x"]);
    assert.deepEqual(t.pickScenes(null), []);
  });

  it("counts pixels and says per class whether there is enough", () => {
    assert.equal(t.pixelCount([100 * 100], 10), 100);
    assert.equal(t.pixelCount([1], 10), 1);
    assert.equal(t.pixelCount([100 * 100], undefined), 100);
    assert.equal(t.pixelCount([100 * 100, 1], 0), 101);
    const cases = [
      [0, 0, "Draw at least one shape.", false],
      [1, 9, "Too small: it covers about 9 pixels. Draw bigger shapes (10 needed).", false],
      [1, 1, "Too small: it covers about 1 pixel. Draw bigger shapes (10 needed).", false],
      [2, 40, "Works, but draw 1 more in other places for a trustworthy score.", true],
      [3, 40, "Enough.", true],
    ];
    for (const [shapes, pixels, want, usable] of cases) {
      const r = t.areaReadiness(shapes, pixels);
      assert.equal(r.text, want);
      assert.equal(r.usable, usable);
    }
    for (const [boxes, want] of [[9, "Box at least 1 more, inside the work areas."], [10, "Works. About 50 boxes gives a better detector."], [50, "Enough."]]) assert.equal(t.boxReadiness(boxes).text, want);
  });

  it("reads readiness from labels, leaving rejected and undrawn ones out", () => {
    const classes = [{ name: "palm", color: "#1b6fb8" }, { name: "work area", color: "#fcc419", role: "area" }];
    const box = { type: "Polygon", coordinates: [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]] };
    const labels = [...Array(10)].map(() => ({ class: "palm", geometry: box })).concat([{ class: "palm", geometry: box, status: "rejected" }, { class: "palm", item: "x" }]);
    let r = t.readiness(classes, t.classCounts(classes, labels, () => 100), 10);
    assert.equal(r.detector, true);
    assert.equal(r.ready, false);
    assert.deepEqual(r.rows.map((x) => [x.shapes, x.text]), [[10, "Works. About 50 boxes gives a better detector."], [0, "Draw at least one work area where you will box every object."]]);
    r = t.readiness(classes, t.classCounts(classes, labels.concat([{ class: "work area", geometry: box }]), () => 100), 10);
    assert.equal(r.ready, true);
    const areas = [{ name: "water" }, { name: "other" }];
    r = t.readiness(areas, t.classCounts(areas, [{ class: "water", geometry: box }], () => 50000), 10);
    assert.deepEqual(r.rows.map((x) => [x.pixels, x.usable]), [[500, true], [0, false]]);
    assert.equal(r.ready, false);
  });

  it("gives the tip by pixel size", () => {
    assert.equal(t.tip(10), "One pixel of this picture is 10 m wide. Draw whole areas (a field, a grove), not single small things like one tree or one car.");
    assert.equal(t.tip(0.5), "One pixel of this picture is 0.5 m wide, fine enough to draw small things.");
    assert.equal(t.tip(12.4), t.tip(12).replace("12", "12"));
    assert.equal(t.sizeText(5.25), "5.3");
    assert.equal(t.sizeText(null), "10");
  });

  it("words the verdicts", () => {
    const heads = [[0.93, "It got 93% right on new shapes."], [0.8, "It got 80% right on new shapes. Usable, and better with more labels."], [0.6, "It got only 60% right on new shapes. Label more, in more places."]];
    for (const [accuracy, want] of heads) assert.equal(t.areasVerdict({ accuracy }).headline, want);
    assert.equal(t.areasVerdict({}).headline, "No score was saved.");
    const v = t.areasVerdict({ accuracy: 0.7, split_note: "", per_class: { water: { recall: 0.5, precision: 0.9, support: 4 }, land: { recall: 0.2, precision: 1, support: 0 }, other: { recall: 0.9, precision: 0.7, support: 6 } } });
    assert.equal(v.miss, "It misses 50% of \"water\". Draw more \"water\" shapes, especially in places where it fails.");
    assert.equal(v.note, "This score is from shapes the model never saw while learning.");
    assert.equal(t.areasVerdict({ accuracy: 0.9, per_class: { a: { recall: 0.8, support: 1 } } }).miss, "");
    const d = t.detectorVerdict({ recall: 0.84, precision: 0.9, test_note: "tested on whole work areas it never learned from" });
    assert.deepEqual(d.lines, ["It found 8.4 of every 10 objects in work areas it never learned from.", "9 of every 10 boxes it drew were real.", "Tested on whole work areas it never learned from."]);
    assert.equal(d.word, "It finds them well.");
    assert.equal(t.detectorVerdict({ recall: 0.6, precision: 0.9 }).word, "Usable, and better with more boxes.");
    assert.equal(t.detectorVerdict({ recall: 0.4, precision: 0.9 }).word, "Not good enough yet.");
    assert.equal(t.detectorVerdict({ recall: 0.4 }), null);
  });

  it("picks the task tab and the work card", () => {
    for (const [query, review, want] of [[{}, false, "mine"], [{ kind: "quick" }, false, "open"], [{ tab: "review" }, true, "review"], [{ tab: "review" }, false, "mine"], [{ tab: "mine", kind: "quick" }, false, "mine"]]) assert.equal(t.taskTab(query, review), want);
    assert.deepEqual(t.taskListQuery("mine", "quick", "U1"), { sort: "-created_at", limit: 60, kind: "quick", assignee: "U1" });
    assert.deepEqual(t.taskListQuery("review", "", "U1"), { sort: "-created_at", limit: 60, status: "submitted" });
    const cases = [
      [{ status: "open", kind: "quick" }, "U1", true, "claim"],
      [{ status: "submitted", assignee: "U2", kind: "quick" }, "U1", true, "reviewer"],
      [{ status: "in_progress", assignee: "U1", kind: "review" }, "U1", true, "review"],
      [{ status: "submitted", assignee: "U1", kind: "quick" }, "U1", true, "result"],
      [{ status: "submitted", assignee: "U2", kind: "quick" }, "U1", false, "result"],
      [{ status: "in_progress", assignee: "U2", kind: "quick" }, "U1", true, "result"],
      [{ status: "in_progress", assignee: "U1", kind: "change_detection" }, "U1", false, "change_detection"],
    ];
    for (const [task, me, review, want] of cases) assert.equal(t.workCase(task, me, review), want, JSON.stringify(task));
  });

  it("removes the smallest shape under a click", () => {
    const sq = (id, s) => ({ id, geometry: { type: "Polygon", coordinates: [[[0, 0], [s, 0], [s, s], [0, s], [0, 0]]] } });
    assert.equal(t.removalPick([sq("area", 10), sq("box", 1), sq("mid", 3)]).id, "box");
    assert.equal(t.removalPick([]), null);
  });

  it("reads progress, delivered sources and pictures", () => {
    assert.equal(t.progressText({ items_labelled: 1, items_total: 3 }), "1 of 3 items labelled");
    assert.equal(t.progressText({}), "0 of 0 items labelled");
    assert.equal(t.deliveredSource({ delivered_source: "S" }), "S");
    assert.equal(t.deliveredSource({ facts: { delivered_source: "T" } }), "T");
    assert.deepEqual(t.myPictures([{ file: "a" }, { file: "b", classes: ["x"] }, { file: "c", tiled: false }, { file: 3 }, { file: "d", tiled: true }]).map((x) => x.file), ["a", "d"]);
    assert.equal(t.pictureLine({ resolution: "10 m", date: "2025-05-01T10:00:00Z", source_name: "S2" }), "10 m · 2025-05-01 · S2");
    assert.equal(t.uploadProblem("not a GeoTIFF"), "That file is not a GeoTIFF with a place on the map. Only georeferenced pictures work for now.");
    assert.equal(t.uploadProblem("disk full"), "disk full");
    assert.equal(t.uploadProblem("this file is not a text grid"), t.uploadProblem("not a GeoTIFF"));
    assert.deepEqual(t.fitBox({ type: "Point", coordinates: [1, 2] }), [0.99, 1.99, 1.01, 2.01]);
  });
});

describe("labeling and teaching registration", () => {
  const routesWith = async (resources, commands) => {
    const { register } = await import("../../web/js/pages-data/index.js");
    const out = [];
    register({ hasResource: (r) => resources.includes(r), hasCommand: (c) => commands.includes(c), route: (p, spec) => out.push([p, spec]) });
    return out;
  };
  const ALL = ["annotation_projects", "annotations", "manual_tasks", "models", "architectures"];
  it("registers each screen only when its server side is there, teaching last", async () => {
    const cases = [
      [ALL, ["annotation.browse"], ["/annotation", "/annotation/new", "/annotation/:id", "/manual-tasks", "/manual-tasks/:id", "/teach", "/teach/:id"]],
      [ALL, [], ["/manual-tasks", "/manual-tasks/:id", "/teach", "/teach/:id"]],
      [["annotation_projects", "annotations"], ["annotation.browse"], ["/annotation", "/annotation/new", "/annotation/:id"]],
      [["manual_tasks"], [], ["/manual-tasks", "/manual-tasks/:id"]],
      [[], ["annotation.browse"], []],
    ];
    const ours = /^\/(annotation|manual-tasks|teach)/;
    for (const [resources, commands, want] of cases) {
      const got = (await routesWith(resources, commands)).map(([p]) => p).filter((p) => ours.test(p));
      assert.deepEqual(got, want, resources.join(",") + " " + commands.join(","));
    }
    const all = await routesWith(ALL, ["annotation.browse"]);
    assert.equal(all[all.length - 1][0], "/teach/:id");
    const menus = Object.fromEntries(all.filter(([, s]) => s.menu).map(([p, s]) => [p, [s.menu.label, s.menu.group, s.menu.icon, s.menu.order, s.perm]]));
    assert.deepEqual(menus["/annotation"], ["Labeling projects", "labeling", "tag", 10, "annotation_projects:read"]);
    assert.deepEqual(menus["/manual-tasks"], ["My tasks", "labeling", "check", 20, "manual_tasks:read"]);
    assert.deepEqual(menus["/teach"], ["Teach a model", "ai", "bolt", 5, "annotation_projects:write"]);
    const perms = Object.fromEntries(all.map(([p, s]) => [p, s.perm]));
    assert.equal(perms["/annotation/new"], "annotation_projects:write");
    assert.equal(perms["/teach/:id"], "annotation_projects:read");
  });
});
