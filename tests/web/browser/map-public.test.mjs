// The two public pages against the real server: a shared map and a published story opened by link,
// asked as a visitor even in a signed-in browser.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { api, clean, lacks, withToken } from "./kit.mjs";
import { useMapServer } from "./mapkit.mjs";

const env = useMapServer();
const LONG = 30000;
const PUBLIC = ["/api/v1/commands/maps.public_workspace", "/api/v1/commands/maps.public_features"];

async function made(path, body) {
  const r = await api(env.server, env.admin, "POST", path, body);
  assert.equal(r.status, 201, path + ": " + JSON.stringify(r.data));
  return r.data;
}

async function visitor({ signedIn = false } = {}) {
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
  if (signedIn) await withToken(page, env.admin, "/");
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
    const at = await page.evaluate(() => {
      const m = document.querySelector(".public-map").vuoMap;
      const r = m.canvas.getBoundingClientRect();
      const [x, y] = m.toScreen([55, 25]);
      return { x: r.left + x, y: r.top + y };
    });
    await page.mouse.click(at.x, at.y);
    await page.locator(".map-popup .map-popup-title", { hasText: "p1" }).first().waitFor({ timeout: LONG });
    await page.goto("/#/p/workspace/vuo_" + "0".repeat(64));
    await page.getByText("This map is not available").waitFor({ timeout: LONG });
    await page.getByText("This link is not valid, or the map is no longer shared.").waitFor();
    await clean(page);
    await context.close();
  });

  it("asks only the public commands, without the signed-in person's token, and leaves grids out", async (t) => {
    if (await lacks(t, env, { command: ["maps.public_workspace", "maps.public_features"] })) return;
    await setup();
    const map = await made("workspaces", { name: "Mixed", sharing: "org", view: { center: [55.035, 25.02], zoom: 13 },
      layers: [{ id: "lsrc", name: "Harbour points", type: "source", source: source.id, order: 0 }] });
    // Layers the shared page must pass over, stored as an older map could hold them.
    const more = [{ id: "lgrid", name: "Heights", type: "grid", file: "f-missing", order: 1 }, { id: "lras", name: "Picture", type: "raster", file: "f-missing", order: 2 },
      { id: "lsrv", name: "Streets", type: "server", server: "s-missing", order: 3 }];
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(env.server.dir, "vuo.db"),
      `UPDATE docs SET data = json_set(data, '$.layers', json('${JSON.stringify([{ id: "lsrc", name: "Harbour points", type: "source", source: source.id, order: 0 }, ...more])}')) WHERE id = '${map.id}'`]);
    const token = (await api(env.server, env.admin, "POST", `workspaces/${map.id}/actions/share_public`, {})).data.token;
    const { context, page } = await visitor({ signedIn: true });
    const from = page.sent.length;
    await page.evaluate((tk) => { location.hash = "#/p/workspace/" + tk; }, token);
    await page.getByText("Grids are not shown on shared maps.").waitFor({ timeout: LONG });
    await page.waitForFunction(() => document.querySelector(".public-map")?.vuoMap?.rec("lsrc")?.features.length === 40, null, { timeout: LONG });
    assert.ok(await page.locator(".sidebar").isHidden() && await page.locator(".topbar").isHidden());
    const api1 = page.sent.slice(from).filter((r) => r.path.startsWith("/api/v1/") && !/^\/api\/v1\/stream/.test(r.path) && !r.path.startsWith("/api/v1/notifications") && !r.path.startsWith("/api/v1/commands/notify"));
    for (const r of api1) {
      assert.ok(PUBLIC.includes(r.path), "asked " + r.path);
      assert.equal(r.auth, null, r.path);
    }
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
