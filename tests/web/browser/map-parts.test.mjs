// The geometry picker, the place search, the globe and the preview map in chromium.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { clean } from "./kit.mjs";
import { useMapServer, mapPage, basemap, shot, frames, near } from "./mapkit.mjs";

const env = useMapServer();
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const SQUARE = { type: "Polygon", coordinates: [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]] };

describe("geometry picker", () => {
  it("replaces the form's geometry box with a drawing map", async () => {
    const { context, page } = await mapPage(env);
    const shown = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      const f = Vuo.ui.form([{ name: "area", kind: "geo", label: "Area" }], {});
      document.getElementById("m").append(f.el);
      window.form = f;
      const bar = f.el.querySelector("[role=toolbar]");
      const map = f.el.querySelector(".qm");
      return {
        bar: bar.getAttribute("aria-label"),
        height: map.getBoundingClientRect().height,
        below: bar.getBoundingClientRect().bottom <= map.getBoundingClientRect().top,
        tools: [...bar.querySelectorAll(".qm-tool")].map((b) => b.textContent),
        clearDisabled: [...bar.querySelectorAll("button")].find((b) => b.textContent === "Clear").disabled,
        desc: f.el.querySelector(".qm-picker-desc").textContent,
      };
    });
    assert.deepEqual(shown, { bar: "Drawing tools", height: 300, below: true, tools: ["Point", "Line", "Area", "Rectangle", "Circle"], clearDisabled: true, desc: "Nothing drawn yet." });
    const offered = await page.evaluate(async () => {
      const { modesFor } = await import("/js/map/geopicker.js");
      return [modesFor(["Polygon"]), modesFor(["point", "LineString"]), modesFor(undefined)].map((l) => l.map((t) => t.label));
    });
    assert.deepEqual(offered, [["Area", "Rectangle", "Circle"], ["Point", "Line"], ["Point", "Line", "Area", "Rectangle", "Circle"]]);
    const described = await page.evaluate(async (square) => {
      const c = window.form.controls.area;
      const out = [];
      const desc = () => window.form.el.querySelector(".qm-picker-desc").textContent;
      c.set({ type: "Feature", properties: {}, geometry: { type: "Point", coordinates: [55.3, 25.2] } });
      out.push(desc(), JSON.stringify(c.get()));
      c.set(square);
      out.push(desc());
      c.set({ type: "LineString", coordinates: [[0, 0], [1, 0]] });
      out.push(desc());
      return out;
    }, SQUARE);
    assert.deepEqual(described, ["Point at 25.20000, 55.30000", JSON.stringify({ type: "Point", coordinates: [55.3, 25.2] }), "Area of 12,364 km², 445 km around", "Line of 111 km"]);
    const hints = await page.evaluate(async () => {
      const el = window.form.el;
      const out = [];
      for (const b of el.querySelectorAll(".qm-tool")) {
        b.click();
        out.push(el.querySelector(".qm-picker-desc").textContent);
      }
      return out;
    });
    assert.deepEqual(hints, ["Click the map to place the point.", "Click to add points. Double click to finish.", "Click to add corners. Double click to finish.", "Click two opposite corners.", "Click the centre, then click the edge."]);
    await clean(page);
    await context.close();
  });

  it("draws into onChange, edits as text and goes away on destroy", async () => {
    const { context, page } = await mapPage(env);
    await page.evaluate(async () => {
      const { geoPicker } = await import("/js/map/geopicker.js");
      window.changes = [];
      window.box = document.getElementById("m");
      window.p = geoPicker(box, { types: ["Point"], onChange: (v) => changes.push(v) });
    });
    await frames(page);
    await page.locator(".qm-tool", { hasText: "Point" }).click();
    const mapBox = await page.locator(".qm-picker-map").boundingBox();
    await page.mouse.click(mapBox.x + 400, mapBox.y + 150);
    const drawn = await page.evaluate(() => ({ n: changes.length, type: changes[0] && changes[0].type, got: p.get() && p.get().type }));
    assert.deepEqual(drawn, { n: 1, type: "Point", got: "Point" });
    await page.getByRole("button", { name: "Edit as text" }).click();
    assert.equal(await page.locator(".qm-picker-text").isVisible(), true);
    assert.equal(await page.getByRole("button", { name: "Back to the map" }).count(), 1);
    const text = page.locator(".qm-picker-text");
    const errorLine = page.locator(".qm-picker-error");
    await text.fill("{}");
    assert.equal(await errorLine.textContent(), "That is not a GeoJSON shape. It needs a \"type\" such as \"Polygon\".");
    assert.equal(await page.evaluate(() => p.check()), "That is not a GeoJSON shape. It needs a \"type\" such as \"Polygon\".");
    await text.fill("{");
    assert.equal(await errorLine.textContent(), "That text is not valid JSON.");
    await text.fill("");
    assert.equal(await page.evaluate(() => [p.get(), p.check()].join()), ",");
    await text.fill(JSON.stringify({ type: "Feature", geometry: { type: "Polygon", coordinates: [[[10, 10], [11, 10], [11, 11], [10, 11], [10, 10]]] } }));
    const after = await page.evaluate(() => ({ type: p.get().type, last: changes[changes.length - 1].type, check: p.check() }));
    assert.equal(after.type, "Polygon");
    assert.equal(after.last, "Polygon");
    assert.equal(after.check, null);
    await page.getByRole("button", { name: "Back to the map" }).click();
    await frames(page);
    const zoom = await page.evaluate(() => p.map.getView().zoom);
    assert.ok(zoom > 5, "fitted to the shape once the map shows: " + zoom);
    await page.locator(".qm-picker-text").fill("{").catch(() => {});
    assert.equal(await page.evaluate(() => p.check()), null, "errors count only in text mode");
    await page.evaluate(() => p.destroy());
    assert.equal(await page.evaluate(() => box.children.length), 0);
    await clean(page);
    await context.close();
  });
});

describe("place search", () => {
  it("waits for two characters and a pause, shows the failure and places results", async () => {
    const { context, page } = await mapPage(env);
    await page.evaluate(async () => {
      const { placeSearch, showPlace } = await import("/js/map/placesearch.js");
      const { VuoMap } = await import("/js/map/map.js");
      window.showPlace = showPlace;
      const s = placeSearch({ onPick: () => {} });
      document.body.prepend(s.el);
      s.el.style.cssText = "position:fixed;left:820px;top:10px;width:300px;z-index:99999";
      window.m = new VuoMap(document.getElementById("m"));
    });
    const box = page.getByRole("combobox", { name: "Search a place" });
    assert.equal(await box.getAttribute("placeholder"), "Search a place or type coordinates, like 25.2, 55.3");
    const asks = () => page.requests.filter((r) => r.url().endsWith("/api/v1/commands/geo.search_place"));
    await box.pressSequentially("P");
    await settle(1000);
    assert.equal(asks().length, 0);
    await box.pressSequentially("ar", { delay: 40 });
    await page.waitForSelector(".qm-search-none");
    assert.equal(asks().length, 1);
    assert.deepEqual(JSON.parse(asks()[0].postData()), { q: "Par", limit: 8 });
    // The place service is off in tests: no country holds "par", so nothing is found and the server says why.
    assert.equal(await page.locator(".qm-search-none").textContent(), "Place names are off on this server; coordinates and countries still work.");
    const placed = await page.evaluate(async () => {
      showPlace(m, { name: "Square", kind: "area", lat: 10.5, lon: 10.5, bbox: [10, 10, 11, 11] });
      const v = m.getView();
      return { zoom: v.zoom, b: v.bounds, label: document.querySelector("#m .qm-pin-label").textContent };
    });
    assert.ok(placed.zoom <= 15 && placed.b[0] <= 10 && placed.b[2] >= 11 && placed.b[1] <= 10 && placed.b[3] >= 11, JSON.stringify(placed));
    assert.equal(placed.label, "Square");
    const flown = await page.evaluate(async () => {
      showPlace(m, { name: "Spot", lat: 10.0002, lon: 10.0002, bbox: [10, 10, 10.0004, 10.0004] });
      await new Promise((r) => setTimeout(r, 1700));
      return m.getView().zoom;
    });
    assert.equal(flown, 13);
    await clean(page);
    await context.close();
  });
});

describe("globe", () => {
  it("draws the ball from the flat map's tiles, zooms, turns and never asks a tile twice", async () => {
    // The start page under the test element draws the folder's own background: only the globe's tiles count.
    const globeTiles = () => env.tiles.log.filter((t) => t.name === "globe");
    const { context, page } = await mapPage(env);
    // The start page's own map settles first, so its tile loads do not reorder the globe's.
    await page.waitForLoadState("networkidle");
    await page.evaluate(async (b) => {
      const { VuoMap } = await import("/js/map/map.js");
      const { VuoGlobe } = await import("/js/map/globe.js");
      const { globeFeeds, followMap } = await import("/js/map/globe-feeds.js");
      const hidden = document.createElement("div");
      hidden.style.display = "none";
      document.body.append(hidden);
      window.flat = new VuoMap(hidden, { basemap: b });
      // The order in which the globe asks the flat map for tiles; the stand-in's log can be reordered in flight.
      window.asked = [];
      const seen = new Set();
      const tile = flat.tile.bind(flat);
      flat.tile = (url, name) => {
        if (name === "globe" && !seen.has(url)) {
          seen.add(url);
          window.asked.push(url.split("/").slice(-3).map((v) => parseInt(v, 10)));
        }
        return tile(url, name);
      };
      const el = document.getElementById("m");
      el.style.background = "rgb(255, 0, 255)";
      window.clicks = [];
      window.g = new VuoGlobe(el, { ...globeFeeds(flat), onClick: (e) => clicks.push(e.lonlat) });
      followMap(flat, () => g);
    }, basemap(env, { url: env.tiles.template("globe") }));
    const loaded = () => page.waitForFunction(() => [...flat.cache.tiles.values()].every((t) => t.loaded || t.failed), null, { polling: 50 });
    await loaded();
    await frames(page);
    const asked = await page.evaluate(() => window.asked);
    const first = asked.slice(0, 16);
    assert.ok(first.every(([z]) => z === 2) && new Set(first.map(([, x, y]) => x + "/" + y)).size === 16, "the 16 z 2 tiles first");
    assert.ok(asked.slice(16).every(([z]) => z === 3) && asked.length > 16, "then z 3");
    assert.ok(globeTiles().length >= 16, "the globe's tiles reach the server");
    let pic = await shot(page);
    assert.ok(!near(pic.pixel(400, 300), [255, 0, 255], 10), "the ball: " + pic.pixel(400, 300));
    assert.ok(near(pic.pixel(5, 5), [255, 0, 255]), "transparent outside: " + pic.pixel(5, 5));
    assert.ok(near(pic.pixel(700, 300), [255, 0, 255]), "300 px right is outside at scale 1");
    assert.equal(await page.locator("#m .qm-coords").textContent(), "Move over the globe");
    await page.mouse.move(400, 300);
    assert.equal(await page.locator("#m .qm-coords").textContent(), "20.0000°, 50.0000°");
    await page.mouse.click(400, 300);
    await page.mouse.click(5, 5);
    const c = await page.evaluate(() => clicks);
    assert.equal(c.length, 1);
    assert.ok(Math.abs(c[0][0] - 50) < 1e-6 && Math.abs(c[0][1] - 20) < 1e-6);
    await page.locator("#m canvas").focus();
    await page.keyboard.press("+");
    await frames(page);
    pic = await shot(page);
    assert.ok(!near(pic.pixel(700, 300), [255, 0, 255], 10), "inside after one +: " + pic.pixel(700, 300));
    for (let i = 0; i < 5; i++) await page.keyboard.press("+");
    await frames(page);
    assert.equal(await page.evaluate(() => [g.scale, g.tileZoom()].join()), "6,5");
    await loaded();
    await frames(page, 5);
    await loaded();
    const keys = globeTiles().map((t) => `${t.z}/${t.x}/${t.y}`);
    assert.equal(new Set(keys).size, keys.length, "each tile once");
    assert.ok(globeTiles().every((t) => t.z <= 5));
    const count = globeTiles().length;
    await settle(5000);
    assert.equal(globeTiles().length, count, "no requests while still");
    await page.mouse.move(400, 300);
    await page.mouse.down();
    await page.mouse.move(300, 300, { steps: 4 });
    await page.mouse.up();
    assert.ok(await page.evaluate(() => g.getCenter().lon > 50), "a drag turns it");
    await page.evaluate(() => { g.destroy(); flat.destroy(); });
    assert.equal(await page.evaluate(() => document.getElementById("m").children.length), 0);
    await clean(page);
    await context.close();
  });
});

describe("preview map and destroy", () => {
  it("sizes itself, asks for the source and stops everything on destroy", async () => {
    const { context, page } = await mapPage(env);
    const height = await page.evaluate(async () => {
      const { previewMap } = await import("/js/map/preview.js");
      const el = document.createElement("div");
      el.id = "pv";
      el.style.cssText = "position:fixed;left:0;top:0;width:500px;z-index:99999";
      document.body.append(el);
      window.pv = previewMap(el, "x");
      return el.getBoundingClientRect().height;
    });
    assert.equal(height, 260);
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/commands/sources.features")));
    assert.ok(page.requests.some((r) => r.method() === "GET" && r.url().endsWith("/api/v1/sources/x")));
    const ask = page.requests.find((r) => r.url().endsWith("/commands/sources.features"));
    assert.equal(JSON.parse(ask.postData()).source, "x");
    assert.deepEqual(await page.evaluate(() => pv.layers().map((l) => l.id)), ["src"]);
    await page.evaluate(async (b) => {
      pv.destroy();
      const { VuoMap } = await import("/js/map/map.js");
      window.m = new VuoMap(document.getElementById("m"), { basemap: b });
      m.addLayer({ type: "source", source: "y" });
      await new Promise((r) => setTimeout(r, 50));
      m.destroy();
    }, basemap(env));
    const n = page.requests.length;
    await settle(2000);
    assert.equal(page.requests.length, n, page.requests.slice(n).map((r) => r.url()).join(" "));
    assert.equal(await page.evaluate(() => document.getElementById("m").children.length + document.getElementById("pv").children.length), 0);
    await clean(page);
    await context.close();
  });
});
