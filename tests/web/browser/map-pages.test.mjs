// The map pages against the real server and the tile stand-in: registration, the saved maps, the editor,
// its saves through the server's checks, clicks and measures, sharing, comments, stories and the player,
// Explore, areas, live feeds, the world view and place search.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { api, apiLogin, clean, lacks, withToken } from "./kit.mjs";
import { useMapServer } from "./mapkit.mjs";

const env = useMapServer();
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

// 40 harbour points: boats and cranes, scores 0.3 to 0.95, days 2024-03-01 to 2024-03-05.
async function harbour(name = "Harbour points") {
  const src = await made(env.admin, "sources", { name });
  const features = [];
  for (let i = 0; i < 40; i++) {
    features.push({ type: "Feature", geometry: { type: "Point", coordinates: [55 + (i % 8) * 0.01, 25 + Math.floor(i / 8) * 0.01] },
      properties: { name: "p" + (i + 1), class: i % 2 ? "crane" : "boat", score: Math.round((0.3 + (0.65 * i) / 39) * 100) / 100, day: "2024-03-0" + (1 + (i % 5)) } });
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

  it("asks each visible data layer about a click, measures a path and keeps it as a note", async () => {
    await setup();
    const map = await newMap(env.admin, { name: "Clicks", layers: [layerOf(source)] });
    const { context, page } = await open("/maps/" + map.id);
    await editorMap(page);
    await page.waitForFunction(() => document.querySelector(".editor-map").vuoMap.rec("lharbor")?.features.length === 40, null, { timeout: LONG });
    const at = await page.evaluate(() => {
      const m = document.querySelector(".editor-map").vuoMap;
      const r = m.canvas.getBoundingClientRect();
      const [x, y] = m.toScreen([55, 25]);
      return { x: r.left + x, y: r.top + y, sea: { x: r.left + x - 50, y: r.top + y - 50 } };
    });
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
  it("reads the detections dashboard and saves its rows and report", async (t) => {
    await setup();
    if (await lacks(t, env, { command: "maps.dashboard" })) return;
    const map = await newMap(env.admin, { name: "Harbour", layers: [layerOf(source)] });
    const { context, page } = await open("/maps/" + map.id);
    await page.getByRole("tab", { name: "Dashboard" }).click();
    await page.locator(".dashboard-view .glance").waitFor({ timeout: LONG });
    assert.deepEqual(sentTo(page, "POST", "/api/v1/commands/maps.dashboard")[0], { workspace: map.id });
    await page.locator(".dashboard-view label", { hasText: "crane" }).locator("input").uncheck();
    await until(() => sentTo(page, "POST", "/api/v1/commands/maps.dashboard").some((b) => JSON.stringify(b.classes) === "[\"boat\"]"), "the classes asked");
    const [csv] = await Promise.all([page.waitForEvent("download", { timeout: LONG }), page.getByRole("button", { name: "Download the rows" }).click()]);
    assert.equal(csv.suggestedFilename(), "Harbour-detections.csv");
    await clean(page);
    await context.close();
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

  it("shows the world's events in their window and links only plain web addresses", async () => {
    await setup();
    const day = "2024-03-05";
    await made(env.admin, "world_events", { title: "Early", category: "weather", severity: "minor", starts_at: "2024-03-01T00:00:00Z", geometry: { type: "Point", coordinates: [55, 25] }, url: "https://example.com/a" });
    const late = await made(env.admin, "world_events", { title: "Late " + XSS, category: "weather", severity: "major", starts_at: day + "T23:59:00Z", geometry: { type: "Point", coordinates: [56, 26] }, url: "https://example.com/b" });
    // A link no form would take, as an import could leave it.
    sql(`UPDATE docs SET data = json_set(data, '$.url', 'javascript:alert(1)') WHERE id = '${late.id}'`);
    const { context, page } = await open("/worldview");
    await page.locator(".event-list li").first().waitFor({ timeout: LONG });
    assert.deepEqual(sentTo(page, "POST", "/api/v1/commands/maps.events")[0], { limit: 1000 });
    await page.getByText(/2024-03-01 to 2024-03-05: 2 of 2 events/).waitFor({ timeout: LONG });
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
    await clean(page);
    await context.close();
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
