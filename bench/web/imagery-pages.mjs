// Timings of the imagery pages: an archive search of 100 scenes drawn as tick boxes and footprints (beside the
// same search by fetch), "Select all" until its price shows (beside one price by fetch), and the list with 50
// orders and 50 requests; medians of 5, with request counts and the JavaScript the five files add.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/imagery-pages.mjs   (never run by ctest)
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { startServer, launch, apiLogin, api, insertDocs } from "../../tests/web/browser/kit.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 5;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const FILES = ["acquisition.js", "buy-imagery.js", "scheduler.js", "acquisition-terms.js", "acquisition-logic.js"];
const AREA = { type: "Polygon", coordinates: [[[10, 48], [10.2, 48], [10.2, 48.2], [10, 48.2], [10, 48]]] };
const FROM = new Date(Date.now() - 399 * 86400000).toISOString().slice(0, 10);
const TO = new Date().toISOString().slice(0, 10);

const server = await startServer({ env: { VUO_BILLING: "1" } });
const browser = await launch();
try {
  const token = await apiLogin(server);
  const call = async (method, path, body) => (await api(server, token, method, path, body)).data;
  const aoi = (await call("POST", "aois", { name: "Bench area", geometry: AREA })).id;
  await call("POST", "commands/credits.grant", { units: 100000, reason: "bench" });
  const demo = (await call("GET", "imagery_providers?limit=100")).items.find((p) => p.builtin && p.kind === "demo").id;
  const asked = { aoi, from: FROM + "T00:00:00Z", to: TO + "T23:59:59Z", max_cloud: 100, product: "optical", limit: 100, provider: demo };
  const found = await call("POST", "commands/acquire.search", asked);

  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, baseURL: server.base });
  const page = await context.newPage();
  let requests = 0;
  let prices = 0;
  page.on("request", (r) => {
    requests += 1;
    if (/acquire\.options/.test(r.url())) prices += 1;
  });
  await page.goto("/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  const search = [];
  const searchFramed = [];
  const searchFetch = [];
  const pick = [];
  const pickFetch = [];
  let pricesPerSelectAll = 0;
  for (let i = 0; i < RUNS; i++) {
    await page.goto("/#/acquisition/buy");
    await page.getByLabel("Saved area").selectOption({ label: "Bench area" });
    await page.getByLabel("From day").fill(FROM);
    await page.getByLabel("To day").fill(TO);
    await page.getByLabel("Most cloud (%)").first().fill("100");
    await page.waitForFunction(() => document.querySelector(".imagery-map canvas"));
    // Timed inside the page, from the press until the boxes are there and the map has drawn its next frame.
    const [boxes, framed] = await page.evaluate((n) => new Promise((resolve) => {
      const t = performance.now();
      const done = () => {
        const boxes = performance.now() - t;
        requestAnimationFrame(() => resolve([boxes, performance.now() - t]));
      };
      const watch = new MutationObserver(() => {
        if (document.querySelectorAll(".imagery-scene input[type=checkbox]").length !== n) return;
        watch.disconnect();
        done();
      });
      watch.observe(document.body, { childList: true, subtree: true });
      [...document.querySelectorAll(".imagery-go button")][0].click();
    }), found.scenes.length);
    search.push(boxes);
    searchFramed.push(framed);
    searchFetch.push(await page.evaluate(async ({ body, token }) => {
      const t = performance.now();
      await (await fetch("/api/v1/commands/acquire.search", { method: "POST", headers: { "Content-Type": "application/json", Authorization: "Bearer " + token }, body: JSON.stringify(body) })).json();
      return performance.now() - t;
    }, { body: asked, token }));
    const before = prices;
    pick.push(await page.evaluate(() => new Promise((resolve) => {
      const t = performance.now();
      const line = document.querySelector(".imagery-afford");
      const watch = new MutationObserver(() => {
        if (!line.textContent.startsWith("You can")) return;
        watch.disconnect();
        resolve(performance.now() - t);
      });
      watch.observe(line, { childList: true, characterData: true, subtree: true });
      [...document.querySelectorAll(".imagery-results-head button")][0].click();
    })));
    pricesPerSelectAll = prices - before;
    pickFetch.push(await page.evaluate(async ({ body, token }) => {
      const t = performance.now();
      await (await fetch("/api/v1/commands/acquire.options", { method: "POST", headers: { "Content-Type": "application/json", Authorization: "Bearer " + token }, body: JSON.stringify(body) })).json();
      return performance.now() - t;
    }, { body: { aoi, provider: demo, scenes: found.scenes }, token }));
  }

  insertDocs(server, "orders", Array.from({ length: 50 }, (_, i) => ({ name: "Order " + i, provider: demo, aoi, product: "optical", scenes: [], status: "placed", area_km2: 10 + i })), { org: (await call("POST", "commands/auth.whoami", {})).user.org });
  insertDocs(server, "taskings", Array.from({ length: 50 }, (_, i) => ({ name: "Request " + i, provider: demo, aoi, status: "accepted", priority: "standard", window_start: TO + "T00:00:00Z", window_end: TO + "T23:59:59Z" })), { org: (await call("POST", "commands/auth.whoami", {})).user.org });
  const first = [];
  const redraw = [];
  let listRequests = 0;
  for (let i = 0; i < RUNS; i++) {
    await page.goto("/#/start");
    const r0 = requests;
    const t0 = Date.now();
    await page.goto("/#/acquisition");
    await page.waitForFunction(() => document.querySelectorAll(".imagery-orders tbody tr").length >= 50);
    first.push(Date.now() - t0);
    listRequests = requests - r0;
    // One redraw: from the start of its first read until its tables are in place.
    redraw.push(await page.evaluate(() => new Promise((resolve) => {
      const box = document.querySelector(".imagery-orders");
      const watch = new MutationObserver(() => {
        watch.disconnect();
        const end = performance.now();
        const reads = performance.getEntriesByType("resource").filter((e) => /\/api\/v1\/(orders|taskings)\?/.test(e.name));
        resolve(end - Math.min(...reads.slice(-2).map((e) => e.startTime)));
      });
      watch.observe(box, { childList: true });
    })));
  }

  const dir = fileURLToPath(new URL("../../web/js/pages-data/", import.meta.url));
  const bytes = FILES.reduce((n, f) => n + readFileSync(dir + f).length, 0);
  const ms = (x) => x.toFixed(0) + " ms";
  const ratio = (a, b) => (median(a) / Math.max(1, median(b))).toFixed(2);
  console.log(`search 100 scenes: boxes drawn ${ms(median(search))}, with the map's next frame ${ms(median(searchFramed))}, fetch ${ms(median(searchFetch))}, ratios ${ratio(search, searchFetch)} and ${ratio(searchFramed, searchFetch)} (goal 1.3)`);
  console.log(`select all: page ${ms(median(pick))}, fetch ${ms(median(pickFetch))}, ratio ${(median(pick) / Math.max(1, median(pickFetch))).toFixed(2)}, price calls ${pricesPerSelectAll}`);
  console.log(`list 50 + 50: first draw ${ms(median(first))} (${listRequests} requests), one redraw ${ms(median(redraw))}`);
  console.log(`JavaScript of the five files: ${(bytes / 1024).toFixed(1)} KiB (budget 48 KiB) ${bytes <= 48 * 1024 ? "within" : "over"}`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
