// The flat map in chromium against the real server, with tiles from the loopback stand-in.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { clean } from "./kit.mjs";
import { useMapServer, mapPage, basemap, shot, frames, near, tilesSettled } from "./mapkit.mjs";
import { tileColor } from "./tiles.mjs";

const env = useMapServer();
const WEB = fileURLToPath(new URL("../../../web/", import.meta.url));
const sortTiles = (list) => list.map((t) => `${t.z}/${t.x}/${t.y}`).sort();
const grid = (z, xs, ys) => xs.flatMap((x) => ys.map((y) => `${z}/${x}/${y}`)).sort();
const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

async function mount(page, options = "{}") {
  await page.evaluate(`(async () => {
    const mod = await import("/js/map/map.js");
    window.mod = mod;
    window.m = new mod.VuoMap(document.getElementById("m"), ${options});
    await new Promise((r) => window.m.on("ready", r));
  })()`);
  await frames(page);
}

describe("map files", () => {
  it("serves the ten files with their types and no HTML parsing", async () => {
    assert.deepEqual(readdirSync(WEB + "js/map").sort(), ["draw.js", "geo.js", "geopicker.js", "globe-feeds.js", "globe.js", "layers.js", "map.css", "map.js", "placesearch.js", "preview.js"]);
    const js = await fetch(env.server.base + "/js/map/map.js");
    assert.equal(js.status, 200);
    assert.equal(js.headers.get("content-type"), "text/javascript; charset=utf-8");
    assert.equal(js.headers.get("etag").length, 18);
    assert.equal(await js.text(), readFileSync(WEB + "js/map/map.js", "utf8"));
    const css = await fetch(env.server.base + "/js/map/map.css");
    assert.equal(css.headers.get("content-type"), "text/css; charset=utf-8");
    for (const dir of ["js/map", "js/pages-map"]) {
      for (const f of readdirSync(WEB + dir)) assert.doesNotMatch(readFileSync(WEB + dir + "/" + f, "utf8"), /innerHTML|insertAdjacentHTML|outerHTML/, f);
    }
    assert.doesNotMatch(readFileSync(WEB + "js/map/geo.js", "utf8"), /^\s*import\b/m);
  });
});

describe("map mounting and controls", () => {
  it("fills the element, emits ready once, follows the theme and shows its controls", async () => {
    const { context, page } = await mapPage(env);
    await page.evaluate(() => { window.__copied = []; navigator.clipboard.writeText = async (t) => { window.__copied.push(t); }; });
    await page.evaluate(`(async () => {
      window.mod = await import("/js/map/map.js");
      const { VuoMap } = window.mod;
      window.readies = 0;
      window.m = new VuoMap(document.getElementById("m"));
      m.on("ready", () => readies++);
      await new Promise((r) => setTimeout(r, 100));
      await new Promise((r) => m.on("ready", () => { readies++; r(); }));
    })()`);
    await frames(page);
    assert.equal(await page.evaluate(() => [document.querySelectorAll("#m canvas").length, window.readies].join()), "1,2");
    assert.ok(near((await shot(page)).pixel(400, 300), [235, 234, 229]), "light --surface-2");
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await frames(page);
    assert.ok(near((await shot(page)).pixel(400, 300), [20, 24, 46]), "dark --surface-2");
    const readout = page.locator("#m .qm-coords");
    assert.equal(await readout.textContent(), "20.00000, 20.00000  ·  zoom 2.0");
    assert.equal(await readout.getAttribute("title"), "Copy this place");
    await readout.click();
    assert.deepEqual(await page.evaluate(() => window.__copied), ["20.000000, 20.000000"]);
    await page.evaluate(() => m.setView({ center: [0, 0], zoom: 5 }));
    await frames(page);
    assert.equal(await page.locator("#m .qm-scale-text").textContent(), "200 km");
    const px = await page.evaluate(() => document.querySelector("#m .qm-scale-bar").getBoundingClientRect().width);
    assert.ok(Math.abs(px - 41) < 1.5, "scale bar " + px);
    await page.evaluate(() => m.setView({ center: [0, 0], zoom: 15 }));
    await frames(page);
    assert.equal(await page.locator("#m .qm-scale-text").textContent(), "200 m");
    await page.evaluate(() => { m.destroy(); window.m = new mod.VuoMap(document.getElementById("m"), { controls: ["zoom", "scale"] }); });
    assert.equal(await page.locator("#m .qm-coords").count(), 0);
    await page.evaluate(() => { localStorage.setItem("vuo.lang", "ar"); });
    await page.reload();
    await page.waitForSelector("#app .page");
    const dir = await page.evaluate(async () => {
      const el = document.createElement("div");
      el.style.cssText = "width:300px;height:200px";
      document.body.append(el);
      const { VuoMap } = await import("/js/map/map.js");
      new VuoMap(el);
      return [document.documentElement.dir, getComputedStyle(el).direction];
    });
    assert.deepEqual(dir, ["rtl", "ltr"]);
    await clean(page);
    await context.close();
  });
});

describe("map tiles", () => {
  it("asks for exactly the tiles in view, with the site as referrer, and stands in parents", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, `{ center: [0, 0], zoom: 3, basemap: ${JSON.stringify(basemap(env))} }`);
    await tilesSettled(page);
    await settle(200);
    const log = env.tiles.log;
    assert.deepEqual(sortTiles(log), grid(3, range(2, 5), range(2, 5)));
    assert.ok(log.every((t) => t.referer === env.server.base + "/"), JSON.stringify(log[0]));
    await page.evaluate(() => m.setView({ center: [45, 0], zoom: 3 }));
    await tilesSettled(page);
    assert.deepEqual(sortTiles(log.slice(16)), grid(3, [6], range(2, 5)));
    let pic = await shot(page);
    assert.ok(near(pic.pixel(400, 300), tileColor(3, 4, 4)), "the tile's own colour: " + pic.pixel(400, 300));
    env.tiles.hold = (t) => (t.z === 4 ? 3000 : 0);
    await page.locator("#m canvas").focus();
    await page.keyboard.press("+");
    await frames(page);
    pic = await shot(page);
    // At zoom 4 the middle is tile (10, 8), whose parent is z 3 (5, 4).
    assert.ok(near(pic.pixel(400, 300), tileColor(3, 5, 4)), "the parent stands in: " + pic.pixel(400, 300));
    await tilesSettled(page);
    assert.deepEqual(sortTiles(log.slice(20)), grid(4, range(8, 11), range(6, 9)));
    const outside = page.requests.filter((r) => !r.url().startsWith(env.server.base) && !r.url().startsWith(env.tiles.base) && !r.url().startsWith("data:"));
    assert.deepEqual(outside.map((r) => r.url()), []);
    await clean(page);
    await context.close();
  });

  it("leaves a refused tile blank and darkens only street basemaps on the dark theme", async () => {
    const { context, page } = await mapPage(env);
    env.tiles.refuse = (t) => t.z === 3 && t.x === 4 && t.y === 4;
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await mount(page, `{ center: [0, 0], zoom: 3, basemap: ${JSON.stringify(basemap(env))} }`);
    await tilesSettled(page);
    let pic = await shot(page);
    assert.ok(near(pic.pixel(450, 350), [20, 24, 46]), "refused tile stays background: " + pic.pixel(450, 350));
    const other = pic.pixel(200, 200);
    assert.ok(!near(other, tileColor(3, 3, 3), 6), "drawn through the dark filter: " + other);
    await page.evaluate((b) => m.setBasemap(b), basemap(env, { name: "Satellite imagery" }));
    await tilesSettled(page);
    pic = await shot(page);
    assert.ok(near(pic.pixel(200, 200), tileColor(3, 3, 3)), "pictures are not darkened: " + pic.pixel(200, 200));
    await clean(page);
    await context.close();
  });

  it("asks nothing below a server's lowest zoom and stretches its highest", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, `{ center: [0, 0], zoom: 3, serverResolver: (id) => ({
      deep: { id: "deep", name: "Deep", url: "${env.tiles.template("deep")}", min_zoom: 6 },
      shallow: { id: "shallow", name: "Shallow", url: "${env.tiles.template("shallow")}", max_zoom: 4 },
    })[id] }`);
    await page.evaluate(() => m.addLayer({ type: "server", server: "deep" }));
    for (const z of [3, 4, 5, 5.49]) {
      await page.evaluate((zoom) => m.setView({ center: [0, 0], zoom }), z);
      await frames(page);
    }
    await settle(200);
    assert.equal(env.tiles.log.filter((t) => t.name === "deep").length, 0);
    await page.evaluate(() => m.setView({ center: [0, 0], zoom: 6 }));
    await tilesSettled(page);
    const deep = env.tiles.log.filter((t) => t.name === "deep");
    assert.ok(deep.length > 0 && deep.length <= 20 && deep.every((t) => t.z === 6), sortTiles(deep).join(" "));
    await page.evaluate(() => m.addLayer({ type: "server", server: "shallow" }));
    await tilesSettled(page);
    const shallow = env.tiles.log.filter((t) => t.name === "shallow");
    assert.ok(shallow.length > 0 && shallow.every((t) => t.z === 4), sortTiles(shallow).join(" "));
    await clean(page);
    await context.close();
  });
});
