// Map backgrounds from the layer catalogue and the source preview map, against the real server and the tile stand-in.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { startServer, apiLogin, api, clean, withToken } from "./kit.mjs";
import { useMapServer, frames } from "./mapkit.mjs";
import { readPng } from "./tiles.mjs";

const env = useMapServer();

async function call(server, token, name, body = {}) {
  const r = await api(server, token, "POST", "commands/" + name, body);
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data;
}

async function pointsSource(server, token, name) {
  const made = await api(server, token, "POST", "sources", { name, style: { color: "#ff00ff", width: 2 } });
  assert.equal(made.status, 201, JSON.stringify(made.data));
  const features = [];
  for (let i = 0; i < 40; i++) {
    features.push({ type: "Feature", geometry: { type: "Point", coordinates: [10 + (i % 10) * 0.1, 50 + Math.floor(i / 10) * 0.1] }, properties: { name: "p" + (i + 1), color: "#ff00ff" } });
  }
  await call(server, token, "sources.add_features", { source: made.data.id, features: { type: "FeatureCollection", features } });
  return made.data.id;
}

// A signed-in page at device scale 1 on `path`, counting only what the page asks after it was opened.
async function openAt(server, token, path) {
  env.tiles.reset();
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 860 }, deviceScaleFactor: 1, baseURL: server.base, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.problems = [];
  page.requests = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("request", (r) => page.requests.push(r));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations = window.__violations || []).push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  await withToken(page, token, path);
  return { context, page };
}

const catalogAsks = (page) => page.requests.filter((r) => r.url().endsWith("/api/v1/commands/maps.layer_catalog")).length;

async function mapShot(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { png: readPng(await page.screenshot({ clip: box })), box };
}

function countPixels(png, [r, g, b], tol = 40) {
  let n = 0;
  for (let y = 0; y < png.height; y++) {
    for (let x = 0; x < png.width; x++) {
      const [pr, pg, pb] = png.pixel(x, y);
      if (Math.abs(pr - r) <= tol && Math.abs(pg - g) <= tol && Math.abs(pb - b) <= tol) n += 1;
    }
  }
  return n;
}

async function previewDrawn(page) {
  await page.waitForFunction(() => document.querySelector(".source-map canvas"), null, { timeout: 10000 }).catch(async (e) => {
    throw new Error(e.message + "\n" + (await page.evaluate(() => location.hash + " " + document.querySelector("#app")?.innerText.slice(0, 1500))));
  });
  await frames(page, 10);
  await new Promise((r) => setTimeout(r, 800));
  await frames(page, 5);
}

describe("map backgrounds", () => {
  it("lists the two map commands in the catalogue", async () => {
    const text = String((await api(env.server, env.admin, "GET", "catalog")).data);
    assert.match(text, /maps\.layer_catalog/);
    assert.match(text, /maps\.feature_info/);
  });

  it("draws the seeded background and the source's points on its preview", async () => {
    const sid = await pointsSource(env.server, env.admin, "Bar points");
    const { context, page } = await openAt(env.server, env.admin, "/sources/" + sid);
    await previewDrawn(page);
    assert.equal(catalogAsks(page), 1, "the catalogue is asked once for the page");
    assert.ok(env.tiles.log.some((t) => t.name === "base"), "tiles of the seeded server were asked");
    const { png } = await mapShot(page, ".source-map");
    assert.ok(countPixels(png, [255, 0, 255]) > 40, "the points are drawn in magenta");
    await clean(page);
    await context.close();
  });

  it("draws the background under the geometry field of a new area", async (t) => {
    if (!(await api(env.server, env.admin, "GET", "meta")).data.resources.some((r) => r.name === "aois")) return t.skip("waits for the resource \"aois\"");
    const { context, page } = await openAt(env.server, env.admin, "/aois/new");
    await page.waitForSelector(".qm-picker-map canvas");
    await frames(page, 10);
    await page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(catalogAsks(page), 1);
    assert.ok(env.tiles.log.some((t) => t.name === "base"), "tiles of the seeded server were asked");
    await clean(page);
    await context.close();
  });

  it("never chooses a switched-off server", async () => {
    const sid = await pointsSource(env.server, env.admin, "Switch points");
    const first = await api(env.server, env.admin, "POST", "map_servers", { name: "A local base", url: env.tiles.template("other"), basemap: true, cost: "free" });
    assert.equal(first.status, 201, JSON.stringify(first.data));
    let { context, page } = await openAt(env.server, env.admin, "/sources/" + sid);
    await previewDrawn(page);
    assert.ok(env.tiles.log.some((t) => t.name === "other"), "the first free background is drawn");
    assert.ok(!env.tiles.log.some((t) => t.name === "base"));
    await context.close();

    await api(env.server, env.admin, "PATCH", "map_servers/" + first.data.id, { enabled: false });
    ({ context, page } = await openAt(env.server, env.admin, "/sources/" + sid));
    await previewDrawn(page);
    assert.ok(!env.tiles.log.some((t) => t.name === "other"), "the switched-off server is not asked");
    assert.ok(env.tiles.log.some((t) => t.name === "base"));
    await clean(page);
    await context.close();
    await api(env.server, env.admin, "DELETE", "map_servers/" + first.data.id);
  });

  it("shows only the graticule when the folder has no background", async () => {
    const server = await startServer({ env: { VUO_BASEMAP_URL: "" } });
    try {
      const token = await apiLogin(server);
      const catalog = await call(server, token, "maps.layer_catalog");
      assert.deepEqual(catalog.servers, []);
      const sid = await pointsSource(server, token, "Bare points");
      const { context, page } = await openAt(server, token, "/sources/" + sid);
      await previewDrawn(page);
      const outside = page.requests.map((r) => r.url()).filter((u) => !u.startsWith(server.base) && !/^(data|blob):/.test(u));
      assert.deepEqual(outside, []);
      assert.equal(env.tiles.log.length, 0);
      await clean(page);
      await context.close();
    } finally {
      await server.stop();
    }
  });
});
