// The model, validation and auto model screens against the real server and its workers.
import { describe, it, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, readFileSync, existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { useServer, startServer, openPage, clean, api, apiLogin, withToken, lacks, insertDocs } from "./kit.mjs";
import { PHRASES as AR } from "../../../web/js/core/i18n-ar-models.js";

const env = useServer();
const files = mkdtempSync(join(tmpdir(), "vuo-models-"));
after(() => rmSync(files, { recursive: true, force: true }));
const EVIL = "<img src=x onerror=\"window.__x=1\">";
const fx = {};

async function ok(method, path, body) {
  const r = await api(env.server, env.admin, method, path, body);
  assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + r.status + " " + JSON.stringify(r.data));
  return r.data;
}

// Sixty seeded points: area 10 to 200, rooms 1 to 6, kind "a" below an area of 100, else "b".
async function parcels(call = ok) {
  let seed = 7;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const made = await call("POST", "sources", { name: "Parcels data" });
  const features = [];
  for (let i = 0; i < 60; i++) {
    const area = Math.round((10 + next() * 190) * 10) / 10;
    const rooms = 1 + Math.floor(next() * 6);
    features.push({ type: "Feature", geometry: { type: "Point", coordinates: [10 + (i % 10) * 0.01, 50 + Math.floor(i / 10) * 0.01] }, properties: { area, rooms, kind: area < 100 ? "a" : "b" } });
  }
  await call("POST", "commands/sources.add_features", { source: made.id, features: { type: "FeatureCollection", features } });
  return made.id;
}

async function archId(name) {
  const list = (await ok("GET", "architectures?limit=50")).items;
  return list.find((a) => a.name === name)?.id;
}

const bodies = (page, method, re) => page.requests.filter((r) => r.method() === method && re.test(r.url())).map((r) => JSON.parse(r.postData() || "{}"));
const toastSays = (page, text) => page.locator(".toast-text", { hasText: text }).first().waitFor({ timeout: 20000 });
const card = (page, title) => page.locator(".card", { has: page.locator(".card-title", { hasText: new RegExp("^" + title + "$") }) }).first();
const glance = (page, label) => page.locator(".glance-cell", { has: page.locator(".glance-label", { hasText: label }) }).first();

// A stored file, sent as the page's file control sends it.
async function upload(path, name) {
  const r = await fetch(env.server.base + "/api/v1/files/upload?name=" + encodeURIComponent(name), { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: readFileSync(path) });
  const body = await r.json();
  assert.equal(r.status, 201, JSON.stringify(body));
  return body.id || body.file.id;
}

async function jobEnd(id) {
  for (const until = Date.now() + 60000; Date.now() < until; await new Promise((r) => setTimeout(r, 200))) {
    const job = await ok("GET", "jobs/" + id);
    if (["succeeded", "failed", "cancelled"].includes(job.status)) return job;
  }
  throw new Error("the job " + id + " did not end");
}

// A 256 x 256 three-band picture in 128-pixel tiles, 10 m pixels in UTM zone 32N, with a bright square.
function tiledScene(path) {
  execFileSync("/usr/bin/python3", ["-c", `
import sys
import numpy as np
from osgeo import gdal, osr
ds = gdal.GetDriverByName("GTiff").Create(sys.argv[1], 256, 256, 3, gdal.GDT_Byte, ["TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128"])
ds.SetGeoTransform((500000, 10, 0, 5600000, 0, -10))
srs = osr.SpatialReference(); srs.ImportFromEPSG(32632); ds.SetProjection(srs.ExportToWkt())
v = np.zeros((256, 256), dtype=np.uint8); v[60:140, 60:140] = 255
for b in range(3): ds.GetRasterBand(b + 1).WriteArray(v)
ds = None
`, path]);
}

async function orgId() {
  return (await ok("POST", "commands/auth.whoami", {})).user.org;
}

const FILES = ["models.js", "models-list.js", "model-detail.js", "model-info.js", "model-mapping.js", "model-cards.js", "model-new.js", "picture-models.js",
  "models-logic.js", "models.css", "validation.js", "amd.js", "amd-new.js", "amd-overview.js", "amd-logic.js"];

describe("models screens", () => {
  it("serves the screens' scripts as JavaScript and their style sheet as CSS", async () => {
    for (const name of FILES) {
      const r = await fetch(env.server.base + "/js/pages-data/" + name);
      assert.equal(r.status, 200, name);
      assert.equal(r.headers.get("content-type"), name.endsWith(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8", name);
      assert.ok((await r.text()).length > 0, name);
    }
  });

  it("registers the AI pages in their order and only what the catalogue has", async (t) => {
    if (await lacks(t, env, { resource: ["models", "architectures", "validation_sets"], command: "models.sandbox" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const labels = await page.$$eval(".sidebar .nav-section[data-section=models] .nav-link .nav-label", (els) => els.map((e) => e.textContent));
    const wanted = ["Models", "Auto models", "Validation", "Try a model"].filter((l) => labels.includes(l) || l !== "Auto models");
    assert.deepEqual(labels.filter((l) => wanted.includes(l)), wanted);
    await clean(page);
    await context.close();

    // A catalogue without auto runs: no entry and no page.
    const second = await openPage(env.browser, env.server);
    await second.page.route("**/api/v1/meta", async (route) => {
      const r = await route.fetch();
      const meta = await r.json();
      meta.resources = (meta.resources || []).filter((x) => x.name !== "amd_runs");
      await route.fulfill({ response: r, json: meta });
    });
    await withToken(second.page, env.admin, "/amd");
    await second.page.getByText("That page does not exist").waitFor();
    assert.equal(await second.page.locator(".sidebar .nav-link", { hasText: "Auto models" }).count(), 0);
    await clean(second.page);
    await second.context.close();
  });

  it("shows the empty models screen, adds a model and opens it", async (t) => {
    if (await lacks(t, env, { resource: ["models", "architectures"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models");
    await page.getByText("No models yet").waitFor();
    await page.getByRole("link", { name: "Add a model" }).first().waitFor();
    await page.getByText("Pick a model", { exact: true }).waitFor();
    await page.getByText("Choose a model in the list to see its information, its mapping and what it can do.").waitFor();

    await page.goto("/#/models/new");
    const titles = page.locator(".kind-card .kind-card-title");
    await titles.first().waitFor();
    assert.equal(await titles.count(), 9);
    assert.equal(await titles.first().textContent(), "Rules");
    assert.equal(await page.locator(".kind-card").first().getAttribute("aria-checked"), "true");
    await page.locator(".kind-card", { hasText: "Nearest neighbours" }).click();
    await page.getByText("What this kind of model needs. You can change them later.").waitFor();
    await page.getByLabel("K", { exact: true }).waitFor();
    const before = page.requests.length;
    await page.getByRole("button", { name: "Create model" }).click();
    await page.getByText("Give the model a name.").waitFor();
    assert.equal(page.requests.slice(before).filter((r) => r.method() === "POST" && /\/api\/v1\/models$/.test(r.url())).length, 0);
    await page.getByRole("textbox", { name: /^Name\b/ }).fill("Parcels");
    await page.getByRole("button", { name: "Create model" }).click();
    await page.waitForFunction(() => /^#\/models\/[^/]+$/.test(location.hash) && location.hash !== "#/models/new");
    const posted = bodies(page, "POST", /\/api\/v1\/models$/);
    assert.equal(posted.length, 1);
    assert.equal(posted[0].name, "Parcels");
    assert.equal(posted[0].architecture, await archId("nearest"));
    fx.model = decodeURIComponent(page.url().split("/").pop());
    await glance(page, "Version").getByText("Not trained").waitFor();
    const row = page.locator(".model-row").first();
    await row.getByText("Nearest neighbours · Classification").waitFor();
    await row.getByText("Active").waitFor();
    await page.getByText("1 of 1 model", { exact: true }).waitFor();

    await page.setViewportSize({ width: 800, height: 860 });
    await page.goto("/#/models");
    await page.locator(".model-row").first().waitFor();
    assert.equal(await page.locator(".model-detail").count(), 0);
    await page.goto("/#/models/" + fx.model);
    await page.locator(".model-detail .page-title", { hasText: "Parcels" }).waitFor();
    assert.equal(await page.locator(".model-list").count(), 0);
    await page.goto("/#/models/nosuch");
    await page.getByText("This model could not be opened").waitFor();
    await page.getByRole("link", { name: "Back to the models" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("trains a table model, tries it, runs it, exports and copies it", async (t) => {
    if (await lacks(t, env, { resource: ["models", "sources"], command: ["sources.stats", "models.sandbox", "sources.add_features"] })) return;
    assert.ok(fx.model, "the model of the previous check");
    fx.parcels = await parcels();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models/" + fx.model);
    const train = card(page, "Train");
    await train.getByRole("button", { name: "Train", exact: true }).click();
    await toastSays(page, "Choose the data to learn from.");
    await train.getByLabel("Data to learn from").selectOption({ label: "Parcels data" });
    await train.getByLabel("area", { exact: true }).waitFor();
    assert.equal(await train.getByLabel("area", { exact: true }).isChecked(), true);
    assert.equal(await train.getByLabel("rooms", { exact: true }).isChecked(), true);
    assert.ok(bodies(page, "POST", /commands\/sources\.stats$/).some((b) => b.source === fx.parcels));
    await train.getByLabel("What to predict").selectOption("kind");
    await train.getByRole("button", { name: "Train", exact: true }).click();
    await train.getByText("Finished.").waitFor({ timeout: 30000 });
    const [sent] = bodies(page, "POST", /\/models\/[^/]+\/actions\/train$/);
    assert.deepEqual(Object.keys(sent).sort(), ["features", "params", "seed", "source", "target", "validation_split"]);
    assert.equal(sent.source, fx.parcels);
    assert.equal(sent.validation_split, 0.2);
    assert.equal(sent.seed, 1);
    assert.deepEqual(sent.features, ["area", "rooms"]);
    assert.equal(sent.target, "kind");
    await glance(page, "How well it works").getByText(/^Accuracy \d+\.\d%$/).waitFor({ timeout: 20000 });
    assert.match(await glance(page, "How well it works").textContent(), /(Good|Usable|Weak)/);
    await glance(page, "Version").getByText("1", { exact: true }).waitFor();
    await page.getByText("What it got right and wrong").waitFor();
    await page.getByText("Rows are the true answer, columns are what the model said.").waitFor();

    const tryIt = page.locator(".sandbox").first();
    await tryIt.getByLabel("area", { exact: true }).fill("12.5");
    await tryIt.getByRole("button", { name: "Try it" }).click();
    // Without rooms the model may refuse the row: its own message is the answer then.
    await tryIt.locator(".sandbox-answer").locator(".kv-row, .field-error").first().waitFor();
    const [asked] = bodies(page, "POST", /commands\/models\.sandbox$/);
    assert.deepEqual(asked, { model: fx.model, inputs: [{ area: 12.5, rooms: null }] });

    const use = card(page, "Use it on a source");
    await use.getByRole("button", { name: "Run on this source" }).click();
    await toastSays(page, "Choose a source.");
    await use.getByLabel("Source", { exact: true }).selectOption({ label: "Parcels data" });
    await use.getByRole("button", { name: "Run on this source" }).click();
    await use.getByText("Running on your data").waitFor();
    await use.getByText("Finished.").waitFor({ timeout: 30000 });
    await use.getByRole("link", { name: "Open the result" }).waitFor();
    const [inferred] = bodies(page, "POST", /\/actions\/infer$/);
    assert.deepEqual(Object.keys(inferred), ["source"]);

    await page.getByRole("button", { name: "More", exact: true }).first().click();
    const download = page.waitForEvent("download", { timeout: 20000 });
    await page.getByRole("menuitem", { name: "Export model" }).click();
    fx.bundle = join(files, "parcels.vuomodel.json");
    await (await download).saveAs(fx.bundle);
    assert.equal(bodies(page, "POST", /\/actions\/export$/).length, 1);

    await page.getByRole("button", { name: "More", exact: true }).first().click();
    await page.getByRole("menuitem", { name: "Duplicate" }).click();
    await page.waitForFunction((id) => /^#\/models\/[^/]+$/.test(location.hash) && !location.hash.endsWith(id), fx.model);
    await clean(page);
    await context.close();
  });

  it("imports an exported model through the dialog", async (t) => {
    if (await lacks(t, env, { command: "models.import" })) return;
    assert.ok(fx.bundle, "the file exported by the previous check");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models");
    await page.getByRole("button", { name: "Import a model" }).click();
    const dlg = page.locator(".modal");
    await dlg.getByText("Choose a model file that was exported from Vuo Zurur.").waitFor();
    await dlg.getByRole("button", { name: "Import", exact: true }).click();
    await toastSays(page, "Choose a file first.");
    await dlg.locator("input[type=file]").setInputFiles(fx.bundle);
    await dlg.getByRole("button", { name: "Import", exact: true }).click();
    await toastSays(page, "Model imported");
    await page.waitForFunction((id) => /^#\/models\/[^/]+$/.test(location.hash) && !location.hash.endsWith(id), fx.model);
    const [sent] = bodies(page, "POST", /commands\/models\.import$/);
    assert.deepEqual(Object.keys(sent), ["file"]);
    await clean(page);
    await context.close();
  });

  it("switches a model off and on, and keeps the other settings when the mapping is saved", async (t) => {
    if (await lacks(t, env, { resource: ["models", "categories"] })) return;
    assert.ok(fx.model);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models/" + fx.model);
    const sw = page.getByRole("switch", { name: "Active" });
    await sw.click();
    await toastSays(page, "Model switched off");
    const [patch] = bodies(page, "PATCH", /\/api\/v1\/models\/[^/]+$/);
    assert.deepEqual(patch, { state: "inactive" });
    for (const load of [false, true]) {
      if (load) await page.reload();
      await page.getByText("This model is switched off").first().waitFor();
      await page.getByText("An inactive model cannot be taught or run. Use the Active switch in Model information to switch it on.").waitFor();
      for (const name of ["Train again", "Try it", "Run on this source"]) assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
    }
    await page.getByRole("switch", { name: "Active" }).click();
    await toastSays(page, "Model switched on");

    const lakes = await ok("POST", "categories", { name: "Lakes", color: "#1e88e5" });
    const towns = await ok("POST", "categories", { name: "Towns" });
    const forest = await ok("POST", "models", { name: "Forest", architecture: await archId("pixel_classifier"),
      params: { family: "forest-v1", max_gsd_m: 10, label_map: { water: lakes.id } } });
    await page.goto("/#/models/" + forest.id);
    const mapping = card(page, "Mapping");
    const water = mapping.locator(".mapping-row", { hasText: "water" });
    await water.waitFor();
    assert.equal(await water.locator("select").inputValue(), lakes.id);
    assert.notEqual(await water.locator(".swatch").evaluate((e) => e.style.background), "");
    const save = mapping.getByRole("button", { name: "Save mapping" });
    assert.equal(await save.isDisabled(), true);
    await mapping.getByLabel("New label").fill("city");
    await mapping.getByRole("button", { name: "Add label" }).click();
    await mapping.getByLabel("Category for city").selectOption({ label: "Towns" });
    assert.equal(await save.isDisabled(), false);
    await save.click();
    await toastSays(page, "Mapping saved");
    const saved = bodies(page, "PATCH", new RegExp("/models/" + forest.id + "$")).pop();
    assert.equal(saved.params.family, "forest-v1");
    assert.equal(saved.params.max_gsd_m, 10);
    assert.deepEqual(saved.params.label_map, { city: towns.id, water: lakes.id });
    assert.equal((await ok("GET", "models/" + forest.id)).params.family, "forest-v1");
    await card(page, "Mapping").locator(".mapping-row", { hasText: "city" }).waitFor();
    assert.equal(await card(page, "Mapping").getByRole("button", { name: "Save mapping" }).isDisabled(), true);

    await page.getByLabel("Largest pixel size (m)").fill("");
    await page.getByRole("button", { name: "Save changes" }).click();
    await toastSays(page, "Saved");
    const changed = bodies(page, "PATCH", new RegExp("/models/" + forest.id + "$")).pop();
    assert.equal("max_gsd_m" in changed.params, false);
    assert.equal(changed.params.family, "forest-v1");
    assert.deepEqual(changed.params.label_map, { city: towns.id, water: lakes.id });

    await card(page, "Teach it").getByRole("button", { name: "Teach it" }).click();
    await toastSays(page, "Choose a picture and the labelled shapes first.");
    await clean(page);
    await context.close();
  });

  it("offers no adding or importing to a viewer", async (t) => {
    if (await lacks(t, env, { resource: ["models", "validation_sets", "roles"] })) return;
    await ok("POST", "roles", { name: "reader", perms: ["*:read"] });
    await ok("POST", "users", { email: "reader@example.com", name: "Reader", roles: ["reader"], password: "a long enough password" });
    const token = await apiLogin(env.server, "reader@example.com", "a long enough password");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/models");
    await page.locator(".model-row").first().waitFor();
    for (const name of ["Add a model", "Import a model"]) assert.equal(await page.getByRole("link", { name }).or(page.getByRole("button", { name })).count(), 0, name);
    await page.goto("/#/validation");
    await page.getByRole("heading", { name: "Validation" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "New test set" }).count(), 0);
    await clean(page);
    await context.close();
  });

  it("checks a model against a test set and lists every run of the set", async (t) => {
    if (await lacks(t, env, { resource: ["validation_sets", "validation_versions", "validation_runs"] })) return;
    assert.ok(fx.parcels && fx.model);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/validation");
    await page.getByText("No test sets yet").waitFor();
    await page.getByText("A test set is a source whose answers you trust. Create one to measure your models.").waitFor();
    await page.getByRole("button", { name: "New test set" }).click();
    await page.locator(".modal").getByRole("textbox", { name: /^Name\b/ }).fill("Checks");
    await page.locator(".modal").getByLabel("Label field").fill("kind");
    await page.locator(".modal").getByRole("button", { name: "Create" }).click();
    await page.waitForFunction(() => /^#\/validation\/[^/]+$/.test(location.hash));
    const [set] = bodies(page, "POST", /\/api\/v1\/validation_sets$/);
    assert.deepEqual(set, { name: "Checks", task: "classification", label_field: "kind" });

    await page.getByRole("button", { name: "New version" }).click();
    const dlg = page.locator(".modal");
    await dlg.getByText("We keep a frozen copy, so later changes to the source cannot change old results.").waitFor();
    await dlg.getByRole("button", { name: "Create version" }).click();
    await toastSays(page, "Choose a source.");
    await dlg.getByLabel("Source").selectOption({ label: "Parcels data" });
    await dlg.getByLabel("Notes").fill("first freeze");
    await dlg.getByRole("button", { name: "Create version" }).click();
    const versionRow = card(page, "Versions").locator("tbody tr").first();
    await versionRow.getByText("Version 1").waitFor();
    await versionRow.getByText("60", { exact: true }).waitFor();
    assert.equal(await versionRow.locator("a[href^='#/sources/']").count(), 1);
    const [version] = bodies(page, "POST", /\/api\/v1\/validation_versions$/);
    assert.deepEqual(Object.keys(version).sort(), ["notes", "set", "source"]);

    const check = card(page, "Check a model");
    await check.getByRole("button", { name: "Run validation" }).click();
    await toastSays(page, "Choose a model and a version.");
    await check.getByLabel("Model").selectOption({ label: "Parcels" });
    await check.getByRole("button", { name: "Run validation" }).click();
    await check.getByText("Validating").waitFor();
    const runRow = card(page, "Runs").locator("tbody tr").first();
    await runRow.getByText("done").waitFor({ timeout: 30000 });
    await runRow.getByText(/^\d+\.\d%$/).waitFor();
    await runRow.getByText("Parcels").waitFor();
    const [validate] = bodies(page, "POST", /\/actions\/validate$/);
    assert.deepEqual(Object.keys(validate), ["version"]);
    await runRow.locator("td").nth(2).click();
    await page.locator(".modal").getByText("Validation result").waitFor();
    await page.keyboard.press("Escape");

    // A hundred and one newer runs of another set do not push this set's own run out.
    await new Promise((r) => setTimeout(r, 1100));
    insertDocs(env.server, "validation_runs", Array.from({ length: 101 }, () => ({ model: fx.model, version: "elsewhere", status: "done", metrics: { accuracy: 0.5 } })), { org: await orgId() });
    await page.reload();
    await card(page, "Runs").locator("tbody tr").first().getByText("done").waitFor();
    assert.equal(await card(page, "Runs").locator("tbody tr").count(), 1);

    // A failed run opens on the job's message, else on a plain sentence, and shows no figures.
    const setId = decodeURIComponent(page.url().split("/").pop());
    const [v1] = (await ok("GET", "validation_versions?set=" + setId)).items;
    for (const [message, shown] of [["the test set has no column kind", "the test set has no column kind"], [null, "The run failed."]]) {
      await new Promise((r) => setTimeout(r, 1100));
      insertDocs(env.server, "validation_runs", [{ model: fx.model, version: v1.id, status: "failed", message, metrics: null }], { org: await orgId() });
      await page.reload();
      const newest = card(page, "Runs").locator("tbody tr").first();
      await newest.getByText("failed", { exact: true }).waitFor();
      await newest.locator("td").nth(2).click();
      const result = page.locator(".modal", { hasText: "Validation result" });
      await result.locator(".field-error", { hasText: shown }).waitFor();
      assert.equal(await result.locator(".model-figure, .confusion").count(), 0);
      await page.keyboard.press("Escape");
      await result.waitFor({ state: "hidden" });
    }
    await clean(page);
    await context.close();
  });

  it("tries only ready models", async (t) => {
    if (await lacks(t, env, { command: "models.sandbox" })) return;
    const draft = await ok("POST", "models", { name: "Draft neighbours", architecture: await archId("nearest") });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/ai-sandbox?model=" + draft.id);
    await page.getByText("This model is not ready").waitFor();
    await page.getByText("Train it first, then come back.").waitFor();
    await page.getByRole("link", { name: "Open the model" }).waitFor();
    await page.getByLabel("Model", { exact: true }).selectOption({ label: "Parcels" });
    await page.locator(".sandbox").getByRole("button", { name: "Try it" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("shows text from data as text", async (t) => {
    if (await lacks(t, env, { resource: "models" })) return;
    const pixel = await archId("pixel_classifier");
    const sea = await ok("POST", "categories", { name: "Sea", color: "url(x)" });
    const made = await ok("POST", "models", { name: EVIL, architecture: pixel, params: { label_map: { [EVIL]: sea.id } } });
    insertDocs(env.server, "models", [{ name: EVIL + " measured", architecture: pixel, status: "ready", state: "active", version: 1,
      params: {}, metrics: { accuracy: 0.5, confusion: { matrix: [[1, 0], [0, 1]], labels: [EVIL, "b"] } } }], { org: await orgId() });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models/" + made.id);
    await page.locator(".model-row-name", { hasText: EVIL }).first().waitFor();
    await page.locator(".page-title", { hasText: EVIL }).waitFor();
    await page.locator(".mapping-label", { hasText: EVIL }).waitFor();
    await page.locator(".model-row-name", { hasText: EVIL + " measured" }).click();
    await page.locator(".confusion th", { hasText: EVIL }).first().waitFor();
    // A ready pixel model runs on stored pictures; this folder has none yet.
    const run = card(page, "Run on a picture");
    await run.getByText("No GeoTIFF pictures yet").waitFor();
    await run.getByText("Only GeoTIFF pictures can be used. Load one from Load data, or order a free Sentinel-2 scene in Imagery.").waitFor();
    assert.equal(await page.locator(".models-screen img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });

  it("saves a picture model's settings and runs it on a tiled picture with its warning", async (t) => {
    if (await lacks(t, env, { resource: "models", command: ["maps.layer_catalog", "jobs.enqueue"] })) return;
    const fixture = process.env.VUO_ONNX_FIXTURE;
    if (!fixture || !existsSync(fixture)) return t.skip("needs the ONNX fixture tool named by VUO_ONNX_FIXTURE");
    const scenePath = join(files, "harbour.tif");
    tiledScene(scenePath);
    const scene = await upload(scenePath, "harbour.tif");
    const load = await ok("POST", "commands/jobs.enqueue", { kind: "ingest.file", title: "Load data", payload: { file: scene, new_source: { name: "Harbour" } } });
    assert.equal((await jobEnd(load.id)).status, "succeeded");
    execFileSync(fixture, ["box_at_100", join(files, "box.onnx")]);
    const onnx = await upload(join(files, "box.onnx"), "box.onnx");
    const ships = await ok("POST", "models", { name: "Ships", architecture: await archId("image_onnx"), params: { file: onnx, classes: ["ship", "boat"], input_size: 128 } });

    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/models/" + ships.id);
    // Automatic models take no thresholds for one run.
    const run = card(page, "Run on a picture");
    await run.getByLabel("Picture", { exact: true }).waitFor();
    assert.equal(await run.getByLabel("Confidence threshold").count(), 0);
    await run.getByRole("button", { name: "Run on this picture" }).click();
    await toastSays(page, "Choose a picture first.");
    await run.getByLabel("Picture", { exact: true }).selectOption(scene);
    await run.getByLabel("Result name").fill("Ships first");
    await run.getByRole("button", { name: "Run on this picture" }).click();
    await run.getByText("Reading the picture").waitFor();
    await run.getByText("Finished.").waitFor({ timeout: 60000 });
    assert.equal(await run.locator(".job-warning").count(), 0);

    const settings = page.locator(".model-settings");
    await settings.getByLabel("Family").fill("yolov8");
    await settings.getByLabel("Smallest pixel size (m)").fill("0.3");
    await settings.getByLabel("Largest pixel size (m)").fill("1");
    await settings.getByLabel("Confidence threshold").fill("0.3");
    await settings.getByLabel("NMS threshold").fill("0.5");
    await settings.getByLabel("Configuration").selectOption("manual");
    await settings.getByRole("button", { name: "Save changes" }).click();
    await toastSays(page, "Saved");
    const [sent] = bodies(page, "PATCH", new RegExp("/models/" + ships.id + "$"));
    // The edits lie over the stored settings: the model file, its classes and its tile size stay.
    const wanted = { file: onnx, classes: ["ship", "boat"], input_size: 128, family: "yolov8", model_type: "optical", min_gsd_m: 0.3, max_gsd_m: 1,
      score_threshold: 0.3, iou_threshold: 0.5, config_mode: "manual" };
    const stored = (await ok("GET", "models/" + ships.id)).params;
    for (const [k, v] of Object.entries(wanted)) {
      assert.deepEqual(sent.params[k], v, "sent " + k);
      assert.deepEqual(stored[k], v, "stored " + k);
    }
    assert.equal("default_gsd_m" in sent.params, false);
    await page.locator(".model-row", { hasText: "Ships" }).getByText("yolov8 · Detection · Optical").waitFor();

    // Manual now: a run may lower the threshold. The picture's 10 m pixels are outside the model's 0.3 to 1 m.
    const manual = card(page, "Run on a picture");
    await manual.getByLabel("Confidence threshold").fill("0.4");
    await manual.getByLabel("Picture", { exact: true }).selectOption(scene);
    await manual.getByLabel("Result name").fill("Ships in the harbour");
    await manual.getByRole("button", { name: "Run on this picture" }).click();
    await manual.getByText("Reading the picture").waitFor();
    await manual.getByText("Finished.").waitFor({ timeout: 60000 });
    await manual.getByText("This picture has pixels 10 m wide, but the model was made for pixels from 0.3 to 1 m. It ran anyway, but the answers may be less reliable.").waitFor();
    await manual.getByRole("link", { name: "Open the result" }).waitFor();
    const [first, second] = bodies(page, "POST", /\/actions\/infer_picture$/);
    assert.deepEqual(first, { picture: scene, output_name: "Ships first" });
    assert.deepEqual(second, { picture: scene, output_name: "Ships in the harbour", score_threshold: 0.4 });
    await clean(page);
    await context.close();
  });

  it("speaks Arabic on the model screens", async (t) => {
    if (await lacks(t, env, { resource: ["models", "validation_sets"] })) return;
    const { context, page } = await openPage(env.browser, env.server, { init: () => localStorage.setItem("vuo.lang", "ar") });
    await withToken(page, env.admin, "/models");
    await page.getByRole("link", { name: AR["Add a model"] }).first().waitFor();
    await page.getByRole("button", { name: AR["Import a model"] }).waitFor();
    await page.goto("/#/models/new");
    await page.getByRole("button", { name: AR["Create model"] }).waitFor();
    await page.goto("/#/validation");
    await page.getByRole("button", { name: AR["New test set"] }).waitFor();
    await clean(page);
    await context.close();
  });
});

describe("auto model screens", () => {
  it("shows the empty screen, its datasets and starts a table run", async (t) => {
    if (await lacks(t, env, { resource: "amd_runs", command: "amd.suggest" })) return;
    assert.ok(fx.parcels);
    const one = await ok("POST", "sources", { name: "One shape" });
    await ok("POST", "commands/sources.add_features", { source: one.id, features: { type: "FeatureCollection", features: [{ type: "Feature", geometry: { type: "Point", coordinates: [1, 2] }, properties: { class: "water" } }] } });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/amd");
    for (const label of ["Experiments", "Running now", "Finished", "Models saved"]) assert.equal((await glance(page, label).locator(".glance-value").textContent()).trim(), "0", label);
    await page.getByText("No auto runs yet").waitFor();
    await page.getByRole("tab", { name: "Datasets" }).click();
    // The scored copy and the frozen copy of the source carry its name too: the row is the one whose link is it.
    const row = page.locator("tbody tr").filter({ has: page.getByRole("link", { name: "Parcels data", exact: true }) });
    await row.getByText("Labelled shapes").waitFor();
    await row.getByText("60", { exact: true }).waitFor();
    await row.getByRole("link", { name: "New experiment" }).waitFor();
    assert.equal(await page.locator("tbody tr", { hasText: "One shape" }).count(), 0);

    await page.goto("/#/amd/new");
    await page.getByText("A table of data").click();
    await page.getByLabel("Source", { exact: true }).selectOption({ label: "Parcels data" });
    const target = page.getByLabel("What to predict");
    await target.locator("option", { hasText: "kind (" }).waitFor({ state: "attached" });
    assert.deepEqual(bodies(page, "POST", /commands\/amd\.suggest$/)[0], { source: fx.parcels });
    await target.selectOption("kind");
    assert.equal(await page.getByLabel("Kind of answer").inputValue(), "classification");
    assert.equal(await page.getByLabel("area", { exact: true }).isChecked(), true);
    assert.equal(await page.getByLabel("rooms", { exact: true }).isChecked(), true);
    assert.equal(await page.getByLabel("How hard to try").inputValue(), "6");
    await page.getByText(/^Settings to try for each kind of model\. More is slower/).waitFor();
    await page.getByRole("button", { name: "Start" }).click();
    await toastSays(page, "Give the run a name and choose what to predict.");
    await page.getByRole("textbox", { name: /^Name\b/ }).fill("Parcel kinds");
    await page.getByLabel("How hard to try").fill("1");
    await page.getByRole("button", { name: "Start" }).click();
    await page.waitForFunction(() => /^#\/amd\/[^/]+$/.test(location.hash) && location.hash !== "#/amd/new");
    const [made] = bodies(page, "POST", /\/api\/v1\/amd_runs$/);
    assert.deepEqual(made, { name: "Parcel kinds", kind: "table", source: fx.parcels, task: "classification", target: "kind", features: ["area", "rooms"], budget: 1 });
    assert.equal(bodies(page, "POST", /\/amd_runs\/[^/]+\/actions\/start$/).length, 1);
    fx.run = decodeURIComponent(page.url().split("/").pop());

    await page.locator(".page-title", { hasText: "Parcel kinds" }).waitFor();
    await page.getByText("Accuracy of each try").waitFor({ timeout: 60000 });
    await page.getByText("Every try, best first. Scores come from data the model did not learn from.").waitFor();
    assert.ok(await card(page, "Results").locator("tbody tr").count() >= 1);
    await card(page, "The best choice").locator(".amd-best").waitFor();
    await card(page, "About").getByRole("link", { name: "Open the model" }).waitFor({ timeout: 30000 });

    await page.goto("/#/amd/new");
    await page.getByLabel("Source", { exact: true }).selectOption({ label: "Parcels data" });
    await page.getByLabel("What to predict").waitFor();
    await page.getByText("A satellite picture").click();
    assert.equal(await page.getByLabel("Labelled shapes").inputValue(), "");
    assert.equal(await page.getByLabel("What to predict").count(), 0);
    await clean(page);
    await context.close();
  });

  it("cancels a run that waits for a worker", async (t) => {
    if (await lacks(t, env, { resource: "amd_runs", command: "amd.suggest" })) return;
    // A server without workers: every job stays queued until it is cancelled.
    const held = await startServer({ env: { VUO_WORKERS: "0" } });
    try {
      const token = await apiLogin(held);
      const call = async (method, path, body) => {
        const r = await api(held, token, method, path, body);
        assert.ok(r.status < 300, method + " " + path + ": " + JSON.stringify(r.data));
        return r.data;
      };
      const source = await parcels(call);
      const made = await call("POST", "amd_runs", { name: "Waiting kinds", kind: "table", source, task: "classification", target: "kind", features: ["area", "rooms"], budget: 1 });
      await call("POST", "amd_runs/" + made.id + "/actions/start", {});
      assert.equal((await call("GET", "amd_runs/" + made.id)).status, "queued");
      const { context, page } = await openPage(env.browser, held);
      await withToken(page, token, "/amd/" + made.id);
      await page.getByText("Working").waitFor();
      assert.equal(await page.getByRole("button", { name: "Save model" }).count(), 0);
      await page.getByRole("button", { name: "Cancel", exact: true }).click();
      await page.getByRole("button", { name: "Start", exact: true }).waitFor({ timeout: 20000 });
      await page.locator(".badge", { hasText: "cancelled" }).waitFor();
      assert.equal(page.requests.filter((r) => r.method() === "POST" && r.url().endsWith("/amd_runs/" + made.id + "/actions/cancel")).length, 1);
      assert.equal((await call("GET", "amd_runs/" + made.id)).status, "cancelled");

      // "Save model" is offered only for a finished run whose best choice is not saved yet.
      const org = (await call("POST", "commands/auth.whoami", {})).user.org;
      const finished = { kind: "table", source, task: "classification", target: "kind", features: ["area", "rooms"], budget: 1, status: "done",
        trials: [{ architecture: "nearest", params: { k: 3 }, score: 0.9, metrics: { accuracy: 0.9 }, seconds: 0.01 }], best: { architecture: "nearest", params: { k: 3 }, score: 0.9 } };
      const nearest = (await call("GET", "architectures?limit=50")).items.find((a) => a.name === "nearest").id;
      const kept = await call("POST", "models", { name: "Kinds", architecture: nearest });
      const unsaved = randomUUID();
      insertDocs(held, "amd_runs", [{ id: unsaved, name: "Unsaved kinds", ...finished }, { name: "Saved kinds", ...finished, model: kept.id }], { org });
      await page.evaluate((id) => { location.hash = "#/amd/" + id; }, unsaved);
      await page.getByRole("button", { name: "Save model" }).waitFor();
      const saved = (await call("GET", "amd_runs?name=" + encodeURIComponent("Saved kinds"))).items[0];
      await page.evaluate((id) => { location.hash = "#/amd/" + id; }, saved.id);
      await page.locator(".page-title", { hasText: "Saved kinds" }).waitFor();
      await page.getByRole("button", { name: "Run again" }).waitFor();
      await card(page, "About").getByRole("link", { name: "Open the model" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Save model" }).count(), 0);
      await clean(page);
      await context.close();
    } finally {
      await held.stop();
    }
  });

  it("keeps one read of the run and of its job out at a time and stops when the run ends", async (t) => {
    if (await lacks(t, env, { resource: "amd_runs", command: "amd.suggest" })) return;
    assert.ok(fx.run);
    const stored = await ok("GET", "amd_runs/" + fx.run);
    const { context, page } = await openPage(env.browser, env.server);
    let state = "running";
    const out = { run: 0, job: 0 };
    const most = { run: 0, job: 0 };
    const count = { run: 0, job: 0 };
    const held = (which, body) => async (route) => {
      out[which] += 1;
      count[which] += 1;
      most[which] = Math.max(most[which], out[which]);
      await new Promise((r) => setTimeout(r, 5000));
      out[which] -= 1;
      await route.fulfill({ json: body() }).catch(() => {});
    };
    await page.route(new RegExp("/api/v1/amd_runs/" + fx.run + "$"), held("run", () => ({ ...stored, status: state, trials: state === "running" ? [] : stored.trials })));
    await page.route(new RegExp("/api/v1/jobs/" + stored.job + "$"), held("job", () => ({ id: stored.job, state: state === "running" ? "running" : "succeeded", progress: 0.5, message: "Trying settings" })));
    await withToken(page, env.admin, "/amd/" + fx.run);
    await page.getByText("Working").waitFor({ timeout: 20000 });
    await new Promise((r) => setTimeout(r, 16000));
    assert.ok(count.run >= 2, "the run was read again");
    assert.ok(most.run <= 1 && most.job <= 1, JSON.stringify(most));
    // Leaving the page ends its reads; a read already out may still finish.
    const atLeave = { ...count };
    await page.evaluate(() => { location.hash = "#/amd"; });
    await page.getByRole("tab", { name: "Experiments" }).waitFor();
    await new Promise((r) => setTimeout(r, 7000));
    assert.deepEqual(count, atLeave, "no reads after leaving the page");
    state = "done";
    await page.evaluate((id) => { location.hash = "#/amd/" + id; }, fx.run);
    await page.getByText("Accuracy of each try").waitFor({ timeout: 30000 });
    const after = { ...count };
    await new Promise((r) => setTimeout(r, 10000));
    assert.deepEqual(count, after, "no timed reads after the run ended");
    await clean(page);
    await context.close();
  });
});
