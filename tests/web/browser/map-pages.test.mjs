// The map pages against the real server and the tile stand-in: registration, the saved maps, the editor,
// its saves through the server's checks, clicks and measures, sharing, comments, stories and the player,
// Explore, areas, live feeds, the world view and place search.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { api, apiLogin, clean, insertDocs, lacks, withToken } from "./kit.mjs";
import { useMapServer, secondOrg, screenAt } from "./mapkit.mjs";

// Live feeds read a stand-in on loopback, which only this server may reach.
const env = useMapServer({ env: { VUO_ALLOW_PRIVATE_URLS: "1" } });
const LONG = 30000;
const MEMBER = { email: "member@example.com", password: "a long enough password" };
const READER = { email: "reader@example.com", password: "a long enough password" };
const XSS = "<img src=x onerror=\"window.__x=1\">";

async function call(token, name, body = {}) {
  const r = await api(env.server, token, "POST", "commands/" + name, body);
  assert.equal(r.status, 200, name + ": " + JSON.stringify(r.data));
  return r.data;
}

async function made(token, path, body) {
  const r = await api(env.server, token, "POST", path, body);
  assert.equal(r.status, 201, path + ": " + JSON.stringify(r.data));
  return r.data;
}

const sql = (text) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(env.server.dir, "vuo.db"), text], { encoding: "utf8" }).trim();

// 40 harbour points: boats and cranes, scores 0.3 to 0.95, days 2024-03-01 to 2024-03-05 (also as `date`, the
// property the dashboard counts days by).
async function harbour(name = "Harbour points") {
  const src = await made(env.admin, "sources", { name });
  const features = [];
  for (let i = 0; i < 40; i++) {
    features.push({ type: "Feature", geometry: { type: "Point", coordinates: [55 + (i % 8) * 0.01, 25 + Math.floor(i / 8) * 0.01] },
      properties: { name: "p" + (i + 1), class: i % 2 ? "crane" : "boat", score: Math.round((0.3 + (0.65 * i) / 39) * 100) / 100, day: "2024-03-0" + (1 + (i % 5)), date: "2024-03-0" + (1 + (i % 5)) } });
  }
  await call(env.admin, "sources.add_features", { source: src.id, features: { type: "FeatureCollection", features } });
  return src;
}

const layerOf = (src, extra = {}) => ({ id: "lharbor", name: src.name, type: "source", source: src.id, visible: true, opacity: 1, order: 0, ...extra });

async function newMap(token, body) {
  return made(token, "workspaces", { sharing: "org", view: { center: [55.035, 25.02], zoom: 13 }, ...body });
}

// A signed-in page at device scale 1; `sent` keeps each API request's method, path and body.
async function open(path, token = env.admin, { route } = {}) {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 860 }, deviceScaleFactor: 1, baseURL: env.server.base });
  const page = await context.newPage();
  page.problems = [];
  page.sent = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/v1/")) page.sent.push({ method: r.method(), path: u.pathname, body: r.postData(), auth: r.headers().authorization || null });
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations = window.__violations || []).push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  if (route) await route(page);
  await withToken(page, token, path);
  return { context, page };
}

const sentTo = (page, method, path) => page.sent.filter((r) => r.method === method && r.path === path).map((r) => JSON.parse(r.body || "{}"));
const toast = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: LONG });
async function until(fn, what) {
  for (let i = 0; i < 300; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail("waited in vain for " + what);
}
const editorMap = (page) => page.waitForFunction(() => document.querySelector(".editor-map")?.vuoMap, null, { timeout: LONG });

let source;
let ready = null;
// The shared fixtures, made once the file's server is up.
const setup = () => (ready ||= (async () => {
  source = await harbour();
  await made(env.admin, "roles", { name: "mapper", perms: ["*:read", "workspaces:write"] });
  await made(env.admin, "roles", { name: "maps-blind", perms: ["workspaces:read"] });
  await made(env.admin, "users", { ...MEMBER, name: "Member", roles: ["mapper"] });
  await made(env.admin, "users", { ...READER, name: "Reader", roles: ["maps-blind"] });
  env.member = await apiLogin(env.server, MEMBER.email, MEMBER.password);
  env.reader = await apiLogin(env.server, READER.email, READER.password);
})());

let otherOrg = null;
const other = () => (otherOrg ||= secondOrg(env));

describe("the map pages' registration", () => {
  it("lists the map pages in order, none for the generic maps list, and only the pages whose server side exists", async () => {
    await setup();
    const { context, page } = await open("/");
    const labels = await page.locator(".sidebar .nav-link").allTextContents();
    const want = ["Explore", "Maps", "Areas of interest", "World view", "Stories", "Live feeds", "Find a place"];
    const meta = (await api(env.server, env.admin, "GET", "meta")).data;
    const expected = want.filter((w) => w !== "Live feeds" || meta.resources.some((r) => r.name === "geostreams"));
    const at = expected.map((w) => labels.map((l) => l.trim()).indexOf(w));
    assert.ok(at.every((i) => i >= 0), JSON.stringify({ labels, expected }));
    assert.deepEqual([...at].sort((a, b) => a - b), at, JSON.stringify(labels));
    assert.equal(await page.locator('.sidebar a[href="#/workspaces"]').count(), 0);
    await clean(page);
    await context.close();
  });

  it("leaves out Live feeds when the catalogue has no feeds", async () => {
    await setup();
    const route = (page) => page.route("**/api/v1/meta", async (r) => {
      const res = await r.fetch();
      const meta = await res.json();
      meta.resources = meta.resources.filter((x) => x.name !== "geostreams");
      await r.fulfill({ response: res, json: meta });
    });
    const { context, page } = await open("/", env.admin, { route });
    assert.equal(await page.locator(".sidebar .nav-link", { hasText: "Live feeds" }).count(), 0);
    await page.evaluate(() => { location.hash = "#/geostreams"; });
    await page.getByText("That page does not exist").waitFor({ timeout: LONG });
    await clean(page);
    await context.close();
  });

  it("hides the maps from a person who may read maps but not ask the maps commands", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Blind spot", layers: [] });
    const { context, page } = await open("/", env.reader);
    assert.equal(await page.locator(".sidebar .nav-link", { hasText: /^Maps$/ }).count(), 0);
    for (const path of ["#/maps", "#/maps/" + map.id]) {
      await page.evaluate((p) => { location.hash = p; }, path);
      await page.getByText("That page does not exist").waitFor({ timeout: LONG });
    }
    await clean(page);
    await context.close();
  });

  it("offers no preview picture to a member who may not write maps", async (t) => {
    await setup();
    if (await lacks(t, env, { command: "maps.preview" })) return;
    const map = await newMap(env.admin, { name: "No preview", layers: [layerOf(source)] });
    for (const [token, shown] of [[env.member, false], [env.admin, true]]) {
      const { context, page } = await open("/maps/" + map.id, token);
      await editorMap(page);
      await page.getByRole("button", { name: "More", exact: true }).click();
      await page.getByRole("menuitem", { name: "Settings (privacy, filters, models)" }).waitFor({ timeout: LONG });
      assert.equal(await page.getByRole("menuitem", { name: "Make a preview picture" }).count(), shown ? 1 : 0);
      await clean(page);
      await context.close();
    }
  });
});

describe("the map editor", () => {
  it("starts a map from a source, refuses a nameless save and creates it with exactly the stored keys", async () => {
    await setup();
    const { context, page } = await open("/map?source=" + source.id);
    await page.locator(".layer-row", { hasText: "Harbour points" }).waitFor({ timeout: LONG });
    assert.equal(await page.locator(".layer-row").count(), 1);
    assert.equal(await page.locator(".layer-row .badge").innerText(), "Data");
    assert.equal(await page.locator(".editor-name").inputValue(), "Harbour points");
    await page.waitForFunction(() => document.title.startsWith("Harbour points"), null, { timeout: LONG });
    await editorMap(page);
    const zoom = await page.evaluate(() => document.querySelector(".editor-map").vuoMap.zoom);
    assert.ok(zoom > 8, "fitted to the source's box, zoom " + zoom);
    await page.locator(".editor-name").fill("");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Give the map a name first.");
    assert.equal(sentTo(page, "POST", "/api/v1/workspaces").length, 0);
    const before = await page.evaluate(() => history.length);
    await page.locator(".editor-name").fill("Harbour");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Saved as a new map.");
    await page.waitForFunction(() => /^#\/maps\/[^/]+$/.test(location.hash), null, { timeout: LONG });
    assert.equal(await page.evaluate(() => history.length), before);
    const posts = sentTo(page, "POST", "/api/v1/workspaces");
    assert.equal(posts.length, 1);
    assert.deepEqual(Object.keys(posts[0]).sort(), ["auto_filters", "auto_models", "basemap", "description", "layers", "name", "notes", "shared_with", "sharing", "tags", "view"]);
    assert.equal(posts[0].sharing, "org");
    const id = decodeURIComponent(await page.evaluate(() => location.hash.slice("#/maps/".length)));
    const stored = (await api(env.server, env.admin, "GET", "workspaces/" + id)).data;
    assert.equal(stored.layers.length, 1);
    const l = stored.layers[0];
    assert.match(l.id, /^l[0-9a-z]{6}$/);
    assert.equal(l.type, "source");
    assert.equal(l.order, 0);
    assert.ok(Object.values(l).every((v) => v !== null), JSON.stringify(l));
    await clean(page);
    await context.close();
  });

  it("saves a moved view, guards unsaved changes, styles and filters a layer and says what a tool cannot do", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Editing", layers: [layerOf(source, { style: { color: "red" } }), { id: "ldrawn", name: "Drawn", type: "geojson", order: 1, data: { type: "FeatureCollection", features: [] } }] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    const canvas = page.locator(".editor-map canvas").first();
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + 300, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 360, box.y + 240, { steps: 5 });
    await page.mouse.up();
    await page.locator(".badge", { hasText: "Unsaved changes" }).waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Map saved.");
    const patch = sentTo(page, "PATCH", "/api/v1/workspaces/" + map.id).pop();
    assert.equal(Math.round(patch.view.zoom * 100) / 100, patch.view.zoom);
    for (const k of ["thumbnail", "auto_filters", "auto_models"]) assert.ok(!(k in patch), k);
    assert.ok(await page.locator(".badge", { hasText: "Unsaved changes" }).isHidden());

    // Style and filter: the fallback colour, the defaults, the properties from the source's stats.
    await page.locator('.layer-row[data-id="lharbor"] button[title="Style and filter"]').click();
    const dlg = page.locator(".modal");
    assert.equal(await dlg.locator("input[type=color]").inputValue(), "#2f6fdb");
    assert.equal(await dlg.locator("input[type=number]").first().inputValue(), "2");
    assert.equal(await dlg.locator("input[type=number]").nth(1).inputValue(), "0.25");
    await dlg.locator('select[aria-label="Property"]').selectOption("class");
    await dlg.locator('select[aria-label="Operator"]').selectOption("=");
    await dlg.locator('input[aria-label="Value"]').fill("boat");
    await dlg.getByRole("button", { name: "Apply" }).click();
    await page.waitForFunction(() => {
      const rec = document.querySelector(".editor-map").vuoMap.rec("lharbor");
      return rec && rec.features.length === 40 && rec.items.length === 20;
    }, null, { timeout: LONG });

    await page.locator('.layer-row[data-id="ldrawn"] button[title="Zoom to this layer"]').click();
    await toast(page, "This layer has no known extent yet. Pan the map to find its data.");
    await page.getByRole("tab", { name: "Tools" }).click();
    await page.locator('select[aria-label="Right layer"]').selectOption("lharbor");
    await page.locator('select[aria-label="Left layer"]').selectOption("lharbor");
    await page.locator(".compare-tool").getByRole("button", { name: "Compare" }).click();
    await page.locator(".compare-tool", { hasText: "Choose two different layers." }).waitFor({ timeout: LONG });
    await page.getByRole("tab", { name: "Layers" }).click();
    await page.locator('.layer-row[data-id="ldrawn"] button[title="Remove layer"]').click();
    await page.getByRole("tab", { name: "Tools" }).click();
    await page.locator(".compare-tool", { hasText: "Add two layers to compare them." }).waitFor({ timeout: LONG });

    page.once("dialog", (d) => {
      page.leaveText = d.message();
      d.dismiss();
    });
    await page.locator(".sidebar .nav-link", { hasText: /^Maps$/ }).click();
    await until(() => page.leaveText, "the question before leaving");
    assert.equal(page.leaveText, "You have unsaved changes. Leave this page without saving?");
    assert.equal(await page.evaluate(() => location.hash), "#/maps/" + encodeURIComponent(map.id));
    await clean(page);
    await context.close();
  });

  it("shows the server's refusals, keeps the page dirty and stores nothing", async () => {
    await setup();
    const layers = Array.from({ length: 100 }, (_, i) => ({ id: "g" + i, name: "Drawn " + i, type: "geojson", order: i, data: { type: "FeatureCollection", features: [] } }));
    const full = await newMap(env.admin, { name: "Full", layers });
    const { context, page } = await open("/maps/" + full.id);
    await editorMap(page);
    await page.getByRole("button", { name: "Add a layer" }).click();
    await page.locator(".add-row", { hasText: "Harbour points" }).getByRole("button").click();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.locator(".toast.tone-danger", { hasText: "a map can have at most 100 layers" }).waitFor({ timeout: LONG });
    assert.ok(await page.locator(".badge", { hasText: "Unsaved changes" }).isVisible());
    assert.equal((await api(env.server, env.admin, "GET", "workspaces/" + full.id)).data.layers.length, 100);
    await clean(page);
    await context.close();

    // A map service of the second organisation, written into the map as an import could have left it. The saver is
    // a member: the administrator is a system administrator, who may read every organisation's services.
    const theirs = await (await other()).post("map_servers", { name: "Their tiles", url: env.tiles.template("theirs"), kind: "xyz", enabled: true });
    const foreign = await newMap(env.admin, { name: "Foreign", layers: [] });
    const layer = { id: "lforeign", name: "Their tiles", type: "server", server: theirs.id, visible: true, opacity: 1, order: 0 };
    sql(`UPDATE docs SET data = json_set(data, '$.layers', json('${JSON.stringify([layer])}')) WHERE id = '${foreign.id}'`);
    const f = await open("/maps/" + foreign.id, env.member);
    await editorMap(f.page);
    await f.page.locator(".layer-row", { hasText: "Their tiles" }).waitFor({ timeout: LONG });
    await f.page.locator(".editor-map .qm-zoom button").first().click();
    await f.page.getByRole("button", { name: "Save", exact: true }).click();
    await f.page.locator(".toast.tone-danger", { hasText: 'Layer "Their tiles": you cannot use that map server' }).waitFor({ timeout: LONG });
    assert.ok(await f.page.locator(".badge", { hasText: "Unsaved changes" }).isVisible());
    assert.equal(sql(`SELECT json_extract(data, '$.view.zoom') FROM docs WHERE id = '${foreign.id}'`), "13");
    await clean(f.page);
    await f.context.close();

    // A colleague who did not make the map may not change who sees it.
    const shared = await newMap(env.admin, { name: "Not yours", layers: [] });
    const m = await open("/maps/" + shared.id, env.member);
    await editorMap(m.page);
    await m.page.getByRole("tab", { name: "Details" }).click();
    await m.page.getByText("Only me and the people I choose").click();
    await m.page.getByRole("button", { name: "Save", exact: true }).click();
    await m.page.locator(".toast.tone-danger", { hasText: "only the person who made this map can change who it is open to" }).waitFor({ timeout: LONG });
    await clean(m.page);
    await m.context.close();
  });

  it("leaves the maker's automatic runs alone when a colleague saves a moved view", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Automatic", layers: [] });
    const adminId = sql(`SELECT created_by FROM docs WHERE id = '${map.id}'`);
    sql(`UPDATE docs SET data = json_set(data, '$.auto_filters', json('[{"tags":["harbour"]}]'), '$.auto_models', json('["m-ready"]'), '$.auto_run_as', '${adminId}') WHERE id = '${map.id}'`);
    const { context, page } = await open("/maps/" + map.id, env.member);
    await editorMap(page);
    await page.locator(".editor-map .qm-zoom button").first().click();
    await page.locator(".badge", { hasText: "Unsaved changes" }).waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Map saved.");
    const patch = sentTo(page, "PATCH", "/api/v1/workspaces/" + map.id).pop();
    assert.ok(!("auto_filters" in patch) && !("auto_models" in patch), JSON.stringify(Object.keys(patch)));
    assert.equal(sql(`SELECT json_extract(data, '$.auto_run_as') FROM docs WHERE id = '${map.id}'`), adminId);
    await clean(page);
    await context.close();
  });

  it("changes nothing before the settings dialog's Save, then saves its filters and data", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Filters map", layers: [] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    const dlg = page.locator(".modal");
    const settings = async () => {
      await page.getByRole("button", { name: "More", exact: true }).click();
      await page.getByRole("menuitem", { name: "Settings (privacy, filters, models)" }).click();
      await dlg.getByText("Info and privacy").first().waitFor({ timeout: LONG });
      await dlg.getByRole("button", { name: "Next" }).click();
      await dlg.getByText("When a file finishes loading, the data it makes joins this map as a layer if it fits one of these filters.").waitFor({ timeout: LONG });
    };
    await settings();
    await dlg.getByText("No filters yet").waitFor();
    await dlg.getByRole("button", { name: "Add filter" }).click();
    await toast(page, "Give the filter a tag, some words from the name, or a kind of data.");
    await dlg.getByLabel("Tags").fill("roads, rail");
    await dlg.getByLabel("Name has the words").fill("north");
    await dlg.getByLabel("Kind").selectOption("vector");
    await dlg.getByRole("button", { name: "Add filter" }).click();
    await dlg.getByText("Sources tagged roads and rail, name has \"north\", vector data").waitFor({ timeout: LONG });
    await dlg.getByRole("button", { name: "Cancel" }).click();
    await dlg.waitFor({ state: "detached", timeout: LONG });
    assert.equal(sentTo(page, "PATCH", "/api/v1/workspaces/" + map.id).length, 0);
    assert.ok(await page.locator(".badge", { hasText: "Unsaved changes" }).isHidden());

    await settings();
    await dlg.getByText("No filters yet").waitFor();
    await dlg.getByLabel("Tags").fill("roads, rail");
    await dlg.getByLabel("Name has the words").fill("north");
    await dlg.getByLabel("Kind").selectOption("vector");
    await dlg.getByRole("button", { name: "Add filter" }).click();
    await dlg.getByRole("button", { name: "Next" }).click();
    await dlg.locator("label", { hasText: "Harbour points" }).locator("input").check();
    await dlg.getByRole("button", { name: "Next" }).click();
    await dlg.getByText("Chosen models (up to 10) run by themselves, as you, on every source that joins this map through a filter.", { exact: false }).waitFor({ timeout: LONG });
    await dlg.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Map saved.");
    const patch = sentTo(page, "PATCH", "/api/v1/workspaces/" + map.id).pop();
    assert.deepEqual(patch.auto_filters, [{ tags: ["roads", "rail"], text: "north", kind: "vector" }]);
    assert.ok(!("auto_models" in patch) && !("thumbnail" in patch), JSON.stringify(Object.keys(patch)));
    assert.deepEqual(patch.layers.map((l) => [l.id, l.type, l.source]), [["src-" + source.id.slice(0, 12), "source", source.id]]);
    const stored = (await api(env.server, env.admin, "GET", "workspaces/" + map.id)).data;
    assert.deepEqual(stored.auto_filters, [{ tags: ["roads", "rail"], text: "north", kind: "vector" }]);
    assert.equal(sql(`SELECT json_extract(data, '$.auto_run_as') FROM docs WHERE id = '${map.id}'`), sql(`SELECT created_by FROM docs WHERE id = '${map.id}'`));
    await clean(page);
    await context.close();
  });

  it("asks each visible data layer about a click, measures a path and keeps it as a note", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Clicks", layers: [layerOf(source)] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    await page.waitForFunction(() => document.querySelector(".editor-map").vuoMap.rec("lharbor")?.features.length === 40, null, { timeout: LONG });
    const at = await screenAt(page, ".editor-map", [55, 25]);
    at.sea = { x: at.x - 50, y: at.y - 50 };
    await page.mouse.click(at.x, at.y);
    await page.locator(".map-popup .map-popup-title", { hasText: "p1" }).first().waitFor({ timeout: LONG });
    assert.ok((await page.locator(".map-popup").innerText()).includes("Harbour points"));
    const ask = sentTo(page, "POST", "/api/v1/commands/maps.feature_info").pop();
    assert.deepEqual(Object.keys(ask).sort(), ["lat", "lon", "source", "tolerance_km"]);
    await page.locator(".map-popup-x").click();
    await page.mouse.click(at.sea.x, at.sea.y);
    await toast(page, "No features at this spot.");

    await page.getByRole("tab", { name: "Notes" }).click();
    await page.getByText("No notes yet").waitFor({ timeout: LONG });
    await page.getByRole("tab", { name: "Tools" }).click();
    await page.getByRole("button", { name: "Distance" }).click();
    await page.getByText("Click points along a path.").waitFor({ timeout: LONG });
    await page.mouse.click(at.x + 30, at.y - 20);
    await page.mouse.click(at.x + 160, at.y - 60);
    await page.locator(".editor-map canvas").first().press("Enter");
    const out = page.locator(".measure-out");
    await out.getByText("Length").waitFor({ timeout: LONG });
    assert.match(await out.innerText(), /Centre\s+-?\d+\.\d{5}, -?\d+\.\d{5}/);
    assert.ok((await out.innerText()).includes("Points"));
    assert.ok(sentTo(page, "POST", "/api/v1/commands/geo.measure").pop().geometry);
    await out.getByRole("button", { name: "Keep as a note" }).click();
    await page.locator(".modal input[aria-label=Note]").fill("Quay");
    await page.locator(".modal").getByRole("button", { name: "Add a note" }).click();
    await page.getByRole("tab", { name: "Notes" }).click();
    await page.locator(".note-row", { hasText: "Quay" }).waitFor({ timeout: LONG });
    await clean(page);
    await context.close();
  });

  it("tries a ready picture model on the picture under the view and says why it cannot", async (t) => {
    await setup();
    if (await lacks(t, env, { resource: ["models", "architectures"] })) return;
    const pixel = (await api(env.server, env.admin, "GET", "architectures?limit=50")).data.items.find((a) => a.name === "pixel_classifier");
    if (!pixel) return t.skip("waits for the pixel_classifier architecture");
    const org = (await call(env.admin, "auth.whoami")).user.org;
    const up = await fetch(env.server.base + "/api/v1/files/upload?name=harbour.tif&mime=image/tiff", { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: "not a picture" });
    const file = await up.json();
    assert.equal(up.status, 201, JSON.stringify(file));
    // A picture source and a ready model, as a finished load and a finished training leave them.
    insertDocs(env.server, "sources", [{ name: "Harbour picture", kind: "raster", file: file.id, bbox: [55, 25, 55.08, 25.05] }], { org });
    insertDocs(env.server, "models", [{ name: "Water finder", architecture: pixel.id, status: "ready", state: "active", version: 1, metrics: { accuracy: 0.87 } }], { org });
    const map = await newMap(env.admin, { name: "Try here", layers: [] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    await page.getByRole("tab", { name: "Tools" }).click();
    const tool = page.locator(".model-tool");
    const line = tool.locator("p[aria-live]").first();
    const run = tool.getByRole("button", { name: "Run on this view" });
    await run.waitFor({ timeout: LONG });
    assert.equal(await tool.getByLabel("Model").locator("option", { hasText: "Water finder" }).count(), 1);
    assert.match(await tool.getByLabel("Picture").locator("option").first().innerText(), /^Harbour picture/);
    await until(async () => /^Runs on what you see: [\d,]+ km²\.$/.test(await line.innerText()), "the view's area");
    await tool.getByText("On its own test data it scored 87%. A new place can score lower, so check a few spots yourself.").waitFor();
    assert.ok(await run.isEnabled());

    const zoomOut = page.locator(".editor-map .qm-zoom button[aria-label='Zoom out']");
    for (let i = 0; i < 4; i++) await zoomOut.click();
    await until(async () => /^This view covers [\d,]+ km²\. Zoom in to 1,000 km² or less to test quickly\.$/.test(await line.innerText()), "the area refused");
    assert.ok(await run.isDisabled());
    await page.evaluate(() => document.querySelector(".editor-map").vuoMap.setView([10, 50], 13));
    await until(async () => (await line.innerText()) === "No picture covers this view. Move the map to a place your pictures cover, or order imagery.", "no picture here");
    assert.ok(await run.isDisabled());
    await page.evaluate(() => document.querySelector(".editor-map").vuoMap.setView([55.035, 25.02], 13));
    await until(async () => /^Runs on what you see:/.test(await line.innerText()), "the picture again");

    // The run: the action with the picture and the view, then the job's end as the page follows it.
    await run.click();
    const result = tool.locator("div.small[aria-live]");
    await until(async () => { const x = await result.innerText(); return x && x !== "Starting…" && !x.startsWith("Working…"); }, "the run to end");
    const [body] = sentTo(page, "POST", "/api/v1/models/" + (await api(env.server, env.admin, "GET", "models?limit=100")).data.items.find((m) => m.name === "Water finder").id + "/actions/infer_picture");
    assert.equal(body.picture, file.id);
    assert.equal(body.bbox.length, 4);
    const job = (await api(env.server, env.admin, "GET", "jobs?sort=-created_at&limit=20")).data.items.find((j) => j.kind === "pixel.classify");
    assert.equal(job.state || job.status, "failed", JSON.stringify(job));
    assert.equal(await result.innerText(), job.error || "The run ended: failed.");
    assert.equal(await page.locator(".layer-row").count(), 0);
    await clean(page);
    await context.close();
  });

  it("lists sixty layers of the layer browser at a time, then the rest", async () => {
    await setup();
    for (let i = 0; i < 65; i++) await made(env.admin, "map_servers", { name: "Layer " + String(i).padStart(2, "0"), url: env.tiles.template("l" + i), kind: "xyz", enabled: true });
    const cat = await call(env.admin, "maps.layer_catalog");
    const all = cat.images.length + cat.servers.length + cat.off.length;
    assert.ok(all > 60 && all <= 120, String(all));
    const map = await newMap(env.admin, { name: "Many layers", layers: [] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    await page.getByRole("button", { name: "Add a layer" }).click();
    const browser = page.locator(".layer-browser");
    await browser.getByText(`60 of ${all} layers.`).waitFor({ timeout: LONG });
    assert.equal(await browser.locator(".lb-row").count(), 60);
    await browser.getByRole("button", { name: `Show ${all - 60} more` }).click();
    await browser.getByText(`${all} of ${all} layers.`).waitFor({ timeout: LONG });
    assert.equal(await browser.locator(".lb-row").count(), all);
    assert.equal(await browser.getByRole("button", { name: /^Show \d+ more$/ }).count(), 0);
    await page.getByLabel("Search your data and layers").fill("Layer 6");
    await browser.getByText(`5 of ${all} layers.`).waitFor({ timeout: LONG });
    assert.deepEqual((await browser.locator(".lb-row strong").allInnerTexts()).sort(), ["Layer 60", "Layer 61", "Layer 62", "Layer 63", "Layer 64"]);
    await clean(page);
    await context.close();
  });

  it("creates a public link once, shows it only then, and stops it", async (t) => {
    await setup();
    if (await lacks(t, env, { command: "maps.public_workspace" })) return;
    const map = await newMap(env.admin, { name: "Shared", layers: [layerOf(source)] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Share a public link" }).click();
    await page.getByText("Create a link that anyone can open without signing in. Data marked as sensitive is never shown on a public map.").waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Create a public link" }).click();
    const link = page.locator(".modal input.share-link");
    await link.waitFor({ timeout: LONG });
    const origin = new URL(env.server.base).origin;
    assert.match(await link.inputValue(), new RegExp("^" + origin + "/#/p/workspace/vuo_[0-9a-f]{64}$"));
    await page.getByText("Anyone with this link can see the map, without signing in. They cannot change it.").waitFor();
    await page.getByText("The link is shown only now. Copy it before you close this.").waitFor();
    await page.reload();
    await editorMap(page);
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Share a public link" }).click();
    await page.getByText("This map has a public link.").waitFor({ timeout: LONG });
    assert.equal(await page.locator(".modal input.share-link").count(), 0);
    await page.getByRole("button", { name: "Stop sharing" }).click();
    await toast(page, "The public link no longer works.");
    await clean(page);
    await context.close();
    const fresh = await open("/map");
    await editorMap(fresh.page);
    await fresh.page.getByRole("button", { name: "More", exact: true }).click();
    await fresh.page.getByRole("menuitem", { name: "Share (saves first)" }).waitFor({ timeout: LONG });
    await fresh.context.close();
  });
});

describe("saved maps", () => {
  it("lists a map as a card and stars, copies, archives and deletes it", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Card map", layers: [layerOf(source)] });
    const { context, page } = await open("/maps");
    await page.getByText("Create a new map").waitFor({ timeout: LONG });
    await page.getByText("Start from a blank map and add your data.").waitFor();
    const card = page.locator(".bcard").filter({ has: page.locator(".bcard-title", { hasText: /^Card map$/ }) });
    await card.waitFor({ timeout: LONG });
    const text = await card.innerText();
    assert.ok(text.includes("1 layer") && text.includes("Whole organization"), text);
    await card.locator("button.star").click();
    await until(() => page.sent.some((r) => r.path === `/api/v1/workspaces/${map.id}/actions/star`), "the star action");
    await card.locator(".menu button").first().click();
    await page.getByRole("menuitem", { name: "Make a copy" }).click();
    await toast(page, "Copy made");
    await card.locator(".menu button").first().click();
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await toast(page, "Map archived");
    await page.getByRole("button", { name: "Archived" }).click();
    const archived = page.locator(".bcard").filter({ has: page.locator(".bcard-title", { hasText: /^Card map$/ }) });
    await archived.waitFor({ timeout: LONG });
    await archived.locator(".menu button").first().click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByText("\"Card map\"? The map is removed for everyone. Your data is not deleted.").waitFor({ timeout: LONG });
    await page.locator(".modal").getByRole("button", { name: "Delete" }).click();
    await toast(page, "Map deleted");
    await clean(page);
    await context.close();
  });

  it("shows an SVG preview on its card and the artwork for a picture that is not one", async (t) => {
    await setup();
    if (await lacks(t, env, { command: "maps.preview" })) return;
    const map = await newMap(env.admin, { name: "Preview map", layers: [layerOf(source)] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Make a preview picture" }).click();
    await toast(page, "Preview made from 40 shapes.");
    await page.evaluate(() => { location.hash = "#/maps"; });
    await page.waitForFunction(() => [...document.querySelectorAll(".bcard")].some((c) => c.textContent.includes("Preview map") && c.querySelector("img")?.naturalWidth > 0), null, { timeout: LONG });
    await clean(page);
    await context.close();
  });
});

describe("a saved map's tabs", () => {
  it("reads the detections dashboard, saves its rows and report, and says when there are none", async (t) => {
    await setup();
    if (await lacks(t, env, { command: "maps.dashboard" })) return;
    const map = await newMap(env.admin, { name: "Harbour", layers: [layerOf(source)] });
    const { context, page } = await open("/maps/" + map.id);
    await page.getByRole("tab", { name: "Dashboard" }).click();
    await page.locator(".dashboard-view .glance").waitFor({ timeout: LONG });
    assert.deepEqual(sentTo(page, "POST", "/api/v1/commands/maps.dashboard")[0], { workspace: map.id });
    const glance = await page.locator(".dashboard-view .glance-cell").allInnerTexts();
    assert.deepEqual(glance.map((x) => x.replace(/\s+/g, " ").trim()), ["40 Detections", "2 Classes"]);
    assert.equal(await page.locator(".dashboard-view figure.chart").first().getAttribute("aria-label"), "By class: boat 20, crane 20");
    assert.equal(await page.locator(".dashboard-view figure.chart").nth(1).getAttribute("aria-label"), "By day: Mar 1 8, Mar 2 8, Mar 3 8, Mar 4 8, Mar 5 8");
    assert.equal(await page.locator(".dashboard-view figure.chart svg path").count() > 0, true);

    const save = async (button) => {
      const [file] = await Promise.all([page.waitForEvent("download", { timeout: LONG }), page.getByRole("button", { name: button }).click()]);
      return { name: file.suggestedFilename(), text: readFileSync(await file.path(), "utf8") };
    };
    const report = await save("Download the report");
    assert.equal(report.name, "Harbour-report.html");
    assert.match(report.text, /<title>Harbour - detections report<\/title>/);
    assert.ok(report.text.includes("No filters: everything the models found") && report.text.includes("40 detections in 2 classes"), report.text);

    await page.locator(".dashboard-view label", { hasText: "crane" }).locator("input").uncheck();
    await until(() => sentTo(page, "POST", "/api/v1/commands/maps.dashboard").some((b) => JSON.stringify(b.classes) === "[\"boat\"]"), "the classes asked");
    await page.locator(".dashboard-view .glance-cell", { hasText: "20" }).first().waitFor({ timeout: LONG });
    const rows = await save("Download the rows");
    assert.equal(rows.name, "Harbour-detections.csv");
    const lines = rows.text.trimEnd().split("\r\n");
    assert.equal(lines[0], "layer,class,score,day,longitude,latitude");
    assert.equal(lines.length, 21, rows.text);
    assert.ok(lines.slice(1).every((l) => l.split(",")[1] === "boat"), rows.text);
    assert.deepEqual(sentTo(page, "POST", "/api/v1/commands/maps.dashboard").pop(), { workspace: map.id, classes: ["boat"], rows: true });
    await clean(page);
    await context.close();

    const bare = await newMap(env.admin, { name: "Quiet", layers: [] });
    const q = await open("/maps/" + bare.id);
    await q.page.getByRole("tab", { name: "Dashboard" }).click();
    await q.page.getByText("No detections found").waitFor({ timeout: LONG });
    await q.page.getByText("Change the filters, or run a model on a data layer of this map first.").waitFor();
    await q.page.getByRole("button", { name: "Download the report" }).click();
    await toast(q.page, "There is nothing to put in a report with these filters.");
    await q.page.getByRole("button", { name: "Download the rows" }).click();
    await toast(q.page, "There are no rows to download with these filters.");
    await clean(q.page);
    await q.context.close();
  });

  it("posts a comment, lists it as just now and opens a new story for the map", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Talk", layers: [] });
    const { context, page } = await open("/maps/" + map.id);
    await page.getByRole("tab", { name: "Comments" }).click();
    await page.getByText("No comments yet").waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Post" }).click();
    await page.locator("textarea[aria-label=Comment]").fill("Looks good ");
    await page.getByRole("button", { name: "Post" }).click();
    const row = page.locator(".comment", { hasText: "Looks good" });
    await row.waitFor({ timeout: LONG });
    assert.ok((await row.innerText()).includes("just now"));
    const posts = sentTo(page, "POST", "/api/v1/workspace_comments");
    assert.deepEqual(posts, [{ workspace: map.id, body: "Looks good" }]);
    await row.getByRole("button", { name: "Delete" }).click();
    await page.locator(".modal", { hasText: "Delete this comment?" }).getByRole("button", { name: "Delete" }).click();
    await page.getByText("No comments yet").waitFor({ timeout: LONG });
    await page.getByRole("tab", { name: "Story" }).click();
    await page.getByText("No stories for this map yet").waitFor({ timeout: LONG });
    await page.getByRole("link", { name: "New story" }).click();
    await page.waitForFunction((id) => location.hash === "#/stories/new?workspace=" + id, map.id, { timeout: LONG });
    await clean(page);
    await context.close();
  });
});

describe("stories", () => {
  it("writes a story of two scenes, publishes it and plays it on the page clock", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Tour map", layers: [] });
    const { context, page } = await open("/stories/new?workspace=" + map.id);
    await page.locator(".scene-item").first().waitFor({ timeout: LONG });
    assert.equal(await page.locator(".scene-item").count(), 1);
    assert.ok(await page.locator('.scene-item button[title="Delete scene"]').isDisabled());
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Give the story a title first.");
    await page.locator("input[aria-label='Story title']").fill("Harbour tour");
    await page.getByRole("button", { name: "Add a scene" }).click();
    await page.getByRole("button", { name: "Use the current map view for this scene" }).click();
    await toast(page, "View saved for this scene.");
    await page.getByLabel("Seconds on screen").fill("1200");
    await page.getByLabel("Seconds on screen").blur();
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Story saved.");
    await page.waitForFunction(() => /^#\/stories\/[^/?]+$/.test(location.hash), null, { timeout: LONG });
    const body = sentTo(page, "POST", "/api/v1/stories")[0];
    assert.equal(body.title, "Harbour tour");
    assert.equal(body.workspace, map.id);
    assert.equal(body.scenes.length, 2);
    assert.equal(body.scenes[1].seconds, 1200);
    assert.ok(body.scenes.every((s) => Object.values(s).every((v) => v !== "" && v !== null)), JSON.stringify(body.scenes));
    const id = decodeURIComponent(await page.evaluate(() => location.hash.slice("#/stories/".length)));
    await page.getByRole("button", { name: "Publish" }).click();
    await toast(page, "The story is public.");
    await page.locator(".story-share input.share-link").waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Unpublish" }).click();
    await toast(page, "The story is no longer public.");
    await clean(page);
    await context.close();

    // The player: 8 seconds for an empty box, stopping after the last scene, starting over from the last.
    await api(env.server, env.admin, "PATCH", "stories/" + id, { scenes: [{ title: "One", text: XSS, view: { center: [55, 25], zoom: 5 } }, { title: "Two", view: { center: [56, 26], zoom: 6 } }] });
    const p = await open("/");
    await p.page.clock.install();
    await p.page.evaluate((s) => { location.hash = "#/stories/" + s + "/play"; }, id);
    await p.page.getByText("Scene 1 of 2").waitFor({ timeout: LONG });
    assert.equal(await p.page.locator(".player-body img").count(), 0);
    assert.ok((await p.page.locator(".player-body").innerText()).includes(XSS));
    await p.page.getByRole("button", { name: "Play" }).click();
    await p.page.clock.runFor(7000);
    assert.equal(await p.page.getByText("Scene 1 of 2").count(), 1);
    await p.page.clock.runFor(1500);
    await p.page.getByText("Scene 2 of 2").waitFor({ timeout: LONG });
    await p.page.clock.runFor(9000);
    await p.page.getByRole("button", { name: "Play" }).waitFor({ timeout: LONG });
    await p.page.getByRole("button", { name: "Play" }).click();
    await p.page.getByText("Scene 1 of 2").waitFor({ timeout: LONG });
    assert.equal(await p.page.evaluate(() => window.__x), undefined);
    await clean(p.page);
    await p.context.close();

    const empty = await made(env.admin, "stories", { title: "Empty", scenes: [{ title: "x" }] });
    sql(`UPDATE docs SET data = json_set(data, '$.scenes', json('[]')) WHERE id = '${empty.id}'`);
    const e = await open("/stories/" + empty.id + "/play");
    await e.page.getByText("This story has no scenes yet.").waitFor({ timeout: LONG });
    await clean(e.page);
    await e.context.close();
  });
});

describe("map views", () => {
  it("explores the sources with a search from nine on, and switches to the globe and back", async () => {
    await setup();
    for (let i = 0; i < 8; i++) await made(env.admin, "sources", { name: "Extra " + i });
    const { context, page } = await open("/explore");
    await page.getByRole("heading", { name: "Your data" }).waitFor({ timeout: LONG });
    const count = (await api(env.server, env.admin, "POST", "commands/maps.layer_catalog", {})).data.sources.filter((s) => s.kind !== "raster").length;
    assert.equal(await page.locator("input[aria-label='Search your data']").count(), count > 8 ? 1 : 0);
    if (count > 8) {
      await page.locator("input[aria-label='Search your data']").fill("zzz");
      await page.getByText("Nothing found").waitFor({ timeout: LONG });
      await page.locator("input[aria-label='Search your data']").fill("");
    }
    await page.locator(".explore-data label", { hasText: "Harbour points" }).locator("input").check();
    await page.getByRole("button", { name: "3D globe" }).click();
    await page.locator(".explore-globe canvas").waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Flat map" }).click();
    await page.waitForFunction(() => {
      const m = document.querySelector(".explore-map").vuoMap;
      return m.zoom >= 3 && getComputedStyle(m.el).visibility !== "hidden";
    }, null, { timeout: LONG });
    await clean(page);
    await context.close();
  });

  it("keeps areas: none yet, a save without a shape, a drawn rectangle saved and deleted", async () => {
    await setup();
    const { context, page } = await open("/aois");
    await page.getByText("No areas yet").waitFor({ timeout: LONG });
    await page.getByText("Draw an area on the map to save it for later.").waitFor();
    await page.evaluate(() => { location.hash = "#/aois/new"; });
    await page.getByRole("button", { name: "Save area" }).waitFor({ timeout: LONG });
    await page.locator(".form input").first().fill("Quay area");
    await page.getByRole("button", { name: "Save area" }).click();
    await toast(page, "Draw the area on the map first.");
    await page.getByRole("button", { name: "Rectangle" }).click();
    const c = await page.locator(".aoi-picker canvas").first().boundingBox();
    await page.mouse.click(c.x + c.width / 2 - 40, c.y + c.height / 2 - 30);
    await page.mouse.click(c.x + c.width / 2 + 40, c.y + c.height / 2 + 30);
    await page.getByText(/^About .+\./).waitFor({ timeout: LONG });
    const ask = sentTo(page, "POST", "/api/v1/commands/sources.country_at").pop();
    assert.deepEqual(Object.keys(ask).sort(), ["lat", "lon"]);
    await page.getByRole("button", { name: "Save area" }).click();
    await toast(page, "Area saved.");
    await page.waitForFunction(() => /^#\/aois\/[^/]+$/.test(location.hash) && location.hash !== "#/aois/new", null, { timeout: LONG });
    await page.getByRole("button", { name: "Delete" }).click();
    await page.locator(".modal", { hasText: "Maps and reports that used it keep their own copy." }).getByRole("button", { name: "Delete" }).click();
    await toast(page, "Area deleted.");
    await clean(page);
    await context.close();
  });

  it("shows the world's events in the sliders' window and links only plain web addresses", async () => {
    await setup();
    const day = "2024-03-05";
    await made(env.admin, "world_events", { title: "Early", category: "weather", severity: "minor", starts_at: "2024-03-01T00:00:00Z", geometry: { type: "Point", coordinates: [55, 25] }, url: "https://example.com/a" });
    const late = await made(env.admin, "world_events", { title: "Late " + XSS, category: "weather", severity: "major", starts_at: day + "T23:59:00Z", geometry: { type: "Point", coordinates: [56, 26] }, url: "https://example.com/b" });
    await made(env.admin, "world_events", { title: "Same night", category: "weather", severity: "minor", starts_at: "2024-03-01T23:59:00Z", geometry: { type: "Point", coordinates: [55.5, 25.5] } });
    // A link no form would take, as an import could leave it.
    sql(`UPDATE docs SET data = json_set(data, '$.url', 'javascript:alert(1)') WHERE id = '${late.id}'`);
    const { context, page } = await open("/worldview");
    await page.locator(".event-list li").first().waitFor({ timeout: LONG });
    assert.deepEqual(sentTo(page, "POST", "/api/v1/commands/maps.events")[0], { limit: 1000 });
    await page.getByText("2024-03-01 to 2024-03-05: 3 of 3 events").waitFor({ timeout: LONG });
    // The sliders: the upper one at the start keeps the whole first day, the lower one at the end only the last start.
    await page.getByRole("slider", { name: "To" }).press("Home");
    await page.getByText("2024-03-01 to 2024-03-01: 2 of 3 events").waitFor({ timeout: LONG });
    assert.deepEqual((await page.locator(".event-list li").allInnerTexts()).map((x) => x.trim()).sort(), ["Early", "Same night"]);
    await page.getByRole("slider", { name: "To" }).press("End");
    await page.getByRole("slider", { name: "From" }).press("End");
    await page.getByText("2024-03-05 to 2024-03-05: 1 of 3 events").waitFor({ timeout: LONG });
    await page.getByRole("slider", { name: "From" }).press("Home");
    await page.getByText("2024-03-01 to 2024-03-05: 3 of 3 events").waitFor({ timeout: LONG });
    await page.locator(".event-list button", { hasText: "Late" }).click();
    await page.locator(".event-card .card-title", { hasText: "Late" }).waitFor({ timeout: LONG });
    assert.equal(await page.locator(".event-card a", { hasText: "Link" }).count(), 0);
    await page.locator(".event-list button", { hasText: "Early" }).click();
    const link = page.locator(".event-card a", { hasText: "Link" });
    await link.waitFor({ timeout: LONG });
    assert.equal(await link.getAttribute("rel"), "noopener noreferrer");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });

  it("finds a place by coordinates and names a clicked spot", async () => {
    await setup();
    const { context, page } = await open("/search-map");
    const box = page.getByPlaceholder("Type a place, a country or coordinates, like 25.2, 55.3");
    await box.fill("25.2, 55.3");
    await page.locator(".qm-search-list [role=option]").first().click({ timeout: LONG });
    await page.getByRole("button", { name: "Copy coordinates" }).waitFor({ timeout: LONG });
    const c = await page.locator(".search-map canvas").first().boundingBox();
    await page.mouse.click(c.x + 200, c.y + 150);
    await page.locator(".place-out .card-title", { hasText: "Here" }).waitFor({ timeout: LONG });
    await page.waitForFunction(() => !document.querySelector(".place-out").textContent.includes("Looking up the name…"), null, { timeout: LONG });
    const ask = sentTo(page, "POST", "/api/v1/commands/geo.reverse").pop();
    assert.deepEqual(Object.keys(ask).sort(), ["lat", "lon"]);
    await clean(page);
    await context.close();
  });

  it("starts a new feed's form with its defaults and polls a feed that never runs 21 times", async (t) => {
    await setup();
    if (await lacks(t, env, { resource: "geostreams" })) return;
    const { context, page } = await open("/geostreams");
    await page.getByText("No live feeds yet").waitFor({ timeout: LONG });
    await page.getByText("A live feed reads a web address again and again to keep your data current.").waitFor();
    await page.evaluate(() => { location.hash = "#/geostreams/new"; });
    await page.getByRole("heading", { name: "New live feed" }).waitFor({ timeout: LONG });
    const value = (label) => page.getByLabel(label, { exact: true }).inputValue();
    assert.deepEqual([await value("Target"), await value("Format"), await value("Mode"), await value("Interval secs")], ["source", "geojson", "replace", "300"]);
    assert.ok(await page.getByLabel("Enabled", { exact: true }).isChecked());
    await clean(page);
    await context.close();

    // A feed whose address takes every request and never answers, so its read does not end while the page polls.
    // The server gives up on it after 20 s, which a loaded machine can reach: the page is shown the feed as it
    // was before (its reads answered without the run's bookkeeping) and gets no live events, so only the polls read it.
    const held = [];
    const stand = http.createServer((req, res) => held.push(res));
    await new Promise((r) => stand.listen(0, "127.0.0.1", r));
    try {
      const target = await made(env.admin, "sources", { name: "Feed target" });
      // Paused, so the server's own tick leaves it alone and only "Run now" reads it.
      const feed = await made(env.admin, "geostreams", { name: "Held feed", url: `http://127.0.0.1:${stand.address().port}/feed.geojson`, target: "source", source: target.id, enabled: false });
      const neverRan = async (page) => {
        await page.route("**/api/v1/stream**", (r) => r.abort());
        await page.route("**/api/v1/geostreams/" + feed.id, async (r) => {
          if (r.request().method() !== "GET") return r.continue();
          const res = await r.fetch();
          const doc = await res.json();
          for (const k of ["last_run", "last_status", "last_message", "last_count", "run_count"]) delete doc[k];
          await r.fulfill({ response: res, json: doc });
        });
      };
      const p = await open("/", env.admin, { route: neverRan });
      await p.page.clock.install();
      await p.page.evaluate((id) => { location.hash = "#/geostreams/" + id; }, feed.id);
      const run = p.page.getByRole("button", { name: "Run now" });
      await run.waitFor({ timeout: LONG });
      const reads = () => p.page.sent.filter((r) => r.method === "GET" && r.path === "/api/v1/geostreams/" + feed.id).length;
      const start = reads();
      await run.click();
      await toast(p.page, "Fetching now. This page updates when it is done.");
      await until(() => held.length > 0, "the feed's read to reach the stand-in");
      for (let i = 1; i <= 21; i++) {
        await p.page.clock.runFor(3000);
        await until(() => reads() - start === i, "read " + i);
      }
      await p.page.clock.runFor(30000);
      // Time for a read the page should not make.
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(reads() - start, 21);
      assert.equal(sentTo(p.page, "POST", `/api/v1/geostreams/${feed.id}/actions/run_now`).length, 1);
      await clean(p.page);
      await p.context.close();
    } finally {
      for (const res of held) res.writeHead(404).end();
      await new Promise((r) => stand.close(r));
    }
  });
});

describe("text from data", () => {
  it("shows markup in names and notes as text on the cards, the layer rows, the popup and the comments", async () => {
    await setup();
    const map = await newMap(env.admin, { name: XSS, layers: [{ ...layerOf(source), name: XSS }],
      notes: [{ geometry: { type: "Point", coordinates: [55.035, 25.02] }, text: XSS, color: "#e0662d" }] });
    await made(env.admin, "workspace_comments", { workspace: map.id, body: XSS });
    const { context, page } = await open("/maps");
    await page.locator(".bcard", { hasText: XSS }).first().waitFor({ timeout: LONG });
    await page.evaluate((id) => { location.hash = "#/maps/" + id; }, map.id);
    await page.locator(".layer-row", { hasText: XSS }).waitFor({ timeout: LONG });
    await page.waitForFunction(() => document.querySelector(".editor-map")?.vuoMap?.rec("lharbor")?.features.length === 40, null, { timeout: LONG });
    const at = await screenAt(page, ".editor-map", [55, 25]);
    await page.mouse.click(at.x, at.y);
    await page.locator(".map-popup", { hasText: XSS }).first().waitFor({ timeout: LONG });
    assert.equal(await page.locator(".map-popup img").count(), 0);
    await page.locator(".map-popup-x").click();
    await page.getByRole("tab", { name: "Notes" }).click();
    await page.locator(".note-row", { hasText: XSS }).waitFor({ timeout: LONG });
    await page.getByRole("tab", { name: "Comments" }).click();
    await page.locator(".comment", { hasText: XSS }).waitFor({ timeout: LONG });
    assert.equal(await page.locator(".layer-row img, .note-row img, .comment img, .bcard-title img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });
});
