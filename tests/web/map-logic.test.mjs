// The map's pure parts under node: the drawing tools, tile sources and zooms, the tile cache's
// keeping rule, the source box, and the checked-in shapes the tools and helpers make.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { project, unproject, rectPolygon, circlePolygon } from "../../web/js/map/geo.js";
import { startDrawing } from "../../web/js/map/draw.js";
import { serverSource, tileZoom, basemapFilter, loadBox, inside, TileCache } from "../../web/js/map/layers.js";

const FIXTURE = JSON.parse(readFileSync(new URL("./fixtures/map-shapes.json", import.meta.url), "utf8"));

function sameShape(got, want, name) {
  assert.equal(got.type, want.type, name);
  const flat = (c) => (Array.isArray(c[0]) ? c.flatMap(flat) : [c]);
  const a = flat(got.coordinates);
  const b = flat(want.coordinates);
  assert.equal(a.length, b.length, name);
  a.forEach((p, i) => assert.ok(Math.abs(p[0] - b[i][0]) <= 1e-6 && Math.abs(p[1] - b[i][1]) <= 1e-6, `${name} #${i}: ${p} vs ${b[i]}`));
}

// Screen geometry of an 800x600 map at the fixture's view, as the map computes it.
function screen(view) {
  const [cx, cy] = project(...view.center);
  const world = 256 * 2 ** view.zoom;
  return {
    toLonLat: ([px, py]) => unproject(cx + (px - view.width / 2) / world, cy + (py - view.height / 2) / world),
    toScreen: ([lon, lat]) => {
      const [x, y] = project(lon, lat);
      return [(x - cx) * world + view.width / 2, (y - cy) * world + view.height / 2];
    },
  };
}

describe("checked-in shapes", () => {
  const s = screen(FIXTURE.view);
  for (const shape of FIXTURE.shapes) {
    it(shape.name, () => {
      let got = null;
      if (shape.mode) {
        const events = [];
        const map = { toScreen: s.toScreen, requestRender() {}, _drawEnded() {}, _emit: (n, g) => events.push([n, g]) };
        const d = startDrawing(map, shape.mode, { onDone: (g) => { got = g; } });
        for (const c of shape.clicks) d.click(s.toLonLat(c));
        if (!got) d.finish();
        assert.deepEqual(events, [["draw", got]]);
      } else if (shape.helper === "rectPolygon") got = { type: "Polygon", coordinates: [rectPolygon(...shape.args)] };
      else got = { type: "Polygon", coordinates: [circlePolygon(...shape.args)] };
      sameShape(got, shape.geometry, shape.name);
      if (shape.geometry.type === "Polygon") {
        const ring = shape.geometry.coordinates[0];
        assert.deepEqual(ring[ring.length - 1], ring[0]);
        assert.ok(ring.every(([lon, lat]) => lon >= -180 && lon <= 180 && lat >= -90 && lat <= 90));
      }
    });
  }
  it("keeps the antimeridian circle one ring that reaches 180", () => {
    const ring = FIXTURE.shapes.find((x) => x.helper === "circlePolygon").geometry.coordinates[0];
    assert.equal(ring.length, 65);
    assert.ok(ring.some(([lon]) => lon === 180));
  });
});

describe("drawing tools", () => {
  const s = screen({ center: [0, 0], zoom: 4, width: 800, height: 600 });
  const draw = (mode, hooks = {}) => startDrawing({ toScreen: s.toScreen, requestRender() {}, _drawEnded() {}, _emit() {} }, mode, hooks);
  it("refuses an unknown mode by name", () => {
    assert.throws(() => draw("hexagon"), /^Error: Unknown drawing mode.*hexagon/);
  });
  it("needs enough vertices, skips near clicks and takes keys", () => {
    const cases = [
      { mode: "line", clicks: [[10, 10]], done: false },
      { mode: "line", clicks: [[10, 10], [60, 10]], done: true, length: 2 },
      { mode: "polygon", clicks: [[10, 10], [60, 10]], done: false },
      { mode: "polygon", clicks: [[10, 10], [60, 10], [63, 10], [60, 60]], done: true, length: 4 },
      { mode: "polygon", clicks: [[10, 10], [60, 10], [60, 60]], keys: ["Backspace"], done: false },
    ];
    for (const c of cases) {
      let got = null;
      let cancelled = false;
      const d = draw(c.mode, { onDone: (g) => { got = g; }, onCancel: () => { cancelled = true; } });
      for (const p of c.clicks) d.click(s.toLonLat(p));
      for (const k of c.keys || []) assert.equal(d.key({ key: k }), true);
      d.key({ key: "Enter" });
      assert.equal(!!got, c.done, JSON.stringify(c));
      const coords = got && (got.type === "Polygon" ? got.coordinates[0] : got.coordinates);
      if (c.length) assert.equal(coords.length, c.length, JSON.stringify(c));
      if (!c.done) {
        d.key({ key: "Escape" });
        assert.equal(cancelled, true);
      }
    }
  });
});

describe("tile sources", () => {
  it("reads the server kinds and dates", () => {
    const cases = [
      [{ url: "https://t/{z}/{x}/{y}.png", kind: "xyz" }, "https://t/3/1/2.png"],
      [{ url: "https://t/{z}/{x}/{y}.png", kind: "tiles" }, "https://t/3/1/2.png"],
      [{ url: "https://t/{z}/{x}/{y}.png" }, "https://t/3/1/2.png"],
      [{ url: "https://t/{time}/{z}/{x}/{y}", time_step: "none" }, "https://t//3/1/2"],
      [{ url: "https://t/{time}/{z}/{x}/{y}", time_step: "day", date: "2020-01-02" }, "https://t/2020-01-02/3/1/2"],
      [{ url: "https://w/service", kind: "WMS", layers: "a" }, /^https:\/\/w\/service\?SERVICE=WMS&.*LAYERS=a&/],
    ];
    for (const [server, want] of cases) {
      const got = serverSource(server).address(3, 1, 2);
      if (want instanceof RegExp) assert.match(got, want);
      else assert.equal(got, want);
    }
    assert.equal(serverSource({ url: "" }), null);
    assert.equal(serverSource(null), null);
  });
  it("draws nothing below the lowest zoom and stretches the highest", () => {
    const cases = [
      [{ minZoom: 6, maxZoom: 19 }, 3, null], [{ minZoom: 6, maxZoom: 19 }, 5.49, null], [{ minZoom: 6, maxZoom: 19 }, 5.5, 6],
      [{ minZoom: 0, maxZoom: 4 }, 6, 4], [{ minZoom: 0, maxZoom: 19 }, 2.4, 2], [{ minZoom: 13, maxZoom: 19 }, 3, null],
    ];
    for (const [src, zoom, want] of cases) assert.equal(tileZoom(src, zoom), want, JSON.stringify([src, zoom]));
  });
  it("darkens street maps only on dark pages", () => {
    const dark = "invert(1) hue-rotate(180deg) grayscale(.65) brightness(.92) contrast(.9)";
    assert.equal(basemapFilter({ name: "Streets", url: "https://s/{z}" }, true), dark);
    assert.equal(basemapFilter({ name: "Streets", url: "https://s/{z}" }, false), "none");
    for (const name of ["Satellite imagery", "Aerial", "Ortho 2020", "Photo"]) assert.equal(basemapFilter({ name, url: "https://s" }, true), "none", name);
    assert.equal(basemapFilter({ name: "Base", url: "https://imagery.example/{z}" }, true), "none");
  });
  it("widens the view by a quarter in degrees within the world", () => {
    assert.deepEqual(loadBox([-40, -20, 40, 20]), [-60, -30, 60, 30]);
    assert.deepEqual(loadBox([-170, -80, 170, 80]), [-180, -85, 180, 85]);
    assert.equal(inside([-10, -10, 10, 10], [-60, -30, 60, 30]), true);
    assert.equal(inside([-10, -10, 70, 10], [-60, -30, 60, 30]), false);
    assert.equal(inside([0, 0, 1, 1], null), false);
  });
});

describe("tile cache", () => {
  class FakeImage {
    set src(v) {
      this.url = v;
    }
  }
  it("drops the least recently used first but never what the latest frame used", () => {
    globalThis.Image = FakeImage;
    try {
      const cache = new TileCache(() => {}, 3);
      cache.begin("map");
      for (const u of ["a", "b", "c", "d", "e"]) cache.get(u, "map");
      cache.trim();
      assert.equal(cache.tiles.size, 5, "all five are in the latest frame");
      cache.begin("map");
      cache.get("b", "map");
      cache.begin("globe");
      cache.get("e", "globe");
      cache.trim();
      assert.deepEqual([...cache.tiles.keys()], ["d", "b", "e"]);
      cache.begin("map");
      cache.begin("globe");
      cache.get("f", "map");
      cache.trim();
      assert.deepEqual([...cache.tiles.keys()], ["b", "e", "f"]);
    } finally {
      delete globalThis.Image;
    }
  });
});
