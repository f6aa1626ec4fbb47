// Timings of the map pages: opening the editor on a map of 20 layers beside a bare VuoMap given the same layers,
// a click with 10 visible data layers beside one, the public page of the same map beside the signed-in editor,
// and the dashboard's CSV of 20,000 rows beside a plain join; medians of 5, with request counts and the
// JavaScript the map group adds.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/map-pages.mjs   (never run by ctest)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launch, apiLogin, api } from "../../tests/web/browser/kit.mjs";
import { startTiles } from "../../tests/web/browser/tiles.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 5;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "–");

const tiles = await startTiles();
process.env.VUO_BASEMAP_URL = tiles.template("base");
const server = await startServer();
const browser = await launch();
const token = await apiLogin(server);
const post = async (path, body) => (await api(server, token, "POST", path, body)).data;

// 10 sources of 5,000 points each in view, 5 server layers, 5 drawn layers of 500 features.
const layers = [];
for (let s = 0; s < 10; s++) {
  const src = await post("sources", { name: "Bench " + s });
  const features = Array.from({ length: 5000 }, (_, i) => ({ type: "Feature", geometry: { type: "Point", coordinates: [55 + (i % 100) * 0.001 + s * 0.0001, 25 + Math.floor(i / 100) * 0.001] }, properties: { name: "p" + i, n: i } }));
  await post("commands/sources.add_features", { source: src.id, features: { type: "FeatureCollection", features } });
  layers.push({ id: "src" + s, name: "Bench " + s, type: "source", source: src.id });
}
for (let s = 0; s < 5; s++) {
  const srv = await post("map_servers", { name: "Tiles " + s, url: tiles.template("l" + s), kind: "xyz", enabled: true }).catch(() => null);
  if (srv?.id) layers.push({ id: "srv" + s, name: "Tiles " + s, type: "server", server: srv.id, opacity: 0.3 });
}
for (let g = 0; g < 5; g++) {
  const features = Array.from({ length: 500 }, (_, i) => ({ type: "Feature", geometry: { type: "Point", coordinates: [55.01 + (i % 25) * 0.002, 25.01 + Math.floor(i / 25) * 0.002] }, properties: { name: "d" + i } }));
  layers.push({ id: "geo" + g, name: "Drawn " + g, type: "geojson", data: { type: "FeatureCollection", features } });
}
// The seeded background, so the editor draws the same tiles under the layers as the public page.
const background = (await post("commands/maps.layer_catalog", {})).servers.find((s) => s.basemap);
const map = await post("workspaces", { name: "Bench map", sharing: "org", view: { center: [55.05, 25.025], zoom: 13 }, basemap: background?.id || "none", layers: layers.map((l, i) => ({ ...l, order: i })) });
const share = await post(`workspaces/${map.id}/actions/share_public`, {});

async function page(signed = true) {
  // The tile stand-in has its own certificate, as in the browser checks.
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ignoreHTTPSErrors: true });
  const p = await context.newPage();
  p.paths = [];
  p.on("request", (r) => p.paths.push(r.url()));
  await p.goto(server.base + "/favicon.svg");
  if (signed) await p.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  return { context, p };
}

// Functions, not strings: the page's policy allows no eval.
const loadedAll = ([sel, n]) => {
  const m = document.querySelector(sel)?.vuoMap;
  if (!m) return false;
  const recs = [...m.records.values()].filter((r) => r.spec.type === "source");
  return recs.length === n && recs.every((r) => r.loadedBox);
};
const firstLoaded = () => {
  const m = document.querySelector(".public-map")?.vuoMap;
  return !!m && [...m.records.values()].some((r) => r.spec.type === "source" && r.loadedBox);
};
const frame = (p) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const editor = [];
const bare = [];
const pub = [];
const click10 = [];
const click1 = [];
let editorRequests = [];
let publicRequests = [];
for (let i = 0; i < RUNS; i++) {
  {
    const { context, p } = await page();
    await p.goto(server.base + "/#/");
    await p.waitForSelector(".sidebar .nav-link");
    const t = Date.now();
    const from = p.paths.length;
    await p.evaluate((id) => { location.hash = "#/maps/" + id; }, map.id);
    await p.waitForFunction(loadedAll, [".editor-map", 10], { timeout: 120000, polling: 10 });
    await frame(p);
    editor.push(Date.now() - t);
    editorRequests = p.paths.slice(from);
    // A click with every data layer visible, then with one.
    const at = await p.evaluate(() => { const m = document.querySelector(".editor-map").vuoMap; const r = m.canvas.getBoundingClientRect(); const [x, y] = m.toScreen([55, 25]); return [r.left + x, r.top + y]; });
    let c = Date.now();
    await p.mouse.click(at[0], at[1]);
    await p.waitForSelector(".map-popup", { timeout: 60000 });
    click10.push(Date.now() - c);
    await p.evaluate(() => { const m = document.querySelector(".editor-map").vuoMap; for (const r of m.records.values()) if (r.spec.type === "source" && r.id !== "src0") m.updateLayer(r.id, { visible: false }); document.querySelector(".map-popup")?.remove(); });
    // The editor's own list drives the asks, so hide them there too.
    await p.evaluate(() => { for (const b of document.querySelectorAll('.layer-row input[type=checkbox]')) { const row = b.closest(".layer-row"); if (row.dataset.id.startsWith("src") && row.dataset.id !== "src0" && b.checked) b.click(); } });
    c = Date.now();
    await p.mouse.click(at[0], at[1]);
    await p.waitForSelector(".map-popup", { timeout: 60000 });
    click1.push(Date.now() - c);
    await context.close();
  }
  {
    const { context, p } = await page();
    await p.goto(server.base + "/#/");
    await p.waitForSelector(".sidebar .nav-link");
    const specs = (await api(server, token, "GET", "workspaces/" + map.id)).data.layers;
    const t = Date.now();
    await p.evaluate(async (list) => {
      const { VuoMap } = await import("/js/map/map.js");
      const el = document.createElement("div");
      el.className = "bare-map";
      el.style.cssText = "position:fixed;left:380px;top:80px;width:880px;height:620px;z-index:9999";
      document.body.append(el);
      const m = new VuoMap(el, { center: [55.05, 25.025], zoom: 13 });
      el.vuoMap = m;
      list.forEach((l) => m.addLayer(l));
    }, specs);
    await p.waitForFunction(loadedAll, [".bare-map", 10], { timeout: 120000, polling: 10 });
    await frame(p);
    bare.push(Date.now() - t);
    await context.close();
  }
  {
    const { context, p } = await page(false);
    const t = Date.now();
    await p.goto(server.base + "/#/p/workspace/" + share.token);
    await p.waitForFunction(firstLoaded, null, { timeout: 120000, polling: 10 });
    await frame(p);
    pub.push(Date.now() - t);
    publicRequests = p.paths;
    await context.close();
  }
}

// The CSV of 20,000 rows made in the page, beside a plain join of the same cells.
const csv = await (async () => {
  const { context, p } = await page();
  await p.goto(server.base + "/#/");
  await p.waitForSelector(".sidebar .nav-link");
  const out = await p.evaluate(async (runs) => {
    const { csvText } = await import("/js/pages-map/workspace-logic.js");
    const rows = Array.from({ length: 20000 }, (_, i) => ({ layer: "Layer " + (i % 7), class: i % 3 ? "boat" : "=crane", score: i / 20000, day: "2024-03-0" + (1 + (i % 5)), longitude: 55 + i / 1e5, latitude: 25 + i / 1e5 }));
    const cols = ["layer", "class", "score", "day", "longitude", "latitude"];
    const ours = [];
    const plain = [];
    for (let r = 0; r < runs; r++) {
      let t = performance.now();
      csvText(rows);
      ours.push(performance.now() - t);
      t = performance.now();
      rows.map((row) => cols.map((c) => row[c]).join(",")).join("\r\n");
      plain.push(performance.now() - t);
    }
    return { ours, plain };
  }, RUNS);
  await context.close();
  return out;
})();

// The JavaScript the map group adds: its own files and the phrases, without js/map/.
const webDir = fileURLToPath(new URL("../../web/", import.meta.url));
const groupDir = join(webDir, "js/pages-map");
const bytes = readdirSync(groupDir).reduce((s, n) => s + statSync(join(groupDir, n)).size, 0) + readFileSync(join(webDir, "js/core/i18n-ar-maps.js")).length;

// Requests by kind: API paths one by one, the stand-in's tiles by layer name, the app's own files.
function byKind(urls) {
  const kinds = new Map();
  for (const u of urls) {
    const url = new URL(u);
    const key = url.origin === tiles.base ? "tiles " + url.pathname.split("/")[1] : url.pathname.startsWith("/api/") ? url.pathname : "app files";
    kinds.set(key, (kinds.get(key) || 0) + 1);
  }
  return [...kinds].map(([k, n]) => `${k} ${n}`).join("; ");
}

const e = median(editor);
console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}; runs (ms): editor ${editor.join(" ")}; bare ${bare.join(" ")}; public ${pub.join(" ")}; click 10 ${click10.join(" ")}; click 1 ${click1.join(" ")}`);
const b = median(bare);
const pm = median(pub);
console.log(`editor open, 20 layers: ${e} ms; bare VuoMap with the same layers: ${b} ms; ratio ${ratio(e, b)} (goal 1.3 or less: ${e <= 1.3 * b ? "met" : "not met"})`);
console.log(`editor requests after the route change: ${editorRequests.length}: ${byKind(editorRequests)}`);
console.log(`click, 10 data layers: ${median(click10)} ms; one layer: ${median(click1)} ms; ratio ${ratio(median(click10), median(click1))}`);
console.log(`public map to the first drawn layer: ${pm} ms; signed-in editor: ${e} ms; ratio ${ratio(pm, e)} (goal 1 or less: ${pm <= e ? "met" : "not met"})`);
console.log(`public page requests: ${publicRequests.length}: ${byKind(publicRequests)}`);
const co = median(csv.ours);
const cp = median(csv.plain);
console.log(`CSV of 20,000 rows: ${co.toFixed(1)} ms; plain join: ${cp.toFixed(1)} ms; ratio ${ratio(co, cp)} (goal 2 or less: ${co <= 2 * cp ? "met" : "not met"})`);
console.log(`map group JavaScript, without js/map/: ${(bytes / 1024).toFixed(1)} KiB (budget 160 KiB: ${bytes <= 160 * 1024 ? "within" : "over"})`);
await browser.close();
await server.stop();
await tiles.stop();
