// Map maths of web/js/map/geo.js, loaded as the browser gets it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import * as geo from "../../web/js/map/geo.js";

const GEO_URL = new URL("../../web/js/map/geo.js", import.meta.url);
const E = 20037508.342789244;

// Deep comparison where numbers may differ by `tol`.
function near(actual, expected, tol = 1e-4, path = "value") {
  if (typeof expected === "number") {
    assert.equal(typeof actual, "number", `${path}: ${actual} is not a number`);
    assert.ok(Math.abs(actual - expected) <= tol, `${path}: ${actual} is not ${expected} ±${tol}`);
  } else if (Array.isArray(expected)) {
    assert.ok(Array.isArray(actual), `${path}: ${JSON.stringify(actual)} is not a list`);
    assert.equal(actual.length, expected.length, `${path}: length`);
    expected.forEach((e, i) => near(actual[i], e, tol, `${path}[${i}]`));
  } else {
    assert.deepEqual(actual, expected, path);
  }
}

const square = { type: "Polygon", coordinates: [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]] };

describe("geo.js module", () => {
  const source = readFileSync(GEO_URL, "utf8");
  it("imports nothing and never writes HTML", () => {
    assert.doesNotMatch(source, /^\s*import\b|\bimport\s*\(/m);
    assert.doesNotMatch(source, /innerHTML|insertAdjacentHTML|outerHTML/);
  });
  it("exports exactly the map helpers", () => {
    assert.deepEqual(Object.keys(geo).sort(), [
      "circlePolygon", "cluster", "collectionBounds", "destination", "distanceKm", "formatArea", "formatLength",
      "geomBounds", "graticuleStep", "hitProjected", "inRing", "measure", "parseBbox", "passesFilter", "positions",
      "project", "pxToKm", "rectPolygon", "segDist2", "tileDate", "tileUrl", "unionBounds", "unproject", "wmsUrl",
    ]);
  });
});

describe("project and unproject", () => {
  const cases = [
    { name: "origin to the middle", got: () => geo.project(0, 0), want: [0.5, 0.5] },
    { name: "latitude 90 is the Mercator limit", got: () => geo.project(0, 90), want: geo.project(0, 85.0511287798) },
    { name: "the Mercator limit is the top edge", got: () => geo.project(0, 85.0511287798), want: [0.5, 0] },
    { name: "latitude -90 is the bottom edge", got: () => geo.project(0, -90), want: [0.5, 1] },
    { name: "west and east edges", got: () => [geo.project(-180, 0)[0], geo.project(180, 0)[0]], want: [0, 1] },
    { name: "unproject a quarter", got: () => geo.unproject(0.25, 0.25), want: [-90, 66.51326] },
    { name: "round trip", got: () => geo.unproject(...geo.project(13.405, 52.52)), want: [13.405, 52.52], tol: 1e-9 },
    {
      name: "Berlin lies in zoom-10 tile 550, 335",
      got: () => geo.project(13.405, 52.52).map((v) => Math.floor(v * 2 ** 10)),
      want: [550, 335],
    },
  ];
  for (const c of cases) it(c.name, () => near(c.got(), c.want, c.tol));
});

describe("tileUrl", () => {
  const sub = "https://{s}.tiles.example/{z}/{x}/{y}.png";
  const cases = [
    { name: "x 1, y 1 uses c", args: [sub, 3, 1, 1], want: "https://c.tiles.example/3/1/1.png" },
    { name: "x 0, y 0 uses a", args: [sub, 3, 0, 0], want: "https://a.tiles.example/3/0/0.png" },
    { name: "x 2, y 2 uses b", args: [sub, 3, 2, 2], want: "https://b.tiles.example/3/2/2.png" },
    { name: "a path of this server", args: ["/tiles/raster/tok/{z}/{x}/{y}.png", 5, 17, 9], want: "/tiles/raster/tok/5/17/9.png" },
    { name: "the date goes into {time}", args: ["https://t.example/{time}/{z}/{x}/{y}", 2, 1, 0, "2025_01"], want: "https://t.example/2025_01/2/1/0" },
    { name: "no date leaves {time} empty", args: ["https://t.example/{time}/{z}/{x}/{y}", 2, 1, 0], want: "https://t.example//2/1/0" },
    { name: "a dollar in the date is taken as it is", args: ["https://t.example/{time}/{z}", 1, 0, 0, "$&$1"], want: "https://t.example/$&$1/1" },
  ];
  for (const c of cases) it(c.name, () => assert.equal(geo.tileUrl(...c.args), c.want));
});

describe("tileDate", () => {
  const at = (text) => Date.parse(text);
  const cases = [
    { name: "month: 62 days back, same year", args: [{ time_step: "month" }, undefined, at("2025-03-15T12:00Z")], want: "2025_01" },
    { name: "month in a leap year", args: [{ time_step: "month" }, undefined, at("2024-03-15T12:00Z")], want: "2024_01" },
    { name: "month across the new year", args: [{ time_step: "month" }, undefined, at("2025-01-20T00:00Z")], want: "2024_11" },
    { name: "day: two days back over a leap day", args: [{ time_step: "day" }, undefined, at("2024-03-01T00:30Z")], want: "2024-02-28" },
    { name: "now as a Date", args: [{ time_step: "day" }, undefined, new Date("2024-01-02T23:59Z")], want: "2023-12-31" },
    { name: "the layer's date wins", args: [{ time_step: "month", date: "2020_02" }, "2023-05-01", at("2025-03-15T12:00Z")], want: "2023-05-01" },
    { name: "the server's chosen date wins over the step", args: [{ time_step: "day", date: "2020-02-02" }, "", at("2025-03-15T12:00Z")], want: "2020-02-02" },
    { name: "step none", args: [{ time_step: "none" }, undefined, at("2025-03-15T12:00Z")], want: "" },
    { name: "no step", args: [{}, undefined, at("2025-03-15T12:00Z")], want: "" },
    { name: "no server", args: [null, undefined, at("2025-03-15T12:00Z")], want: "" },
  ];
  for (const c of cases) it(c.name, () => assert.equal(geo.tileDate(...c.args), c.want));

  it("reads the clock when no time is given", () => {
    assert.match(geo.tileDate({ time_step: "day" }), /^\d{4}-\d{2}-\d{2}$/);
    assert.match(geo.tileDate({ time_step: "month" }), /^\d{4}_\d{2}$/);
  });

  it("gives the same dates in another time zone", () => {
    const script = `
      const geo = await import(${JSON.stringify(GEO_URL.href)});
      const t = Date.parse("2024-03-01T00:30Z");
      console.log(JSON.stringify({
        localDay: new Date(t).getDate(),
        day: geo.tileDate({ time_step: "day" }, undefined, t),
        month: geo.tileDate({ time_step: "month" }, undefined, Date.parse("2025-03-01T03:00Z")),
      }));`;
    const out = execFileSync(process.execPath, ["--input-type=module", "-e", script], {
      env: { ...process.env, TZ: "America/Los_Angeles" },
      encoding: "utf8",
    });
    const got = JSON.parse(out);
    assert.equal(got.localDay, 29, "the child must really run west of UTC");
    assert.equal(got.day, "2024-02-28");
    assert.equal(got.month, "2024_12");
  });
});

describe("wmsUrl", () => {
  const whole = "https://wms.example/service?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=roads%2Crivers&STYLES=&SRS=EPSG:3857" +
    "&BBOX=-20037508.342789244,-20037508.342789244,20037508.342789244,20037508.342789244&WIDTH=256&HEIGHT=256&FORMAT=image/png&TRANSPARENT=true";
  const boxOf = (url) => new URL(url).searchParams.get("BBOX");
  const cases = [
    { name: "the whole world at zoom 0", got: () => geo.wmsUrl("https://wms.example/service", "roads,rivers", 0, 0, 0), want: whole },
    { name: "layer names as a list", got: () => geo.wmsUrl("https://wms.example/service", ["roads", "rivers"], 0, 0, 0), want: whole },
    {
      name: "a base with a query goes on with &",
      got: () => geo.wmsUrl("https://wms.example/service?map=a", "roads", 0, 0, 0).split("SERVICE")[0],
      want: "https://wms.example/service?map=a&",
    },
    {
      name: "a base ending in ? is not doubled",
      got: () => geo.wmsUrl("https://wms.example/service?", "roads", 0, 0, 0).split("SERVICE")[0],
      want: "https://wms.example/service?",
    },
    { name: "z 1, x 1, y 0 is the north-east quarter", got: () => boxOf(geo.wmsUrl("https://w.example/", "a", 1, 1, 0)), want: `0,0,${E},${E}` },
    { name: "z 1, x 0, y 1 is the south-west quarter", got: () => boxOf(geo.wmsUrl("https://w.example/", "a", 1, 0, 1)), want: `${-E},${-E},0,0` },
  ];
  for (const c of cases) it(c.name, () => assert.equal(c.got(), c.want));
});

describe("parseBbox", () => {
  const cases = [
    { name: "three numbers", value: "1,2,3", want: null },
    { name: "a word in a list", value: [1, 2, 3, "x"], want: null },
    { name: "Infinity", value: "1,2,3,Infinity", want: null },
    { name: "NaN in a list", value: [1, 2, 3, NaN], want: null },
    { name: "five numbers", value: "1,2,3,4,5", want: null },
    { name: "an empty part is not zero", value: "1,,3,4", want: null },
    { name: "null in a list is not zero", value: [1, 2, 3, null], want: null },
    { name: "true in a list is not one", value: [1, 2, 3, true], want: null },
    { name: "not a box at all", value: { minx: 1 }, want: null },
    { name: "nothing", value: undefined, want: null },
    { name: "a text", value: "1,2,3,4", want: [1, 2, 3, 4] },
    { name: "signs, spaces and exponents", value: " -10.5, -5 ,10, 5e1", want: [-10.5, -5, 10, 50] },
    { name: "a list", value: [-180, -85, 180, 85], want: [-180, -85, 180, 85] },
    { name: "number texts in a list", value: ["1", "2", "3.5", "4"], want: [1, 2, 3.5, 4] },
  ];
  for (const c of cases) it(c.name, () => assert.deepEqual(geo.parseBbox(c.value), c.want));
});

describe("distanceKm and destination", () => {
  const distances = [
    { name: "one degree on the equator", a: [0, 0], b: [1, 0], want: 111.19508 },
    { name: "half the world", a: [0, 0], b: [180, 0], want: 20015.1144 },
    { name: "across the antimeridian", a: [179.5, 0], b: [-179.5, 0], want: 111.19508 },
    { name: "one degree north", a: [0, 0], b: [0, 1], want: 111.19508 },
    { name: "the same place", a: [55.3, 25.2], b: [55.3, 25.2], want: 0 },
  ];
  for (const c of distances) it(`distance: ${c.name}`, () => near(geo.distanceKm(c.a, c.b), c.want));

  const destinations = [
    { name: "north one degree", from: [0, 0], bearing: 0, km: 111.19508, want: [0, 1] },
    { name: "east one degree", from: [0, 0], bearing: 90, km: 111.19508, want: [1, 0] },
    { name: "east over the antimeridian", from: [179.9, 0], bearing: 90, km: 111.19508, want: [-179.1, 0] },
    { name: "west over the antimeridian", from: [-179.9, 0], bearing: 270, km: 111.19508, want: [179.1, 0] },
    { name: "north over the pole", from: [10, 89], bearing: 0, km: 222.39016, want: [-170, 89] },
  ];
  for (const c of destinations) it(`destination: ${c.name}`, () => near(geo.destination(c.from, c.bearing, c.km), c.want));
});

describe("circlePolygon and rectPolygon", () => {
  it("a circle is a closed ring of 65 positions at the radius", () => {
    const ring = geo.circlePolygon([0, 0], 10);
    assert.equal(ring.length, 65);
    assert.deepEqual(ring[64], ring[0]);
    assert.notEqual(ring[64], ring[0], "the closing position is its own copy");
    for (const p of ring) near(geo.distanceKm([0, 0], p), 10);
    near(ring[0], [0, 10 / 111.19508]);
  });

  for (const c of [
    { name: "east", center: [179.5, 0], edge: 180 },
    { name: "west", center: [-179.5, 0], edge: -180 },
  ]) {
    it(`a circle over the antimeridian (${c.name}) is cut along it`, () => {
      const ring = geo.circlePolygon(c.center, 111.19508);
      assert.equal(ring.length, 65);
      assert.deepEqual(ring[64], ring[0]);
      for (const [lon] of ring) assert.ok(lon >= -180 && lon <= 180, `longitude ${lon}`);
      assert.ok(ring.some(([lon]) => lon === c.edge), "reaches the antimeridian");
      for (let i = 1; i < ring.length; i++) {
        assert.ok(Math.abs(ring[i][0] - ring[i - 1][0]) < 1, `no jump across the world at ${i}`);
      }
      for (const p of ring) if (Math.abs(p[0]) < 180) near(geo.distanceKm(c.center, p), 111.19508);
    });
  }

  it("a circle takes another number of sides", () => {
    assert.equal(geo.circlePolygon([5, 5], 1, 8).length, 9);
  });

  const rects = [
    { name: "corners north-east then south-west", a: [10, 20], b: [5, 25] },
    { name: "corners south-west then north-east", a: [5, 20], b: [10, 25] },
    { name: "corners north-west then south-east", a: [5, 25], b: [10, 20] },
  ];
  for (const c of rects) {
    it(`rectangle: ${c.name}`, () => assert.deepEqual(geo.rectPolygon(c.a, c.b), [[5, 20], [10, 20], [10, 25], [5, 25], [5, 20]]));
  }
});

describe("positions and boxes", () => {
  const feature = (geometry, properties = {}) => ({ type: "Feature", geometry, properties });
  const cases = [
    { name: "a line over the antimeridian keeps the wide box", got: () => geo.geomBounds({ type: "LineString", coordinates: [[179, 0], [-179, 1]] }), want: [-179, 0, 179, 1] },
    { name: "a feature's point", got: () => geo.geomBounds(feature({ type: "Point", coordinates: [55.3, 25.2] })), want: [55.3, 25.2, 55.3, 25.2] },
    { name: "a feature without a shape", got: () => geo.geomBounds(feature(null)), want: null },
    { name: "nothing", got: () => geo.geomBounds(null), want: null },
    {
      name: "a multipolygon",
      got: () => geo.geomBounds({ type: "MultiPolygon", coordinates: [square.coordinates, [[[5, -3], [6, -3], [6, -2], [5, -3]]]] }),
      want: [0, -3, 6, 1],
    },
    {
      name: "a geometry collection",
      got: () => geo.geomBounds({ type: "GeometryCollection", geometries: [{ type: "Point", coordinates: [-4, 2] }, square] }),
      want: [-4, 0, 1, 2],
    },
    { name: "a closed ring counts its repeat", got: () => geo.positions(square).length, want: 5 },
    {
      name: "broken positions are skipped",
      got: () => geo.positions({ type: "LineString", coordinates: [[1, 2], [NaN, 3], ["a", 4], [5], [6, 7, 100]] }),
      want: [[1, 2], [6, 7, 100]],
    },
    { name: "union skips missing and broken boxes", got: () => geo.unionBounds(null, [0, 0, 1, 1], [0, 0, Infinity, 1], [-1, 2, 0.5, 3]), want: [-1, 0, 1, 3] },
    { name: "union of none", got: () => geo.unionBounds(), want: null },
    {
      name: "a collection",
      got: () => geo.collectionBounds({ type: "FeatureCollection", features: [feature({ type: "Point", coordinates: [10, 10] }), feature(null), feature(square)] }),
      want: [0, 0, 10, 10],
    },
    { name: "a list of features", got: () => geo.collectionBounds([feature({ type: "Point", coordinates: [-10, 3] }), feature(square)]), want: [-10, 0, 1, 3] },
    { name: "an empty collection", got: () => geo.collectionBounds({ type: "FeatureCollection", features: [] }), want: null },
  ];
  for (const c of cases) it(c.name, () => assert.deepEqual(c.got(), c.want));
});

describe("measure", () => {
  const ring = (w, s, e, n) => [[w, s], [e, s], [e, n], [w, n], [w, s]];
  const cases = [
    {
      name: "the one-degree square at the equator",
      value: square,
      want: { type: "Polygon", vertices: 5, area_km2: [12363.9, 0.5], length_km: [0], perimeter_km: [444.763, 0.01], centroid: [0.5, 0.5], bbox: [0, 0, 1, 1] },
    },
    { name: "the square from latitude 60 to 61", value: { type: "Polygon", coordinates: [ring(0, 60, 1, 61)] }, want: { area_km2: [6088.5, 0.5] } },
    {
      name: "a clockwise ring has the same area",
      value: { type: "Polygon", coordinates: [ring(0, 0, 1, 1).reverse()] },
      want: { area_km2: [12363.9, 0.5], perimeter_km: [444.763, 0.01] },
    },
    {
      name: "a ring left open still has its closing edge",
      value: { type: "Polygon", coordinates: [ring(0, 0, 1, 1).slice(0, 4)] },
      want: { vertices: 4, area_km2: [12363.9, 0.5], perimeter_km: [444.763, 0.01] },
    },
    {
      name: "a hole is taken off the area, not added to the perimeter",
      value: { type: "Polygon", coordinates: [ring(0, 0, 2, 2), ring(0.5, 0.5, 1.5, 1.5)] },
      want: { vertices: 10, area_km2: [37087.4, 0.5], perimeter_km: [889.425, 0.01] },
    },
    {
      name: "a hole larger than its ring gives no area below zero",
      value: { type: "Polygon", coordinates: [ring(0, 0, 1, 1), ring(-1, -1, 2, 2)] },
      want: { area_km2: [0] },
    },
    {
      name: "a point",
      value: { type: "Point", coordinates: [55.3, 25.2] },
      want: { type: "Point", vertices: 1, area_km2: [0], length_km: [0], perimeter_km: null, centroid: [55.3, 25.2], bbox: [55.3, 25.2, 55.3, 25.2] },
    },
    {
      name: "a line",
      value: { type: "LineString", coordinates: [[0, 0], [1, 0], [1, 1]] },
      want: { type: "LineString", vertices: 3, area_km2: [0], length_km: [2 * 111.19508], perimeter_km: null },
    },
    { name: "a feature is measured by its shape", value: { type: "Feature", properties: {}, geometry: square }, want: { type: "Polygon", vertices: 5, area_km2: [12363.9, 0.5] } },
    {
      name: "a collection together",
      value: {
        type: "FeatureCollection",
        features: [
          { type: "Feature", geometry: square },
          { type: "Feature", geometry: { type: "LineString", coordinates: [[0, 0], [0, 1]] } },
        ],
      },
      want: { type: "FeatureCollection", vertices: 7, area_km2: [12363.9, 0.5], length_km: [111.19508], perimeter_km: [444.763, 0.01] },
    },
    { name: "nothing", value: null, want: { type: null, vertices: 0, area_km2: [0], perimeter_km: null, centroid: null, bbox: null } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = geo.measure(c.value);
      for (const [key, want] of Object.entries(c.want)) {
        // [expected] or [expected, tolerance] marks a measured number.
        if (Array.isArray(want) && (key.endsWith("_km") || key.endsWith("_km2"))) near(got[key], want[0], want[1] ?? 1e-4, key);
        else if (Array.isArray(want)) near(got[key], want, 1e-9, key);
        else assert.deepEqual(got[key], want, key);
      }
    });
  }
});

describe("formatArea and formatLength", () => {
  const cases = [
    { fn: geo.formatArea, value: 12363.875, want: "12,364 km²" },
    { fn: geo.formatArea, value: 1234567.4, want: "1,234,567 km²" },
    { fn: geo.formatArea, value: 100, want: "100 km²" },
    { fn: geo.formatArea, value: 99.999, want: "100 km²" },
    { fn: geo.formatArea, value: 4.25, want: "4.25 km²" },
    { fn: geo.formatArea, value: 1, want: "1.00 km²" },
    { fn: geo.formatArea, value: 0.5, want: "500,000 m²" },
    { fn: geo.formatArea, value: 0.00085, want: "850 m²" },
    { fn: geo.formatArea, value: 0.9999996, want: "1.00 km²" },
    { fn: geo.formatArea, value: 0, want: "0 m²" },
    { fn: geo.formatArea, value: NaN, want: "" },
    { fn: geo.formatLength, value: 444.763, want: "445 km" },
    { fn: geo.formatLength, value: 111.195, want: "111 km" },
    { fn: geo.formatLength, value: 12364.2, want: "12,364 km" },
    { fn: geo.formatLength, value: 12.3, want: "12.30 km" },
    { fn: geo.formatLength, value: 0.85, want: "850 m" },
    { fn: geo.formatLength, value: 0.9996, want: "1.00 km" },
    { fn: geo.formatLength, value: Infinity, want: "" },
  ];
  for (const c of cases) it(`${c.fn.name}(${c.value})`, () => assert.equal(c.fn(c.value), c.want));
});

describe("segDist2 and inRing", () => {
  const segs = [
    { name: "beside the middle", args: [5, 3, 0, 0, 10, 0], want: 9 },
    { name: "past the end", args: [13, 4, 0, 0, 10, 0], want: 25 },
    { name: "before the start", args: [-3, -4, 0, 0, 10, 0], want: 25 },
    { name: "a segment of no length", args: [3, 4, 1, 1, 1, 1], want: 13 },
    { name: "on a slanted segment", args: [1, 1, 0, 0, 2, 2], want: 0 },
  ];
  for (const c of segs) it(`segment: ${c.name}`, () => near(geo.segDist2(...c.args), c.want, 1e-12));

  const notch = [[0, 0], [4, 0], [4, 4], [2, 1], [0, 4], [0, 0]];
  const rings = [
    { name: "inside a square", x: 0.5, y: 0.5, ring: square.coordinates[0], want: true },
    { name: "outside a square", x: 1.5, y: 0.5, ring: square.coordinates[0], want: false },
    { name: "inside a notched ring", x: 1, y: 0.5, ring: notch, want: true },
    { name: "in the notch", x: 2, y: 3, ring: notch, want: false },
    { name: "an open ring", x: 0.5, y: 0.5, ring: [[0, 0], [1, 0], [1, 1], [0, 1]], want: true },
  ];
  for (const c of rings) it(`ring: ${c.name}`, () => assert.equal(geo.inRing(c.x, c.y, c.ring), c.want));
});

describe("hitProjected", () => {
  const worldPx = 256 * 2 ** 10;
  const px = 1 / worldPx;
  const shapes = {
    point: { points: [[0.5, 0.5]] },
    line: { lines: [[[0.5, 0.5], [0.5 + 200 * px, 0.5]]] },
    polygon: {
      polygons: [[
        [[0.5, 0.5], [0.5 + 100 * px, 0.5], [0.5 + 100 * px, 0.5 + 100 * px], [0.5, 0.5 + 100 * px], [0.5, 0.5]],
        [[0.5 + 40 * px, 0.5 + 40 * px], [0.5 + 60 * px, 0.5 + 40 * px], [0.5 + 60 * px, 0.5 + 60 * px], [0.5 + 40 * px, 0.5 + 60 * px], [0.5 + 40 * px, 0.5 + 40 * px]],
      ]],
    },
  };
  const cases = [
    { name: "a point from 8 px", item: shapes.point, at: [8, 0], want: true },
    { name: "a point from 8.9 px", item: shapes.point, at: [0, 8.9], want: true },
    { name: "a point not from 10 px", item: shapes.point, at: [6, 8], want: false },
    { name: "a line from 6 px", item: shapes.line, at: [100, 6], want: true },
    { name: "a line not from 8 px", item: shapes.line, at: [100, 8], want: false },
    { name: "a line not beyond its end", item: shapes.line, at: [208, 0], want: false },
    { name: "inside a polygon", item: shapes.polygon, at: [20, 20], want: true },
    { name: "not in its hole", item: shapes.polygon, at: [50, 50], want: false },
    { name: "not outside it", item: shapes.polygon, at: [105, 50], want: false },
    { name: "an item holding its shapes", item: { shapes: shapes.point }, at: [3, 3], want: true },
    { name: "nothing to hit", item: {}, at: [0, 0], want: false },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(geo.hitProjected(c.item, 0.5 + c.at[0] * px, 0.5 + c.at[1] * px, worldPx), c.want));
  }
  it("takes other tolerances", () => {
    assert.equal(geo.hitProjected(shapes.point, 0.5 + 12 * px, 0.5, worldPx, { point: 12 }), true);
    assert.equal(geo.hitProjected(shapes.line, 0.5 + 50 * px, 0.5 + 2 * px, worldPx, { line: 1 }), false);
  });
});

describe("cluster", () => {
  const many = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  it("201 points at one place make one cluster", () => {
    const pts = many(201, (i) => ({ x: 100, y: 100, id: i }));
    const groups = geo.cluster(pts);
    assert.equal(groups.length, 1);
    assert.equal(groups[0].count, 201);
    assert.equal(groups[0].first.id, 0);
    near([groups[0].x, groups[0].y], [100, 100]);
  });
  it("200 points stay single", () => {
    const groups = geo.cluster(many(200, () => ({ x: 100, y: 100 })));
    assert.equal(groups.length, 200);
    assert.ok(groups.every((g) => g.count === 1));
  });
  it("points group by 46-pixel cells at their mean place", () => {
    // Two columns of cells: x 0..45.99 and 46..91.99.
    const pts = many(300, (i) => ({ x: i % 2 ? 46 + (i % 10) : 45.5, y: 10, id: i }));
    const groups = geo.cluster(pts);
    assert.equal(groups.length, 2);
    const [left, right] = groups;
    assert.deepEqual([left.count, left.first.id, right.count, right.first.id], [150, 0, 150, 1]);
    near(left.x, 45.5);
    near(right.x, 46 + 5);
    assert.equal(left.members.length, 150);
  });
  it("negative screen places fall in their own cells", () => {
    const pts = many(201, (i) => ({ x: i < 100 ? -1 : 1, y: 5 }));
    assert.deepEqual(geo.cluster(pts).map((g) => g.count), [100, 101]);
  });
});

describe("graticuleStep and pxToKm", () => {
  const steps = [
    { zoom: 0, want: 45 },
    { zoom: 2, want: 45 },
    { zoom: 3, want: 30 },
    { zoom: 5, want: 5 },
    { zoom: 10, want: 0.25 },
    { zoom: 19, want: 0.0005 },
  ];
  for (const c of steps) it(`graticule step at zoom ${c.zoom}`, () => assert.equal(geo.graticuleStep(c.zoom), c.want));

  const scales = [
    { name: "equator at zoom 5", lat: 0, zoom: 5, want: 40075.016686 / 8192 },
    { name: "latitude 60 halves it", lat: 60, zoom: 5, want: 40075.016686 / 8192 / 2 },
    { name: "equator at zoom 15", lat: 0, zoom: 15, want: 40075.016686 / (256 * 2 ** 15) },
  ];
  for (const c of scales) it(`kilometres per pixel: ${c.name}`, () => near(geo.pxToKm(c.lat, c.zoom), c.want, 1e-9));
  it("200 km is about 41 pixels at the equator at zoom 5", () => near(200 / geo.pxToKm(0, 5), 40.9, 0.1));
});

describe("passesFilter", () => {
  const cases = [
    { name: "a number text above a number", props: { n: "5" }, filter: { field: "n", op: ">", value: 4 }, want: true },
    { name: "a word is never above a number", props: { n: "abc" }, filter: { field: "n", op: ">", value: 4 }, want: false },
    { name: "empty text is not zero", props: { n: "" }, filter: { field: "n", op: "=", value: 0 }, want: false },
    { name: "contains ignores case", props: { name: "North Road" }, filter: { field: "name", op: "contains", value: "ROAD" }, want: true },
    { name: "has is contains", props: { name: "North Road" }, filter: { field: "name", op: "has", value: "south" }, want: false },
    { name: "numbers compare as numbers", props: { n: "10" }, filter: { field: "n", op: "gt", value: "9" }, want: true },
    { name: "= is the default and compares text", props: { kind: "farm" }, filter: { field: "kind", value: "farm" }, want: true },
    { name: "= on text keeps case", props: { kind: "Farm" }, filter: { field: "kind", op: "=", value: "farm" }, want: false },
    { name: "= on numbers ignores their spelling", props: { n: "5.0" }, filter: { field: "n", op: "=", value: 5 }, want: true },
    { name: ">= at the edge", props: { n: 5 }, filter: { field: "n", op: "gte", value: 5 }, want: true },
    { name: "< below", props: { n: 4 }, filter: { field: "n", op: "lt", value: 5 }, want: true },
    { name: "<= above", props: { n: 6 }, filter: { field: "n", op: "lte", value: 5 }, want: false },
    { name: "operators in capitals", props: { n: 6 }, filter: { field: "n", op: "GT", value: 5 }, want: true },
    { name: "a missing property is not above anything", props: {}, filter: { field: "n", op: ">", value: -1 }, want: false },
    { name: "an unknown operator keeps nothing", props: { n: 6 }, filter: { field: "n", op: "~", value: 5 }, want: false },
    { name: "no field keeps everything", props: { n: 6 }, filter: { op: ">", value: 100 }, want: true },
    { name: "an empty field keeps everything", props: {}, filter: { field: "", value: 1 }, want: true },
    { name: "no filter keeps everything", props: {}, filter: null, want: true },
  ];
  for (const c of cases) it(c.name, () => assert.equal(geo.passesFilter(c.props, c.filter), c.want));

  it("ne is the same as !=", () => {
    const rows = [[{ k: "a" }, "a"], [{ k: "a" }, "b"], [{ k: "5" }, 5], [{ k: "" }, 0], [{}, ""]];
    for (const [props, value] of rows) {
      const plain = geo.passesFilter(props, { field: "k", op: "!=", value });
      assert.equal(geo.passesFilter(props, { field: "k", op: "ne", value }), plain);
      assert.equal(plain, !geo.passesFilter(props, { field: "k", op: "=", value }));
    }
  });
});
