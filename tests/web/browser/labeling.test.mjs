// The labeling screens against the real server: projects, the workspace, review, export, tagging and tasks.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { useServer, openPage, clean, api, apiLogin, withToken, lacks } from "./kit.mjs";

const env = useServer();
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const fx = {};
const NEEDS = { resource: ["annotation_projects", "annotations"], command: ["annotation.browse", "annotation.progress"] };
const TASKS = { resource: ["manual_tasks", "annotation_projects"], command: ["annotation.next_task"] };
const SQUARE = { type: "Polygon", coordinates: [[[10, 48], [10.1, 48], [10.1, 48.1], [10, 48.1], [10, 48]]] };

async function ok(method, path, body, token = env.admin) {
  const r = await api(env.server, token, method, path, body);
  assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + r.status + " " + JSON.stringify(r.data));
  return r.data;
}
const posts = (page, re) => page.requests.filter((r) => r.method() === "POST" && re.test(r.url())).map((r) => JSON.parse(r.postData() || "{}"));
const toastSays = (page, text) => page.locator(".toast-text", { hasText: text }).first().waitFor({ timeout: 20000 });

async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | "));
  });
}
// Light and dark both pass axe without serious findings.
async function bothThemes(page) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    assert.deepEqual(await axeViolations(page), [], theme);
  }
}

// Two editors, made once on first use.
let people = null;
const setup = () => (people ??= (async () => {
  const editor = async (n) => {
    const email = `editor${n}@example.com`;
    const u = await ok("POST", "users", { email, name: "Editor " + n, password: "correct horse battery staple", roles: ["editor"] });
    return { id: u.id, token: await apiLogin(env.server, email, "correct horse battery staple") };
  };
  fx.e1 = await editor(1);
  fx.e2 = await editor(2);
})());

describe("labeling pages", () => {
  it("serves the files and places the menu entries", async (t) => {
    for (const [path, type] of [["/js/pages-data/teach.css", "text/css; charset=utf-8"], ["/js/pages-data/teach-logic.js", "text/javascript; charset=utf-8"]]) {
      const r = await fetch(env.server.base + path);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get("content-type"), type, path);
    }
    if (await lacks(t, env, { ...NEEDS, resource: [...NEEDS.resource, "manual_tasks", "models"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models");
    const section = (s) => page.$$eval(`.sidebar .nav-section[data-section=${s}] .nav-link .nav-label`, (els) => els.map((e) => e.textContent));
    assert.deepEqual((await section("label")).slice(0, 2), ["Labeling projects", "My tasks"]);
    assert.equal((await section("models"))[0], "Teach a model");
    await page.getByRole("link", { name: "Teach a model" }).or(page.getByRole("button", { name: "Teach a model" })).first().waitFor();
    await clean(page);
    await context.close();
  });

  it("lists projects by state, stars, completes and deletes them", async (t) => {
    if (await lacks(t, env, NEEDS)) return;
    await setup();
    const classes = [{ name: "Road", shape: "line" }, { name: "House", shape: "box" }];
    const roads = await ok("POST", "annotation_projects", { name: "Roads", kind: "draw", status: "active", classes, members: [fx.e1.id] });
    const done = await ok("POST", "annotation_projects", { name: "Finished one", kind: "draw", status: "active", classes });
    await ok("POST", `annotation_projects/${done.id}/actions/complete`, {});
    const old = await ok("POST", "annotation_projects", { name: "Old one", kind: "draw", status: "active", classes });
    await ok("POST", `annotation_projects/${old.id}/actions/archive`, {});
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/annotation");
    const card = page.locator(".bcard", { hasText: "Roads" });
    await card.waitFor();
    assert.equal(await page.locator(".bcard:not(.bcard-create)").count(), 1);
    await page.getByText("Create a labeling project").waitFor();
    assert.match(await card.innerText(), /2 classes/);
    assert.match(await card.innerText(), /1 member\b/);
    await bothThemes(page);
    await page.getByRole("button", { name: "Completed" }).click();
    await page.locator(".bcard", { hasText: "Finished one" }).getByText("Completed").waitFor();
    await page.getByRole("button", { name: "Active" }).click();
    await card.locator(".star").click();
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /annotation_projects\/[^/]+\/actions\/star$/.test(e.name)));
    await page.getByRole("button", { name: "Favorites" }).click();
    await page.locator(".bcard", { hasText: "Roads" }).waitFor();
    await page.getByRole("button", { name: "Favorites" }).click();
    await card.getByRole("button", { name: "Project actions" }).click();
    await page.getByRole("menuitem", { name: "Mark as completed" }).click();
    await toastSays(page, "Project marked as completed");
    await ok("POST", `annotation_projects/${roads.id}/actions/reopen`, {});
    await page.reload();
    await card.waitFor();
    await card.getByRole("button", { name: "Project actions" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("dialog").getByText("\"Roads\"? Its labels and tasks are deleted too. The data being labelled is kept.").waitFor();
    assert.equal(await page.getByRole("dialog").locator(".dialog-title").innerText(), "Delete");
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await toastSays(page, "Project deleted");
    await clean(page);
    await context.close();
  });

  it("creates a project with its classes and draws, reviews and exports labels", async (t) => {
    if (await lacks(t, env, { ...NEEDS, command: [...NEEDS.command, "annotation.export"] })) return;
    await setup();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/annotation/new");
    const create = page.getByRole("button", { name: "Create project" });
    await create.waitFor();
    assert.equal(await create.isDisabled(), true);
    await page.getByText("Give the project a name.").waitFor();
    await page.locator(".labeling-new input[type=text]").first().fill("Roads");
    await page.getByLabel("Name of class 1").fill("Road");
    await page.getByLabel("Shape of class 1").selectOption("line");
    await page.getByLabel("Name of class 2").fill(" Building ");
    await page.getByLabel("Shape of class 2").selectOption("box");
    await bothThemes(page);
    await create.click();
    await page.waitForFunction(() => /^#\/annotation\/[^/]+$/.test(location.hash) && !location.hash.endsWith("/new"));
    const sent = posts(page, /\/api\/v1\/annotation_projects$/);
    assert.deepEqual(sent, [{ name: "Roads", kind: "draw", status: "active", classes: [{ name: "Road", color: "#1b6fb8", shape: "line" }, { name: "Building", color: "#b8740a", shape: "box" }] }]);
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).split("/")[2]);
    await page.getByText("0 of 0 items labelled").waitFor();
    await page.getByText("Labels are approved straight away.").waitFor();

    // Drawing a box with the class chosen.
    await page.getByRole("button", { name: "Building" }).click();
    await page.getByText("Draw a box on the map.").waitFor();
    const canvas = page.locator(".labeling-map canvas.qm-canvas");
    await canvas.waitFor();
    await page.waitForTimeout(300);
    const b = await canvas.boundingBox();
    await page.mouse.click(b.x + b.width / 2 - 40, b.y + b.height / 2 - 40);
    await page.mouse.click(b.x + b.width / 2 + 40, b.y + b.height / 2 + 40);
    await toastSays(page, "Label saved");
    const made = posts(page, /\/api\/v1\/annotations$/);
    assert.equal(made.length, 1);
    assert.equal(made[0].project, id);
    assert.equal(made[0].class, "Building");
    assert.equal(made[0].geometry.type, "Polygon");
    await page.locator(".labeling-labels tbody tr").first().getByText("approved").waitFor();
    assert.equal(await page.evaluate(() => !!document.querySelector(".labeling-map canvas.qm-drawing")), true, "the tool stays armed");
    // "Show" brings the label into view: the map zooms in on it.
    const zoom = () => page.evaluate(() => Number(/zoom ([\d.]+)/.exec(document.querySelector(".labeling-map .qm-coords").textContent)[1]));
    const wide = await zoom();
    await page.locator(".labeling-labels tbody tr").first().getByRole("button", { name: "Show" }).click();
    await page.waitForFunction((z) => Number(/zoom ([\d.]+)/.exec(document.querySelector(".labeling-map .qm-coords").textContent)[1]) > z + 1, wide);

    // A paused project draws nothing.
    await ok("PATCH", `annotation_projects/${id}`, { status: "paused" });
    await page.reload();
    await page.getByText("This project is paused. Labels can only be added while it is active.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Building" }).isDisabled(), true);

    // Review of E1's labels.
    await ok("PATCH", `annotation_projects/${id}`, { status: "active", review_required: true, members: [fx.e1.id] });
    const l1 = await ok("POST", "annotations", { project: id, class: "Road", geometry: { type: "LineString", coordinates: [[10, 48], [10.1, 48.1]] } }, fx.e1.token);
    const l2 = await ok("POST", "annotations", { project: id, class: "Building", geometry: SQUARE }, fx.e1.token);
    await page.reload();
    await page.getByText("New labels wait for a reviewer.").waitFor();
    const rowOf = (lid) => page.locator(".labeling-labels tbody tr").nth(lid === l2.id ? 0 : 1);
    await rowOf(l1.id).getByRole("button", { name: "Reject" }).click();
    const dlg = page.getByRole("dialog");
    await dlg.getByText("Reject this label").waitFor();
    await dlg.getByLabel("Why is it rejected? (optional)").waitFor();
    await dlg.getByRole("button", { name: "Close" }).click();
    assert.equal(page.requests.filter((r) => /actions\/reject$/.test(r.url())).length, 0);
    await rowOf(l1.id).getByRole("button", { name: "Reject" }).click();
    await dlg.getByLabel("Why is it rejected? (optional)").fill("too short");
    await dlg.getByRole("button", { name: "Reject" }).click();
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /actions\/reject$/.test(e.name)));
    assert.deepEqual(posts(page, new RegExp(`annotations/${l1.id}/actions/reject$`)), [{ note: "too short" }]);
    await page.locator(".labeling-labels tbody tr").nth(0).getByRole("button", { name: "Approve" }).click();
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /actions\/approve$/.test(e.name)));
    assert.equal(posts(page, new RegExp(`annotations/${l2.id}/actions/approve$`)).length, 1);
    await page.getByLabel("Show").selectOption("rejected");
    await page.waitForFunction(() => document.querySelectorAll(".labeling-labels tbody tr").length === 1);

    // Export with the filter on, then as CSV.
    const saving = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export labels" }).click();
    await page.getByRole("menuitem", { name: "GeoJSON" }).click();
    const file = await saving;
    assert.equal(file.suggestedFilename(), "Roads.geojson");
    const content = JSON.parse(readFileSync(await file.path(), "utf8"));
    assert.equal(content.type, "FeatureCollection");
    await toastSays(page, "1 labels exported");
    assert.deepEqual(posts(page, /commands\/annotation\.export$/)[0], { project: id, format: "geojson", status: "rejected" });
    const csv = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export labels" }).click();
    await page.getByRole("menuitem", { name: "CSV" }).click();
    assert.equal((await csv).suggestedFilename(), "Roads.csv");
    await clean(page);
    await context.close();
  });

  it("tags the items of a source and fills the bar", async (t) => {
    if (await lacks(t, env, { ...NEEDS, command: [...NEEDS.command, "sources.features", "sources.add_features"] })) return;
    const src = await ok("POST", "sources", { name: "Shops", kind: "vector" });
    const pt = (x, label) => ({ type: "Feature", properties: { label }, geometry: { type: "Point", coordinates: [x, 48] } });
    await ok("POST", "commands/sources.add_features", { source: src.id, features: [pt(10, "A"), pt(10.01, "B"), pt(10.02, "C")] });
    const p = await ok("POST", "annotation_projects", { name: "Busy shops", kind: "classify", status: "active", source: src.id, classes: [{ name: "Busy", shape: "tag" }] });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/annotation/" + p.id);
    await page.getByText("Items to classify").waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".labeling-item").length === 3);
    // The map reads the same source by its view (with a bbox) whenever it gets there; the items are one read.
    const itemReads = posts(page, /commands\/sources\.features$/).filter((b) => !("bbox" in b));
    assert.deepEqual(itemReads, [{ source: src.id, limit: 30 }]);
    await page.getByRole("button", { name: "Busy" }).click();
    const first = page.locator(".labeling-item").first();
    const item = await first.getAttribute("data-item");
    await first.getByRole("button", { name: "Tag as Busy" }).click();
    await first.getByText("tagged").waitFor();
    assert.deepEqual(posts(page, /\/api\/v1\/annotations$/), [{ project: p.id, class: "Busy", item }]);
    await page.getByText("1 of 3 items labelled").waitFor();
    await clean(page);
    await context.close();
  });
});

describe("labeling by keyboard", () => {
  it("creates a project and picks a class with the keyboard alone, and keeps a dark picture of the workspace", async (t) => {
    if (await lacks(t, env, NEEDS)) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/annotation/new");
    const nameBox = page.locator(".labeling-new input[type=text]").first();
    await nameBox.waitFor();
    await nameBox.focus();
    await page.keyboard.type("Keyed");
    // Description, instructions and the first colour, then the first name; its shape; removal, the second colour, then its name.
    for (const [presses, text] of [[4, "Field"], [3, "Track"]]) {
      for (let i = 0; i < presses; i++) await page.keyboard.press("Tab");
      await page.keyboard.type(text);
      if (text === "Field") {
        await page.keyboard.press("Tab");
        await page.keyboard.press("ArrowDown");
      }
    }
    const create = page.getByRole("button", { name: "Create project" });
    await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.includes("Create project") && !b.disabled));
    await create.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /^#\/annotation\/[^/]+$/.test(location.hash) && !location.hash.endsWith("/new"));
    const [sent] = posts(page, /\/api\/v1\/annotation_projects$/);
    assert.deepEqual(sent.classes.map((c) => [c.name, c.shape]), [["Field", "box"], ["Track", "polygon"]]);
    const pick = page.getByRole("button", { name: "Field" });
    await pick.focus();
    await page.keyboard.press("Enter");
    assert.equal(await pick.getAttribute("aria-pressed"), "true");
    await page.getByText("Draw a box on the map.").waitFor();
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    const dir = join(process.cwd(), "web-shots");
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: join(dir, "labeling-workspace-dark.png"), fullPage: true });
    await clean(page);
    await context.close();
  });
});

describe("task pages", () => {
  it("takes a quick task, answers it and asks for the next", async (t) => {
    if (await lacks(t, env, TASKS)) return;
    const p = await ok("POST", "annotation_projects", { name: "Checks", kind: "draw", status: "active", classes: [{ name: "Road", shape: "line" }] });
    const task = await ok("POST", "manual_tasks", { title: "Is this a road?", kind: "quick", project: p.id, payload: { label: "A road?", geometry: { type: "Point", coordinates: [10, 48] } } });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/manual-tasks?kind=quick");
    await page.getByRole("heading", { name: "Quick check" }).waitFor();
    assert.equal(await page.getByRole("tab", { name: "Open" }).getAttribute("aria-selected"), "true");
    await page.getByRole("link", { name: "Is this a road?" }).click();
    await page.getByRole("button", { name: "Take this task" }).click();
    await page.getByText("Is this right?").waitFor();
    assert.equal(posts(page, new RegExp(`manual_tasks/${task.id}/actions/claim$`)).length, 1);
    await bothThemes(page);
    await page.getByLabel("Note (optional)").fill(" looks fine ");
    await page.getByRole("button", { name: "Yes" }).click();
    await toastSays(page, "Answer saved");
    await toastSays(page, "That was the last task. Well done!");
    await page.waitForFunction(() => location.hash === "#/manual-tasks");
    assert.deepEqual(posts(page, /actions\/submit$/), [{ result: { answer: "yes", note: "looks fine" } }]);
    assert.deepEqual(posts(page, /commands\/annotation\.next_task$/), [{ project: p.id }]);
    await page.getByRole("button", { name: "Get the next task" }).click();
    await toastSays(page, "No tasks waiting. Check back later.");
    await clean(page);
    await context.close();
  });

  it("shows a reviewer the answer and the author only the result", async (t) => {
    if (await lacks(t, env, TASKS)) return;
    await setup();
    const p = await ok("POST", "annotation_projects", { name: "Reviews", kind: "draw", status: "active", classes: [{ name: "Road", shape: "line" }, { name: "River", shape: "line" }], members: [fx.e1.id] });
    const theirs = await ok("POST", "manual_tasks", { title: "Theirs", kind: "quick", project: p.id });
    await ok("POST", `manual_tasks/${theirs.id}/actions/claim`, {}, fx.e1.token);
    await ok("POST", `manual_tasks/${theirs.id}/actions/submit`, { result: { answer: "no" } }, fx.e1.token);
    const mine = await ok("POST", "manual_tasks", { title: "Mine", kind: "quick", project: p.id });
    await ok("POST", `manual_tasks/${mine.id}/actions/claim`, {});
    await ok("POST", `manual_tasks/${mine.id}/actions/submit`, { result: { answer: "yes" } });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/manual-tasks/" + theirs.id);
    await page.locator(".task-json", { hasText: "\"answer\": \"no\"" }).waitFor();
    await page.getByRole("button", { name: "Approve" }).waitFor();
    await page.getByRole("button", { name: "Send back" }).click();
    await page.getByRole("dialog").getByLabel("What should be fixed?").fill("look again");
    await page.getByRole("dialog").getByRole("button", { name: "Send back" }).click();
    await toastSays(page, "Sent back");
    assert.deepEqual(posts(page, /actions\/reject$/), [{ note: "look again" }]);
    await page.goto("/#/manual-tasks/" + mine.id);
    await page.getByRole("heading", { name: "Result" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Approve" }).count(), 0);

    // A review task: the class goes only with Incorrect.
    const review = async () => {
      const r = await ok("POST", "manual_tasks", { title: "Label right?", kind: "review", project: p.id });
      await ok("POST", `manual_tasks/${r.id}/actions/claim`, {});
      return r;
    };
    for (const [button, want] of [["Incorrect", { verdict: "incorrect", corrected_class: "Road" }], ["Correct", { verdict: "correct" }]]) {
      const r = await review();
      page.requests.length = 0;
      await page.goto("/#/manual-tasks/" + r.id);
      await page.getByLabel("If wrong, the right class is").selectOption("Road");
      await page.getByRole("button", { name: button, exact: true }).click();
      await toastSays(page, "Answer saved");
      assert.deepEqual(posts(page, /actions\/submit$/), [{ result: want }]);
    }
    await clean(page);
    await context.close();
  });

  it("swipes between the before and after maps of a change check", async (t) => {
    if (await lacks(t, env, TASKS)) return;
    const a = await ok("POST", "sources", { name: "Before pic", kind: "vector" });
    const b = await ok("POST", "sources", { name: "After pic", kind: "vector" });
    const task = await ok("POST", "manual_tasks", { title: "Changed?", kind: "change_detection", payload: { before: a.id, after: b.id, aoi: SQUARE } });
    await ok("POST", `manual_tasks/${task.id}/actions/claim`, {});
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/manual-tasks/" + task.id);
    await page.getByText("Before", { exact: true }).waitFor();
    await page.getByText("After", { exact: true }).waitFor();
    const slider = page.getByLabel("Before and after");
    assert.equal(await slider.inputValue(), "50");
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await slider.inputValue(), "51");
    await slider.fill("20");
    assert.equal(await page.locator(".swipe-before").evaluate((el) => el.style.clipPath), "inset(0px 80% 0px 0px)");
    // Panning the upper map moves the lower one.
    const upper = page.locator(".swipe-before canvas.qm-canvas");
    await upper.waitFor();
    await page.waitForTimeout(300);
    const centre = () => page.evaluate(() => [...document.querySelectorAll(".swipe-map")].map((m) => m.querySelector(".qm-coords")?.textContent || ""));
    const box = await page.locator(".swipe-maps").boundingBox();
    await page.mouse.move(box.x + 40, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 160, { steps: 5 });
    await page.mouse.up();
    const views = await page.evaluate(() => document.querySelector(".swipe").maps.map((m) => m.getView().center.map((v) => v.toFixed(6)).join(",")));
    assert.equal(views[0], views[1]);
    void centre;
    await page.getByRole("button", { name: "Yes, it changed" }).click();
    await toastSays(page, "Answer saved");
    assert.deepEqual(posts(page, /actions\/submit$/), [{ result: { changed: true } }]);
    await clean(page);
    await context.close();
  });
});
