// Frame times of the web map: panning a 2560x1440 flat map beside a plain canvas loop drawing the same
// tiles and dots, and turning a 1280x720 globe at scale 1 and 4 beside the flat map of the same size.
// Run: VUO_BINARY=build/release/vuo node bench/web_map.mjs   (never run by ctest)
import { chromium } from "playwright-core";
import { startServer, apiLogin, CHROMIUM } from "../tests/web/browser/kit.mjs";
import { startTiles } from "../tests/web/browser/tiles.mjs";
import { mapPage } from "../tests/web/browser/mapkit.mjs";

const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--force-color-profile=srgb", "--disable-gpu-vsync", "--disable-frame-rate-limit"];

const tiles = await startTiles();
process.env.VUO_BASEMAP_URL = tiles.template("base");
const server = await startServer();
const token = await apiLogin(server);
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });

// Every animation frame's callbacks are timed together; a frame's time is their sum.
function timeFrames() {
  const raf = window.requestAnimationFrame.bind(window);
  let pending = [];
  let scheduled = false;
  window.__frames = [];
  window.requestAnimationFrame = (cb) => {
    pending.push(cb);
    if (!scheduled) {
      scheduled = true;
      raf((ts) => {
        const run = pending;
        pending = [];
        scheduled = false;
        const t0 = performance.now();
        for (const f of run) f(ts);
        window.__frames.push(performance.now() - t0);
      });
    }
    return pending.length;
  };
}

const env = { tiles, server, browser, admin: token };
const open = (width, height) => mapPage(env, { width, height, init: timeFrames });

// A flat map at zoom 6 with the basemap, two server layers (unless left out) and 10,000 seeded points.
async function flatMap(page, name = "m", el = "#m", withServers = true) {
  await page.evaluate(async ([tpl, varName, sel, servers2]) => {
    const { VuoMap } = await import("/js/map/map.js");
    const servers = { a: { id: "a", name: "A", url: tpl.replace("/base/", "/over-a/") }, b: { id: "b", name: "B", url: tpl.replace("/base/", "/over-b/") } };
    const host = document.querySelector(sel);
    const m = new VuoMap(host, { center: [10.3, 44.2], zoom: 6, basemap: { id: "base", name: "Streets", url: tpl, basemap: true }, serverResolver: (id) => servers[id] });
    window[varName] = m;
    await new Promise((r) => m.on("ready", r));
    if (servers2) {
      m.addLayer({ type: "server", server: "a", opacity: 0.6 });
      m.addLayer({ type: "server", server: "b", opacity: 0.4 });
    }
    let seed = 42;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const [w, s, e, n] = m.getView().bounds;
    const features = Array.from({ length: 10000 }, () => ({ type: "Feature", properties: {}, geometry: { type: "Point", coordinates: [w + rnd() * (e - w), s + rnd() * (n - s)] } }));
    m.addLayer({ id: "pts", type: "geojson", data: { type: "FeatureCollection", features } });
  }, [tiles.template("base"), name, el, withServers]);
  await page.waitForFunction((v) => window[v].sorted().every((r) => r.spec.type !== "server" || r.server), name);
  await page.waitForFunction((v) => [...window[v].cache.tiles.values()].every((t) => t.loaded || t.failed), name, { polling: 100 });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95) };
};
const fmt = (v) => v.toFixed(2);

async function pan() {
  const { context, page } = await open(2560, 1440);
  await flatMap(page);
  const inView = await page.evaluate(() => {
    const f = m.cache.frames.map;
    return [...m.cache.tiles.values()].filter((t) => t.marks.map === f).length;
  });
  const run = (body) => page.evaluate(body);
  const mapRun = await run(() => new Promise((resolve) => {
    window.__frames = [];
    let i = 0;
    const t0 = performance.now();
    const step = () => {
      if (i++ >= 600) {
        resolve({ ms: performance.now() - t0, frames: window.__frames.slice(1) });
        return;
      }
      const [cx, cy] = [m.cx + 8 / m.worldPx, m.cy];
      m._set(cx, cy);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  // The reference: the same tile images and 10,000 dots at the same offsets, no map code.
  const refRun = await run(() => new Promise((resolve) => {
    const host = document.getElementById("m");
    const cv = document.createElement("canvas");
    cv.width = 2560;
    cv.height = 1440;
    cv.style.cssText = "position:absolute;inset:0";
    host.append(cv);
    const ctx = cv.getContext("2d");
    const imgs = [...m.cache.tiles.values()].filter((t) => t.loaded).map((t) => t.img);
    const world = m.worldPx;
    const pts = m.rec("pts").items.map((it) => it.shapes.points[0]);
    window.__frames = [];
    let i = 0;
    let cx = m.cx;
    const t0 = performance.now();
    const step = () => {
      if (i++ >= 600) {
        resolve({ ms: performance.now() - t0, frames: window.__frames.slice(1) });
        return;
      }
      cx += 8 / world;
      const left = cx * world - 1280;
      const top = m.cy * world - 720;
      ctx.fillStyle = "#ebeae5";
      ctx.fillRect(0, 0, 2560, 1440);
      imgs.forEach((img, k) => ctx.drawImage(img, ((k % 11) * 256 - (left % 256)), Math.floor(k / 11) % 7 * 256 - (top % 256), 256.5, 256.5));
      ctx.fillStyle = "#3d4cc9";
      ctx.beginPath();
      for (const p of pts) {
        const x = p[0] * world - left;
        const y = p[1] * world - top;
        ctx.moveTo(x + 4, y);
        ctx.arc(x, y, 4, 0, 2 * Math.PI);
      }
      ctx.fill();
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  await context.close();
  const a = stats(mapRun.frames);
  const b = stats(refRun.frames);
  const fpsMap = 600 / (mapRun.ms / 1000);
  const fpsRef = 600 / (refRun.ms / 1000);
  console.log(`panning 2560x1440 at zoom 6: ${inView} tiles in view (basemap and two server layers), 10,000 points`);
  console.log(`  map:       ${fmt(fpsMap)} frames/s, frame median ${fmt(a.median)} ms, 95th percentile ${fmt(a.p95)} ms`);
  console.log(`  reference: ${fmt(fpsRef)} frames/s, frame median ${fmt(b.median)} ms, 95th percentile ${fmt(b.p95)} ms`);
  console.log(`  ratio map/reference: ${fmt(fpsMap / fpsRef)} of the frames per second, ${fmt(a.median / b.median)}x the median frame time`);
}

async function globe() {
  const { context, page } = await open(1280, 720);
  await page.evaluate(() => {
    const hidden = document.createElement("div");
    hidden.id = "flat";
    hidden.style.cssText = "position:fixed;left:0;top:0;width:1280px;height:720px;visibility:hidden";
    document.body.append(hidden);
  });
  await flatMap(page, "f", "#flat", false);
  const flatRun = await page.evaluate(() => new Promise((resolve) => {
    window.__frames = [];
    let i = 0;
    const step = () => {
      if (i++ >= 360) return resolve(window.__frames.slice(1));
      f._set(f.cx + 8 / f.worldPx, f.cy);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  const s = stats(flatRun);
  console.log(`flat map 1280x720, 360 frames: median ${fmt(s.median)} ms, 95th percentile ${fmt(s.p95)} ms`);
  await page.evaluate(async () => {
    const { VuoGlobe } = await import("/js/map/globe.js");
    const { globeFeeds, followMap } = await import("/js/map/globe-feeds.js");
    window.g = new VuoGlobe(document.getElementById("m"), { ...globeFeeds(f) });
    followMap(f, () => g);
  });
  for (const scale of [1, 4]) {
    await page.evaluate((sc) => g.setView({ scale: sc, lon: 10, lat: 45 }), scale);
    await page.waitForFunction(() => [...f.cache.tiles.values()].every((t) => t.loaded || t.failed), null, { polling: 100 });
    const before = tiles.log.length;
    const times = await page.evaluate(() => new Promise((resolve) => {
      window.__frames = [];
      let i = 0;
      const step = () => {
        if (i++ >= 360) return resolve(window.__frames.slice(1));
        g.turning = true;
        g.setView({ lon: g.lon + 1 });
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }));
    await page.evaluate(() => { g.turning = false; });
    const t = stats(times);
    const zoom = await page.evaluate(() => { g.turning = false; return g.tileZoom(); });
    console.log(`globe 1280x720 at scale ${scale} (tile zoom ${zoom} at rest), 360 frames turning 1 degree: median ${fmt(t.median)} ms, 95th percentile ${fmt(t.p95)} ms, ${tiles.log.length - before} tiles requested`);
  }
  await context.close();
}

try {
  await pan();
  await globe();
} finally {
  await browser.close();
  await server.stop();
  await tiles.stop();
}
