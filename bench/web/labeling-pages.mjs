// Timings of the labeling and teaching screens, medians of 10 in one page: a teaching project with 500 boxes (and its
// first visit alone) beside the same shapes as one layer on a bare map; the redraw after one more shape beside a plain loop over
// its 501 areas; a labeling project with 200 labels beside a plain table of the same rows; the before-and-after
// slider; the order reads while a free picture is on its way and after leaving; and the bytes these screens add.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/labeling-pages.mjs   (never run by ctest)
import { statSync, readFileSync, mkdtempSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { execFileSync } from "node:child_process";
import http from "node:http";
import { startServer, launch, apiLogin, api } from "../../tests/web/browser/kit.mjs";
import { startTiles } from "../../tests/web/browser/tiles.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 10;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const DIR = fileURLToPath(new URL("../../web/js/pages-data/", import.meta.url));
const FILES = ["annotation.js", "annotation-grid.js", "annotation-new.js", "tasks.js", "teach.js", "teach-place.js", "teach-label.js", "teach-train.js",
  "teach-parts.js", "teach-logic.js", "teach.css", "../core/i18n-ar-teach.js"];
const tmp = mkdtempSync(join(tmpdir(), "vuo-bench-label-"));
const TIF = join(tmp, "field.tif");
execFileSync("gdal_create", ["-q", "-ot", "Byte", "-outsize", "200", "200", "-bands", "3", "-burn", "90", "-burn", "140", "-burn", "60", "-a_srs", "EPSG:4326", "-a_ullr", "10", "48.1", "10.1", "48", TIF]);

// A catalogue whose pictures never finish downloading, so an order stays "placed".
const stuck = http.createServer((req, res) => {
  if (req.method === "POST") {
    const when = new Date(Date.now() - 2 * 86400000).toISOString().replace(/\.\d+Z$/, "Z");
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ type: "FeatureCollection", features: [{ id: "slow", properties: { datetime: when, "eo:cloud_cover": 1, gsd: 10 },
      geometry: { type: "Polygon", coordinates: [[[10, 48], [10.05, 48], [10.05, 48.05], [10, 48.05], [10, 48]]] }, assets: { visual: { href: `http://127.0.0.1:${stuck.address().port}/p/slow.tif` } } }] }));
  }
  // GETs are left hanging.
});
await new Promise((r) => stuck.listen(0, "127.0.0.1", r));
// Backgrounds come from the tile stand-in, so nothing leaves the machine.
const tiles = await startTiles();
process.env.VUO_BASEMAP_URL = tiles.template("base");

const server = await startServer({ env: { VUO_ALLOW_PRIVATE_URLS: "1" } });
const browser = await launch();
try {
  const token = await apiLogin(server);
  const call = async (method, path, body) => {
    const r = await api(server, token, method, path, body);
    if (r.status >= 300) throw new Error(method + " " + path + ": " + JSON.stringify(r.data));
    return r.data;
  };
  const up = await fetch(server.base + "/api/v1/files/upload?name=field.tif&mime=image%2Ftiff&folder=pictures", { method: "PUT", headers: { Authorization: "Bearer " + token }, body: readFileSync(TIF) });
  const picture = (await up.json()).id;
  const box = (x, y, s) => ({ type: "Polygon", coordinates: [[[x, y], [x + s, y], [x + s, y + s], [x, y + s], [x, y]]] });
  const teachP = await call("POST", "annotation_projects", { name: "palm finder", kind: "draw", status: "active", review_required: false, picture,
    classes: [{ name: "palm", color: "#1b6fb8", shape: "box" }, { name: "work area", color: "#fcc419", shape: "polygon", role: "area" }] });
  const shapes = [];
  await call("POST", "annotations", { project: teachP.id, class: "work area", geometry: box(10.001, 48.001, 0.09) });
  for (let i = 0; i < 499; i++) {
    const g = box(10.002 + (i % 25) * 0.0035, 48.002 + Math.floor(i / 25) * 0.0045, 0.002);
    shapes.push(g);
    await call("POST", "annotations", { project: teachP.id, class: "palm", geometry: g });
  }
  const labP = await call("POST", "annotation_projects", { name: "Roads", kind: "draw", status: "active", classes: [{ name: "Road", shape: "polygon" }, { name: "House", shape: "box" }] });
  for (let i = 0; i < 200; i++) await call("POST", "annotations", { project: labP.id, class: i % 2 ? "Road" : "House", geometry: shapes[i] });
  const change = await call("POST", "manual_tasks", { title: "Changed?", kind: "change_detection", payload: { before: labP.id, after: labP.id, aoi: box(10, 48, 0.1) } });
  await call("POST", `manual_tasks/${change.id}/actions/claim`, {});

  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.addInitScript(() => {
    const real = window.fetch;
    window.__saved = [];
    window.fetch = async (...a) => {
      const r = await real(...a);
      const url = String(a[0]?.url ?? a[0]);
      if (/\/api\/v1\/annotations$/.test(url) && (a[1]?.method || "GET") === "POST") window.__saved.push(performance.now());
      return r;
    };
  });
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/");
  await page.waitForSelector(".sidebar .nav-link");
  // A screen is timed inside the page, as the bare map and the plain table are: from the hash change until a
  // frame of its map has drawn `want` shapes while `ready` holds for the page around it, then one more frame,
  // the one that shows it (the bare map's second frame). Timing from the test driver would add its round
  // trips and polling to one side only.
  const shown = (hash, map, want, ready) => page.evaluate(async ({ hash, map, want, ready }) => {
    const { VuoMap } = await import("/js/map/map.js");
    const checks = {
      teach: () => document.querySelector(".readiness tr[data-class=palm] td:nth-child(2)")?.textContent === "499",
      labels: () => document.querySelectorAll(".labeling-labels tbody tr").length === 200,
    };
    const proto = VuoMap.prototype;
    const frame = proto._frame;
    let drawn = false;
    let check = () => {};
    proto._frame = function () {
      frame.call(this);
      if (!drawn && this.w && this.h && this.el.matches(map)) {
        let n = 0;
        for (const r of this.records.values()) if (r.spec.visible !== false) n += r.items.length;
        drawn = n >= want;
      }
      check();
    };
    try {
      return await new Promise((resolve) => {
        const t0 = performance.now();
        let done = false;
        check = () => {
          if (done || !drawn || !checks[ready]()) return;
          done = true;
          requestAnimationFrame(() => resolve(performance.now() - t0));
        };
        const poll = () => {
          check();
          if (!done) requestAnimationFrame(poll);
        };
        location.hash = hash;
        requestAnimationFrame(poll);
      });
    } finally {
      proto._frame = frame;
    }
  }, { hash, map, want, ready });
  const away = async () => {
    await page.evaluate(() => { location.hash = "#/"; });
    await page.waitForSelector(".page .page-header, .dashboard", { timeout: 30000 }).catch(() => {});
  };

  // 1. The teaching page with 500 shapes, beside the same shapes on a bare map; the first of these visits is the
  // tab's first, before the page holds the project's labels from a previous one.
  const teach = [];
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    await away();
    teach.push(await shown("#/teach/" + teachP.id, ".teach-map", 500, "teach"));
    bare.push(await page.evaluate(async (gs) => {
      const { VuoMap } = await import("/js/map/map.js");
      const el = document.createElement("div");
      const ref = document.querySelector(".teach-map").getBoundingClientRect();
      el.style.cssText = `position:fixed;left:0;top:0;width:${ref.width}px;height:${ref.height}px`;
      document.body.appendChild(el);
      const t = performance.now();
      const m = new VuoMap(el, { center: [10.05, 48.05], zoom: 12 });
      m.addLayer({ id: "l", type: "geojson", data: { type: "FeatureCollection", features: gs.map((g) => ({ type: "Feature", properties: {}, geometry: g })) } });
      m.fitBounds([10, 48, 10.1, 48.1]);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const took = performance.now() - t;
      m.destroy();
      el.remove();
      return took;
    }, shapes.concat([box(10.001, 48.001, 0.09)])));
  }
  // 2. One more shape: from the saved answer until the counts show it, beside a loop over the 501 areas.
  await page.getByRole("button", { name: "Draw a box" }).click();
  const canvas = page.locator(".teach-map canvas");
  const cb = await canvas.boundingBox();
  await page.mouse.click(cb.x + cb.width * 0.5, cb.y + cb.height * 0.5);
  await page.mouse.click(cb.x + cb.width * 0.5 + 10, cb.y + cb.height * 0.5 + 10);
  await page.waitForFunction(() => document.querySelector(".readiness tr[data-class=palm] td:nth-child(2)")?.textContent === "500");
  const redraw = [];
  const loop = [];
  for (let i = 0; i < RUNS; i++) {
    const want = String(501 + i);
    await page.mouse.click(cb.x + cb.width * (0.3 + i * 0.03), cb.y + cb.height * 0.7);
    await page.mouse.click(cb.x + cb.width * (0.3 + i * 0.03) + 8, cb.y + cb.height * 0.7 + 8);
    redraw.push(await page.evaluate((w) => new Promise((resolve) => {
      const cell = () => document.querySelector(".readiness tr[data-class=palm] td:nth-child(2)")?.textContent;
      const check = () => (cell() === w ? resolve(performance.now() - window.__saved[window.__saved.length - 1]) : requestAnimationFrame(check));
      check();
    }), want));
    loop.push(await page.evaluate(async (gs) => {
      const { measure } = await import("/js/map/geo.js");
      const t = performance.now();
      let sum = 0;
      for (const g of gs) sum += measure(g).area_km2;
      return sum >= 0 ? performance.now() - t : 0;
    }, shapes.concat([box(10.001, 48.001, 0.09), box(10, 48, 0.001)])));
  }

  // 3. The labeling workspace with 200 labels, beside a plain table of the same rows.
  const work = [];
  const plain = [];
  for (let i = 0; i < RUNS; i++) {
    await away();
    work.push(await shown("#/annotation/" + labP.id, ".labeling-map", 200, "labels"));
    plain.push(await page.evaluate(async () => {
      const rows = [...document.querySelectorAll(".labeling-labels tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent));
      const t = performance.now();
      const table = document.createElement("table");
      const body = document.createElement("tbody");
      for (const r of rows) {
        const tr = document.createElement("tr");
        for (const c of r) {
          const td = document.createElement("td");
          td.textContent = c;
          tr.appendChild(td);
        }
        body.appendChild(tr);
      }
      table.appendChild(body);
      document.body.appendChild(table);
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      const took = performance.now() - t;
      table.remove();
      return took;
    }));
  }

  // 4. The swipe: 60 slider steps, from the input to the next frame.
  await away();
  await page.evaluate((id) => { location.hash = "#/manual-tasks/" + id; }, change.id);
  await page.waitForSelector(".swipe-slider");
  await page.waitForTimeout(500);
  const swipe = await page.evaluate(async () => {
    const s = document.querySelector(".swipe-slider");
    const out = [];
    for (let i = 0; i < 60; i++) {
      const t = performance.now();
      s.value = String((i * 7) % 101);
      s.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => requestAnimationFrame(() => r()));
      out.push(performance.now() - t);
    }
    return out;
  });

  // 5. Order reads while a free picture is "placed", and after leaving.
  for (const p of (await call("GET", "imagery_providers?limit=100")).items) if (p.kind === "stac" && p.enabled !== false) await call("PATCH", "imagery_providers/" + p.id, { enabled: false });
  await call("POST", "imagery_providers", { name: "Slow catalogue", kind: "stac", base_url: `http://127.0.0.1:${stuck.address().port}/stac` });
  await away();
  await page.evaluate(() => { location.hash = "#/teach"; });
  await page.getByRole("tab", { name: "A place on the map" }).click();
  const pc = page.locator(".teach-place-map canvas");
  await pc.waitFor();
  for (let i = 0; i < 8; i++) await page.locator(".teach-place-map").getByRole("button", { name: "Zoom in" }).click();
  await page.getByRole("button", { name: "Draw a box" }).click();
  await pc.scrollIntoViewIfNeeded();
  const pb = await pc.boundingBox();
  await page.mouse.click(pb.x + pb.width / 2 - 30, pb.y + pb.height / 2 - 30);
  await page.mouse.click(pb.x + pb.width / 2 + 30, pb.y + pb.height / 2 + 30);
  await page.getByRole("button", { name: "Find free pictures" }).click();
  await page.getByText("The clearest pictures are first. Choose one.").waitFor({ timeout: 20000 });
  let reads = 0;
  page.on("request", (r) => { if (r.method() === "GET" && /\/api\/v1\/orders\/[^/?]+$/.test(r.url())) reads += 1; });
  await page.getByRole("button", { name: "Get this picture" }).click();
  await page.getByText("Getting the picture.", { exact: false }).waitFor({ timeout: 20000 });
  await page.waitForTimeout(60000);
  const held = reads;
  await away();
  await page.waitForTimeout(10000);
  const after = reads - held;

  const bytes = FILES.reduce((n, f) => n + statSync(join(DIR, f)).size, 0);
  const ms = (x) => x.toFixed(1) + " ms";
  console.log(`teaching page, 500 boxes:  ${ms(median(teach))}   bare map, same shapes: ${ms(median(bare))}   ratio ${(median(teach) / median(bare)).toFixed(2)} (goal within 2)`);
  console.log(`teaching page, first in the tab: ${ms(teach[0])}   bare map of that run: ${ms(bare[0])}   ratio ${(teach[0] / bare[0]).toFixed(2)}`);
  console.log(`redraw after one shape:    ${ms(median(redraw))}   loop over 501 areas: ${ms(median(loop))}   ratio ${(median(redraw) / Math.max(median(loop), 0.01)).toFixed(1)} (goal: redraw under 16 ms)`);
  console.log(`labeling page, 200 labels: ${ms(median(work))}   plain table: ${ms(median(plain))}   ratio ${(median(work) / median(plain)).toFixed(2)} (goal within 3)`);
  console.log(`swipe, 60 steps:           ${ms(median(swipe))} input to frame`);
  console.log(`order reads: ${held} in 60 s (expected 15), ${after} in the 10 s after leaving (expected 0)`);
  console.log(`bytes: ${bytes} (${(bytes / 1024).toFixed(1)} KiB of 120 KiB)`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
  stuck.close();
  await tiles.stop();
}
