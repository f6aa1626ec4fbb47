// The flat map's view, input, layers, painting and drawing tools in chromium.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { clean } from "./kit.mjs";
import { useMapServer, mapPage, shot, frames, near } from "./mapkit.mjs";

const env = useMapServer();
const FIXTURE = JSON.parse(readFileSync(new URL("../fixtures/map-shapes.json", import.meta.url), "utf8"));
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const close = (a, b, tol = 1e-4) => Math.abs(a - b) <= tol;

async function mount(page, options = "{}") {
  await page.evaluate(`(async () => {
    window.mod = await import("/js/map/map.js");
    window.m = new mod.VuoMap(document.getElementById("m"), ${options});
    await new Promise((r) => m.on("ready", r));
  })()`);
  await frames(page);
}
const view = (page) => page.evaluate(() => m.getView());

describe("map view and input", () => {
  it("clamps, fits, zooms and pans by keys and the wheel", async () => {
    const { context, page } = await mapPage(env);
    await mount(page);
    await page.evaluate(() => m.setView({ center: [0, 85], zoom: 0 }));
    let v = await view(page);
    assert.ok(close(v.zoom, 1.6439) && close(v.center[0], 0) && close(v.center[1], 40.9799), JSON.stringify(v));
    await page.evaluate(() => m.setView({ center: [0, 0], zoom: 25 }));
    assert.equal((await view(page)).zoom, 19);
    await page.evaluate(() => m.fitBounds([-10, -10, 10, 10]));
    v = await view(page);
    assert.ok(close(v.center[0], 0) && close(v.center[1], 0) && close(v.zoom, 5.185, 0.001), JSON.stringify(v));
    await page.evaluate(() => m.fitBounds([3, 3, 3, 3]));
    assert.equal((await view(page)).zoom, 16);
    await page.evaluate(() => m.setView({ center: [0, 0], zoom: 3 }));
    await page.locator("#m canvas").focus();
    await page.keyboard.press("+");
    assert.equal((await view(page)).zoom, 4);
    await page.keyboard.press("-");
    assert.equal((await view(page)).zoom, 3);
    await page.keyboard.press("ArrowRight");
    assert.ok(close((await view(page)).center[0], 14.0625));
    const before = await page.evaluate(() => [m.zoom, m.toLonLat(200, 150)]);
    await page.mouse.move(200, 150);
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((z) => m.zoom !== z, before[0]);
    const after = await page.evaluate(() => [m.zoom, m.toLonLat(200, 150)]);
    assert.ok(close(after[0] - before[0], 0.6), "wheel zoom " + (after[0] - before[0]));
    assert.ok(close(after[1][0], before[1][0], 1e-6) && close(after[1][1], before[1][1], 1e-6), "the ground under the pointer stays");
    await clean(page);
    await context.close();
  });

  it("tells clicks from drags, hit-tests features and survives a throwing listener", async () => {
    const { context, page } = await mapPage(env);
    const logs = [];
    page.on("console", (msg) => logs.push(msg.text()));
    await mount(page, "{ center: [0, 0], zoom: 4 }");
    await page.evaluate(() => {
      window.clicks = [];
      window.moves = 0;
      m.on("click", (e) => clicks.push({ lonlat: e.lonlat, ids: e.features.map((f) => f.id), hits: e.hits.length, point: e.point }));
      m.on("move", () => { throw new Error("boom"); });
      m.on("move", () => moves++);
      const ring = (x0, y0, x1, y1) => [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]];
      const pts = Array.from({ length: 12 }, (_, i) => ({ type: "Feature", id: "p" + i, properties: {}, geometry: { type: "Point", coordinates: m.toLonLat(600, 100) } }));
      m.addLayer({ type: "geojson", data: { type: "FeatureCollection", features: [
        { type: "Feature", id: "dot", properties: {}, geometry: { type: "Point", coordinates: m.toLonLat(400, 300) } },
        { type: "Feature", id: "ring", properties: {}, geometry: { type: "Polygon", coordinates: [ring(...m.toLonLat(100, 500), ...m.toLonLat(300, 400)), ring(...m.toLonLat(180, 470), ...m.toLonLat(220, 430))] } },
        ...pts,
      ] } });
    });
    await frames(page);
    const press = async (x, y, dx) => {
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y, { steps: 2 });
      await page.mouse.up();
      await frames(page, 2);
    };
    await press(408, 300, 0);
    await press(410, 300, 0);
    await press(120, 450, 0);
    await press(200, 450, 0);
    await press(600, 100, 0);
    const c = await page.evaluate(() => clicks);
    assert.deepEqual(c.map((x) => x.ids), [["dot"], [], ["ring"], [], ["p11", "p10", "p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"]]);
    assert.deepEqual(c[0].point, [408, 300]);
    assert.equal(c[4].hits, 10);
    await press(50, 50, 3);
    assert.equal(await page.evaluate(() => clicks.length), 6, "a press moved 3 px is a click");
    const centre = (await view(page)).center;
    await press(50, 50, 5);
    assert.equal(await page.evaluate(() => clicks.length), 6, "a press moved 5 px is a drag");
    assert.ok((await view(page)).center[0] < centre[0], "the drag moved the map");
    assert.ok(logs.some((l) => l.startsWith("map handler failed")), logs.join("\n"));
    assert.ok(await page.evaluate(() => moves > 0));
    await context.close();
  });

  it("flies, stops a flight on a press and jumps under reduced motion", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, "{ center: [0, 0], zoom: 3 }");
    const flown = await page.evaluate(async () => {
      const t0 = performance.now();
      await m.flyTo({ center: [30, 10], zoom: 6 });
      return { ms: performance.now() - t0, v: m.getView() };
    });
    assert.ok(flown.ms >= 1300 && flown.ms < 4000, "flight took " + flown.ms);
    assert.ok(close(flown.v.center[0], 30) && close(flown.v.center[1], 10) && flown.v.zoom === 6);
    await page.evaluate(() => { window.flight = m.flyTo({ center: [-60, 0], zoom: 3 }).then(() => (window.flew = m.getView())); });
    await settle(300);
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.flew);
    const stopped = await page.evaluate(() => window.flew);
    assert.ok(stopped.center[0] > -59, "stopped short: " + JSON.stringify(stopped));
    await page.emulateMedia({ reducedMotion: "reduce" });
    const jumped = await page.evaluate(async () => {
      const t0 = performance.now();
      await m.flyTo({ center: [10, 10], zoom: 5 });
      return { ms: performance.now() - t0, v: m.getView() };
    });
    assert.ok(jumped.ms < 200 && close(jumped.v.center[0], 10) && jumped.v.zoom === 5);
    await clean(page);
    await context.close();
  });
});

describe("map layers", () => {
  it("loads a source layer by view, once per settled view, and again when cut short", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, `{ center: [0, 0], zoom: 3, loader: (layer, bbox, signal) => new Promise((resolve) => {
      window.loads.push({ source: layer.source, bbox, signal, resolve, at: performance.now() });
    }) }`);
    await page.evaluate(() => { window.loads = []; window.done = []; m.on("layerload", (e) => done.push(e)); });
    await page.evaluate(async () => {
      m.addLayer({ id: "s", type: "source", source: "x" });
      for (const c of [[10, 0], [20, 5], [5, 5], [-10, 0], [0, 0]]) {
        m.setView({ center: c, zoom: 3 });
        // The time of the view itself: a busy machine may run the pause below late.
        window.lastView = performance.now();
        await new Promise((r) => setTimeout(r, 100));
      }
    });
    await page.waitForFunction(() => loads.length === 1);
    await settle(400);
    const first = await page.evaluate(() => ({ n: loads.length, bbox: loads[0].bbox, wait: loads[0].at - lastView }));
    assert.equal(first.n, 1);
    assert.ok(first.wait >= 240, "waited " + first.wait);
    [-105.46875, -69.83829, 105.46875, 69.83829].forEach((v, i) => assert.ok(close(first.bbox[i], v), JSON.stringify(first.bbox)));
    await page.evaluate(() => loads[0].resolve({ type: "FeatureCollection", features: [{ type: "Feature", properties: {}, geometry: { type: "Point", coordinates: [1, 1] } }] }));
    await page.waitForFunction(() => done.length === 1);
    assert.deepEqual(await page.evaluate(() => done[0]), { id: "s", count: 1, truncated: false });
    const count = () => page.evaluate(() => loads.length);
    await page.evaluate(() => m.setView({ center: [30, 0], zoom: 3 }));
    await settle(500);
    assert.equal(await count(), 1, "inside the loaded box");
    await page.evaluate(() => m.setView({ center: [40, 0], zoom: 3 }));
    await page.waitForFunction(() => loads.length === 2);
    await page.evaluate(() => m.setView({ center: [-40, 0], zoom: 3 }));
    await page.waitForFunction(() => loads.length === 3);
    assert.equal(await page.evaluate(() => loads[1].signal.aborted), true, "the newer load aborts the older");
    await page.evaluate(() => loads[2].resolve({ type: "FeatureCollection", features: [], truncated: true }));
    await page.waitForFunction(() => done.length === 2);
    assert.equal(await page.evaluate(() => done[1].truncated), true);
    await page.evaluate(() => m.setView({ center: [-40, 0], zoom: 3.5 }));
    await settle(500);
    assert.equal(await count(), 3, "half a zoom is not enough");
    await page.evaluate(() => m.setView({ center: [-40, 0], zoom: 4 }));
    await page.waitForFunction(() => loads.length === 4);
    await clean(page);
    await context.close();
  });

  it("asks the server for source, picture and grid layers and reports their failures", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, "{ center: [0, 0], zoom: 3 }");
    await page.evaluate(() => { window.errors = []; m.on("layererror", (e) => errors.push(e)); });
    await page.evaluate(() => m.addLayer({ id: "s", type: "source", source: "abc" }));
    await page.waitForFunction(() => errors.length >= 1);
    const post = page.requests.find((r) => r.url().endsWith("/api/v1/commands/sources.features"));
    assert.ok(post, "asked sources.features");
    const body = JSON.parse(post.postData());
    assert.deepEqual(Object.keys(body).sort(), ["bbox", "limit", "source"]);
    assert.equal(body.limit, 5000);
    assert.equal(body.source, "abc");
    const first = await page.evaluate(() => errors[0]);
    assert.equal(first.id, "s");
    assert.match(first.message, /source not found|sign in/);
    await page.evaluate(() => m.addLayer({ id: "r", type: "raster", file: "f1" }));
    await page.waitForFunction(() => errors.some((e) => e.id === "r"));
    const asks = () => page.requests.filter((r) => r.url().endsWith("/commands/geo.raster_tiles"));
    assert.deepEqual(JSON.parse(asks()[0].postData()), { file: "f1" });
    assert.equal((await page.evaluate(() => errors.find((e) => e.id === "r"))).message, "The picture could not be loaded.");
    for (let i = 0; i < 50; i++) {
      await page.evaluate((k) => m.setView({ center: [(k % 10) * 3, 0], zoom: 3 }), i);
      await settle(200);
    }
    assert.equal(asks().length, 1, "no more asks after a failure");
    await page.evaluate(() => m.addLayer({ id: "g", type: "grid", file: "f2" }));
    await page.waitForFunction(() => errors.some((e) => e.id === "g"));
    assert.equal((await page.evaluate(() => errors.find((e) => e.id === "g"))).message, "The grid could not be loaded.");
    await clean(page);
    await context.close();
  });

  it("paints a grid with the colour ramp and leaves no-data clear", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, `{ center: [0, 0], zoom: 2, controls: false, rasterLoader: async () => ({ width: 2, height: 2, values: [[0, 10], [null, 5]], min: 0, max: 10, bbox: [-60, -40, 60, 40] }) }`);
    await page.evaluate(() => m.addLayer({ type: "grid", file: "g" }));
    await frames(page, 4);
    const pic = await shot(page);
    const bg = [235, 234, 229];
    const over = (c) => c.map((v, i) => Math.round((v * 200 + bg[i] * 55) / 255));
    assert.ok(near(pic.pixel(330, 250), over([30, 60, 140])), "lowest: " + pic.pixel(330, 250));
    assert.ok(near(pic.pixel(470, 250), over([210, 50, 40])), "highest: " + pic.pixel(470, 250));
    assert.ok(near(pic.pixel(330, 350), bg), "no data: " + pic.pixel(330, 350));
    await clean(page);
    await context.close();
  });
});

describe("map painting", () => {
  it("clusters over 200 points, limits labels, refuses a self-compare and highlights by id", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, "{ center: [0, 0], zoom: 3, controls: false }");
    const at = (n) => page.evaluate((k) => {
      const features = Array.from({ length: k }, () => ({ type: "Feature", properties: { color: "#cc0000" }, geometry: { type: "Point", coordinates: [0, 0] } }));
      if (m.rec("pts")) m.setGeojson("pts", { type: "FeatureCollection", features });
      else m.addLayer({ id: "pts", type: "geojson", data: { type: "FeatureCollection", features } });
    }, n);
    const bg = [235, 234, 229];
    await at(201);
    await frames(page);
    let pic = await shot(page);
    assert.ok(!near(pic.pixel(411, 311), bg, 10), "a cluster reaches 15 px: " + pic.pixel(411, 311));
    await at(200);
    await frames(page);
    pic = await shot(page);
    assert.ok(near(pic.pixel(411, 311), bg), "a single dot does not: " + pic.pixel(411, 311));
    assert.ok(!near(pic.pixel(400, 300), bg, 10), "the dot is drawn");
    const labels = await page.evaluate(async () => {
      m.removeLayer("pts");
      const long = "L".repeat(50);
      const features = Array.from({ length: 300 }, (_, i) => ({ type: "Feature", properties: { name: long + i }, geometry: { type: "LineString", coordinates: [[-60 + (i % 20) * 6, -30 + Math.floor(i / 20) * 4], [-58 + (i % 20) * 6, -30 + Math.floor(i / 20) * 4]] } }));
      m.addLayer({ id: "lines", type: "geojson", data: { type: "FeatureCollection", features }, style: { label_field: "name" } });
      const seen = [];
      const fill = CanvasRenderingContext2D.prototype.fillText;
      CanvasRenderingContext2D.prototype.fillText = function (t, ...rest) { if (String(t).startsWith("L")) seen.push(String(t)); return fill.call(this, t, ...rest); };
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      m.requestRender();
      seen.length = 0;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      CanvasRenderingContext2D.prototype.fillText = fill;
      return { n: seen.length, longest: Math.max(...seen.map((s) => [...s].length)) };
    });
    assert.equal(labels.n, 250);
    assert.equal(labels.longest, 40);
    assert.equal(await page.evaluate(() => m.setCompare({ left: "lines", right: "lines" })), false);
    await page.evaluate(() => {
      m.removeLayer("lines");
      const pt = (x, extra) => ({ type: "Feature", properties: { ...extra.properties }, ...(extra.id ? { id: extra.id } : {}), geometry: { type: "Point", coordinates: m.toLonLat(x, 300) } });
      m.addLayer({ type: "geojson", style: { color: "#00aa00" }, data: { type: "FeatureCollection", features: [pt(200, { id: "a" }), pt(300, { properties: { id: "b" } }), pt(400, { properties: { fid: "c" } }), pt(500, { id: "d" })] } });
      m.highlight(["a", "b", "c"]);
    });
    await frames(page);
    pic = await shot(page);
    const accent = await page.evaluate(() => m.palette.accent.match(/\d+/g).map(Number));
    for (const x of [200, 300, 400]) assert.ok(near(pic.pixel(x, 300), accent, 6), x + ": " + pic.pixel(x, 300));
    assert.ok(near(pic.pixel(500, 300), [0, 170, 0], 6), "not highlighted: " + pic.pixel(500, 300));
    await clean(page);
    await context.close();
  });
});

describe("map drawing", () => {
  it("draws points, lines, polygons, rectangles and circles from clicks and keys", async () => {
    const { context, page } = await mapPage(env);
    await mount(page, "{ center: [0, 0], zoom: 4, controls: false }");
    const err = await page.evaluate(() => { try { m.draw("hexagon"); return null; } catch (e) { return e.message; } });
    assert.match(err, /^Unknown drawing mode/);
    assert.match(err, /hexagon/);
    await page.evaluate(() => {
      window.done = [];
      window.cancels = 0;
      window.drawn = [];
      m.on("draw", (g) => drawn.push(g));
      window.start = (mode) => m.draw(mode, { onDone: (g) => done.push(g), onCancel: () => cancels++ });
    });
    const click = async (x, y) => {
      await page.mouse.click(x, y);
      await frames(page, 1);
    };
    const vertices = () => page.evaluate(() => (m.drawState ? m.drawState.vertices.length : -1));
    await page.evaluate(() => start("polygon"));
    await click(300, 200);
    await click(500, 200);
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => done.length), 0, "two corners are not enough");
    await click(502, 201);
    assert.equal(await vertices(), 2, "a click 3 px from the last vertex adds nothing");
    await click(500, 400);
    await click(300, 400);
    await page.keyboard.press("Backspace");
    assert.equal(await vertices(), 3);
    await page.keyboard.press("Enter");
    const poly = await page.evaluate(() => ({ g: done[0], drawn: drawn[0], want: [m.toLonLat(300, 200), m.toLonLat(500, 200), m.toLonLat(500, 400)] }));
    assert.equal(poly.g.type, "Polygon");
    const ring = poly.g.coordinates[0];
    assert.equal(ring.length, 4);
    assert.deepEqual(ring[3], ring[0]);
    poly.want.forEach((p, i) => assert.ok(close(ring[i][0], p[0], 1e-6) && close(ring[i][1], p[1], 1e-6), JSON.stringify([ring[i], p])));
    assert.deepEqual(poly.drawn, poly.g);
    await page.evaluate(() => start("line"));
    await click(100, 100);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => cancels), 1);
    await page.evaluate(() => start("line"));
    await page.evaluate(() => start("point"));
    assert.equal(await page.evaluate(() => cancels), 2, "starting another mode cancels");
    await click(250, 250);
    assert.equal(await page.evaluate(() => done[1].type), "Point");
    await page.evaluate(() => start("rectangle"));
    await click(500, 200);
    await click(300, 400);
    const rect = await page.evaluate(() => ({ g: done[2], a: m.toLonLat(300, 400), b: m.toLonLat(500, 200) }));
    const [w, s] = rect.a;
    const [e, n] = rect.b;
    const want = [[w, s], [e, s], [e, n], [w, n], [w, s]];
    rect.g.coordinates[0].forEach((p, i) => assert.ok(close(p[0], want[i][0], 1e-6) && close(p[1], want[i][1], 1e-6)));
    await page.evaluate(() => start("circle"));
    await click(400, 300);
    await click(450, 300);
    assert.equal(await page.evaluate(() => done[3].coordinates[0].length), 65);
    await clean(page);
    await context.close();
  });

  it("makes the checked-in shapes from their clicks", async () => {
    const { context, page } = await mapPage(env);
    const v = FIXTURE.view;
    await mount(page, `{ center: ${JSON.stringify(v.center)}, zoom: ${v.zoom}, controls: false }`);
    for (const shape of FIXTURE.shapes.filter((s) => s.mode)) {
      await page.evaluate((mode) => { window.got = null; m.draw(mode, { onDone: (g) => { window.got = g; } }); }, shape.mode);
      for (const [x, y] of shape.clicks) {
        await page.mouse.click(x, y);
        await frames(page, 1);
      }
      await page.keyboard.press("Enter");
      const got = await page.evaluate(() => window.got);
      const flat = (c) => (Array.isArray(c[0]) ? c.flatMap(flat) : [c]);
      assert.equal(got.type, shape.geometry.type, shape.name);
      const a = flat(got.coordinates);
      const b = flat(shape.geometry.coordinates);
      assert.equal(a.length, b.length, shape.name);
      a.forEach((p, i) => assert.ok(close(p[0], b[i][0], 1e-6) && close(p[1], b[i][1], 1e-6), `${shape.name} #${i}`));
    }
    await clean(page);
    await context.close();
  });
});
