// The two public pages against the real server: a shared map and a published story opened by link,
// asked as a visitor even in a signed-in browser.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { api, clean, lacks } from "./kit.mjs";
import { useMapServer, secondOrg, screenAt } from "./mapkit.mjs";

const env = useMapServer();
const LONG = 30000;
const PUBLIC = ["/api/v1/commands/maps.public_workspace", "/api/v1/commands/maps.public_features"];

async function made(path, body) {
  const r = await api(env.server, env.admin, "POST", path, body);
  assert.equal(r.status, 201, path + ": " + JSON.stringify(r.data));
  return r.data;
}

async function visitor() {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 860 }, deviceScaleFactor: 1, baseURL: env.server.base });
  const page = await context.newPage();
  page.problems = [];
  page.sent = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("request", (r) => page.sent.push({ url: r.url(), path: new URL(r.url()).pathname, method: r.method(), auth: r.headers().authorization || null }));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations = window.__violations || []).push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  return { context, page };
}

let source;
let mapToken;
let ready = null;
const setup = () => (ready ||= (async () => {
  source = await made("sources", { name: "Harbour points" });
  const features = Array.from({ length: 40 }, (_, i) => ({ type: "Feature", geometry: { type: "Point", coordinates: [55 + (i % 8) * 0.01, 25 + Math.floor(i / 8) * 0.01] }, properties: { name: "p" + (i + 1) } }));
  await api(env.server, env.admin, "POST", "commands/sources.add_features", { source: source.id, features: { type: "FeatureCollection", features } });
})());

describe("the public pages' files", () => {
  it("are served to anyone as scripts, with the group's style sheet", async () => {
    for (const [path, type] of [["/js/pages-map/public.js", "text/javascript; charset=utf-8"], ["/js/pages-map/player.js", "text/javascript; charset=utf-8"], ["/css/map-pages.css", "text/css; charset=utf-8"]]) {
      const r = await fetch(env.server.base + path);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get("content-type"), type, path);
    }
  });
});

describe("a shared map", () => {
  it("draws its points and notes for a visitor, with a popup, and says when a link is not valid", async (t) => {
    if (await lacks(t, env, { command: ["maps.public_workspace", "maps.public_features"] })) return;
    await setup();
    const map = await made("workspaces", { name: "Harbour", sharing: "org", view: { center: [55.035, 25.02], zoom: 13 },
      layers: [{ id: "lharbor", name: "Harbour points", type: "source", source: source.id, order: 0 }],
      notes: [{ geometry: { type: "Point", coordinates: [55.035, 25.02] }, text: "Quay", color: "#e0662d" }] });
    mapToken = (await api(env.server, env.admin, "POST", `workspaces/${map.id}/actions/share_public`, {})).data.token;
    assert.match(mapToken, /^vuo_[0-9a-f]{64}$/);
    const { context, page } = await visitor();
    await page.goto("/#/p/workspace/" + mapToken);
    await page.getByText("Shared with Vuo Zurur. This map is read-only.").waitFor({ timeout: LONG });
    await page.waitForFunction(() => document.querySelector(".public-map")?.vuoMap?.rec("lharbor")?.features.length === 40, null, { timeout: LONG });
    const at = await screenAt(page, ".public-map", [55, 25]);
    await page.mouse.click(at.x, at.y);
    await page.locator(".map-popup .map-popup-title", { hasText: "p1" }).first().waitFor({ timeout: LONG });
    await page.goto("/#/p/workspace/vuo_" + "0".repeat(64));
    await page.getByText("This map is not available").waitFor({ timeout: LONG });
    await page.getByText("This link is not valid, or the map is no longer shared.").waitFor();
    await clean(page);
    await context.close();
  });

  it("shows another organisation's shared map to a signed-in person through the public commands only, without grids", async (t) => {
    if (await lacks(t, env, { command: ["maps.public_workspace", "maps.public_features"] })) return;
    await setup();
    // Everything of the map belongs to the second organisation; the browser is the first one's administrator.
    const other = await secondOrg(env);
    const theirs = await other.post("sources", { name: "Their points" });
    const features = Array.from({ length: 40 }, (_, i) => ({ type: "Feature", geometry: { type: "Point", coordinates: [55 + (i % 8) * 0.01, 25 + Math.floor(i / 8) * 0.01] }, properties: { name: "q" + (i + 1) } }));
    const added = await api(env.server, other.token, "POST", "commands/sources.add_features", { source: theirs.id, features: { type: "FeatureCollection", features } });
    assert.equal(added.status, 200, JSON.stringify(added.data));
    const server = await other.post("map_servers", { name: "Their streets", url: env.tiles.template("srvtiles"), kind: "xyz", enabled: true });
    const upload = async (name, mime) => {
      const r = await fetch(env.server.base + "/api/v1/files/upload?name=" + name + "&mime=" + mime, { method: "PUT", headers: { Authorization: "Bearer " + other.token }, body: "not a picture" });
      assert.equal(r.status, 201);
      return (await r.json()).id;
    };
    const map = await other.post("workspaces", { name: "Mixed", sharing: "org", view: { center: [55.035, 25.02], zoom: 13 }, layers: [
      { id: "lsrc", name: "Their points", type: "source", source: theirs.id, order: 0 },
      { id: "lsrv", name: "Their streets", type: "server", server: server.id, order: 1 },
      { id: "lras", name: "Picture", type: "raster", file: await upload("picture.tif", "image/tiff"), order: 2 },
      { id: "lgrid", name: "Heights", type: "grid", file: await upload("heights.asc", "text/plain"), order: 3 }] });
    const shared = await api(env.server, other.token, "POST", `workspaces/${map.id}/actions/share_public`, {});
    assert.match(shared.data?.token || "", /^vuo_[0-9a-f]{64}$/, JSON.stringify(shared.data));
    // Signed in as the first organisation's administrator, the browser opens the link afresh.
    const { context, page } = await visitor();
    await page.goto("/favicon.svg");
    await page.evaluate((tk) => localStorage.setItem("vuo.token", tk), env.admin);
    await page.goto("/#/p/workspace/" + shared.data.token);
    await page.getByText("Grids are not shown on shared maps.").waitFor({ timeout: LONG });
    await page.waitForFunction(() => document.querySelector(".public-map")?.vuoMap?.rec("lsrc")?.features.length === 40, null, { timeout: LONG });
    assert.ok(await page.locator(".sidebar").isHidden() && await page.locator(".topbar").isHidden());
    // Pictures are passed over; a server layer may stand in the list but draws nothing (no tiles of its own below).
    assert.deepEqual(await page.evaluate(() => ["lras", "lgrid"].filter((id) => document.querySelector(".public-map").vuoMap.rec(id))), []);
    const tilesOrigin = new URL(env.tiles.template("base").replace(/\{[^}]+\}/g, "0")).origin;
    const never = /\/api\/v1\/(stream|map_servers|commands\/(maps\.layer_catalog|sources\.features|geo\.raster_tiles))/;
    assert.deepEqual(page.sent.filter((r) => never.test(r.path)).map((r) => r.path), []);
    // After start-up (the app's own sign-in check), only the public commands, the page's files and the background's tiles.
    const asked = page.sent.slice(page.sent.findIndex((r) => r.path === PUBLIC[0]));
    for (const r of asked) {
      const u = new URL(r.url);
      if (u.origin === tilesOrigin) {
        assert.ok(u.pathname.startsWith("/base/"), "a tile of " + r.url);
        continue;
      }
      assert.equal(u.origin, new URL(env.server.base).origin, r.url);
      if (!r.path.startsWith("/api/")) continue;
      assert.ok(PUBLIC.includes(r.path), "asked " + r.path);
      assert.equal(r.method, "POST", r.path);
      assert.equal(r.auth, null, r.path);
    }
    assert.ok(asked.some((r) => r.path === PUBLIC[1]), "the points were asked through the public command");
    await clean(page);
    await context.close();
  });
});

describe("a shared story", () => {
  it("plays a published story and says when one is not published", async (t) => {
    if (await lacks(t, env, { command: "maps.public_story" })) return;
    await setup();
    const story = await made("stories", { title: "Harbour tour", scenes: [{ title: "One", text: "First", view: { center: [55, 25], zoom: 6 } }, { title: "Two", view: { center: [56, 26], zoom: 6 } }] });
    const token = (await api(env.server, env.admin, "POST", `stories/${story.id}/actions/publish`, {})).data.token;
    const { context, page } = await visitor();
    await page.goto("/#/p/story/" + token);
    await page.getByText("Scene 1 of 2").waitFor({ timeout: LONG });
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Scene 2 of 2").waitFor({ timeout: LONG });
    await api(env.server, env.admin, "POST", `stories/${story.id}/actions/unpublish`, {});
    await page.goto("/#/p/story/" + token);
    await page.reload();
    await page.getByText("This story is not available").waitFor({ timeout: LONG });
    await page.getByText("This link is not valid, or the story is no longer published.").waitFor();
    await clean(page);
    await context.close();
  });
});
