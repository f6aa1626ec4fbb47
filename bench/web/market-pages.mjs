// Timings of the marketplace, team space, video and credit pages, each beside its bare requests sent with
// fetch from the same page: the grid of 500 listings of 10 organizations, a space of 500 messages and 200
// things redrawn after a post, a video of 20,000 track points and 500 notes (questions in 60 s of playback,
// seek to readout), the list of 20 such videos, and the credits page; medians of 5, with the decoded
// JavaScript the pages add.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/market-pages.mjs   (never run by ctest)
import { statSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launch, apiLogin, api, insertDocs } from "../../tests/web/browser/kit.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 5;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const WEB = fileURLToPath(new URL("../../web/js/", import.meta.url));
const FILES = ["pages-work/marketplace.js", "pages-work/market-browse.js", "pages-work/market-logic.js", "pages-work/spaces.js", "pages-work/spaces-logic.js",
  "pages-work/fmv.js", "pages-work/fmv-logic.js", "pages-work/money.js", "core/i18n-ar-market.js"];

async function ok(server, token, method, path, body) {
  const r = await api(server, token, method, path, body);
  if (r.status < 200 || r.status > 299) throw new Error(method + " " + path + ": " + JSON.stringify(r.data));
  return r.data;
}

async function signedIn(browser, server, token) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.on("dialog", (d) => d.accept());
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/jobs");
  await page.locator(".sidebar .nav-link").first().waitFor();
  return { context, page };
}

// Time from a hash change until `ready` holds in the page.
function timeRoute(page, hash, ready) {
  return page.evaluate(([h, body]) => new Promise((resolve) => {
    const test = new Function("return (" + body + ")");
    const t = performance.now();
    const check = () => {
      if (test()) {
        observer.disconnect();
        resolve(performance.now() - t);
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    location.hash = h;
  }), [hash, ready]);
}

// The bare requests, in parallel, with fetch from the page.
function bare(page, calls) {
  return page.evaluate(async (list) => {
    const token = localStorage.getItem("vuo.token");
    const t = performance.now();
    const sizes = await Promise.all(list.map(async ([method, path, body]) => {
      const r = await fetch("/api/v1/" + path, { method, headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
      return (await r.text()).length;
    }));
    return { ms: performance.now() - t, bytes: sizes.reduce((a, b) => a + b, 0) };
  }, calls);
}

const rows = [];
function report(name, a, b, goal) {
  const ratio = median(a) / Math.max(0.01, median(b));
  rows.push(`${name.padEnd(42)} ${median(a).toFixed(1).padStart(8)} ms  beside ${median(b).toFixed(1).padStart(8)} ms  ratio ${ratio.toFixed(2)}` + (goal ? `  (goal ${goal}: ${ratio <= goal ? "met" : "missed"})` : ""));
}

const dir = mkdtempSync(join(tmpdir(), "vuo-bench-clip-"));
const clip = join(dir, "clip.webm");
execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=60:size=160x120:rate=25", "-c:v", "libvpx", "-b:v", "100k", clip]);
const server = await startServer({ env: { VUO_BILLING: "1", VUO_WORKERS: "0" } });
const browser = await launch();
try {
  const admin = await apiLogin(server);
  const me = await ok(server, admin, "POST", "commands/auth.whoami", {});
  const now = new Date().toISOString();

  // 500 public listings of 10 organizations.
  for (let o = 0; o < 10; o++) {
    const org = await ok(server, admin, "POST", "organizations", { name: "Seller " + o, slug: "seller-" + o });
    insertDocs(server, "listings", Array.from({ length: 50 }, (_, i) => ({ title: `Listing ${o}-${i}`, summary: "A thing to offer", asset_kind: "application",
      link_url: "https://apps.example/" + i, visibility: "public", price_credits: i % 5, tags: ["t" + (i % 12), "harbour"], published_at: now, subscribers: 0, featured: false })), { org: org.id });
  }
  // A space of 200 things and 500 messages.
  const space = await ok(server, admin, "POST", "spaces", { name: "Busy" });
  const sources = Array.from({ length: 200 }, (_, i) => ({ id: "bench-src-" + i, name: "Source " + i, kind: "vector", status: "empty", crs: "EPSG:4326", sensitivity: 0 }));
  insertDocs(server, "sources", sources, { org: me.organization.id });
  for (const s of sources) await ok(server, admin, "POST", `spaces/${space.id}/actions/add_item`, { kind: "sources", id: s.id, note: "" });
  insertDocs(server, "zuzor_posts", Array.from({ length: 500 }, (_, i) => ({ zuzor: space.id, body: "Message " + i + " about the harbour.", author: me.user.id, pinned: i % 50 === 0 })), { org: me.organization.id });
  // 20 videos of 20,000 track points and 500 notes.
  const up = await fetch(server.base + "/api/v1/files/upload?name=clip.webm&mime=video/webm", { method: "PUT", headers: { Authorization: "Bearer " + admin }, body: readFileSync(clip) });
  const file = JSON.parse(await up.text());
  const track = Array.from({ length: 20000 }, (_, i) => ({ t: (i * 60) / 20000, lat: 50 + i * 1e-6, lon: 10 + i * 1e-6, alt: 100, heading: 90 }));
  const videos = [];
  for (let v = 0; v < 20; v++) videos.push(await ok(server, admin, "POST", "videos", { title: "Pass " + v, file: file.id, duration_secs: 60, track }));
  insertDocs(server, "video_annotations", Array.from({ length: 500 }, (_, i) => ({ video: videos[0].id, label: "note " + i, t_start: (i * 60) / 500, t_end: (i * 60) / 500 + 0.1 })), { org: me.organization.id });

  const step = (what) => process.stderr.write(what + "\n");
  step("fixtures made");
  const { context, page } = await signedIn(browser, server, admin);
  const market = [], marketBare = [], first = [], firstBare = [], post = [], postBare = [], seek = [], seekBare = [], list = [], listBare = [], credits = [], creditsBare = [];
  let listBytes = 0;
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.waitForTimeout(100);
    market.push(await timeRoute(page, "#/marketplace", "document.querySelectorAll('.mk-grid .bcard').length === 24 && document.querySelectorAll('.mk-facet').length > 0"));
    marketBare.push((await bare(page, [["POST", "commands/marketplace.browse", { sort: "newest", limit: 24, offset: 0 }], ["POST", "commands/marketplace.facets", {}]])).ms);
  }
  // The marketplace keeps the grid it drew for the tab, so the runs above after the first draw it from there
  // while it is read again. A first visit in a tab is timed after a reload each, its code loaded beforehand by
  // "My listings", which shares it and draws no grid.
  for (let i = 0; i < RUNS; i++) {
    // Reloaded on another page, so the new tab has drawn no grid.
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.reload();
    await page.locator(".sidebar .nav-link").first().waitFor();
    await page.evaluate(() => { location.hash = "#/marketplace/mine"; });
    await page.getByText("My requests", { exact: true }).first().waitFor();
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.waitForTimeout(300);
    first.push(await timeRoute(page, "#/marketplace", "document.querySelectorAll('.mk-grid .bcard').length === 24 && document.querySelectorAll('.mk-facet').length > 0"));
    firstBare.push((await bare(page, [["POST", "commands/marketplace.browse", { sort: "newest", limit: 24, offset: 0 }], ["POST", "commands/marketplace.facets", {}]])).ms);
  }
  // A post by the API arrives as an event; the page redraws the discussion.
  await page.evaluate((id) => { location.hash = "#/spaces/" + id; }, space.id);
  await page.locator(".sp-post").nth(499).waitFor();
  await page.waitForTimeout(2500);
  for (let i = 0; i < RUNS; i++) {
    // Others' posts redraw at most once per 400 ms: each run starts outside the last redraw's window, so
    // it times the redraw, not the wait.
    await page.waitForTimeout(600);
    // The discussion shows its newest 500 messages: the redraw is seen as the list being drawn again.
    // Timed from the event's arrival in the page (the app's own event hub) to the list drawn again; the
    // listener and the observer are in place before the post is sent.
    await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      let t = null;
      const off = Vuo.on("zuzor_posts.created", () => { if (t === null) t = performance.now(); });
      window.__redrawn = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (t === null) return;
          observer.disconnect();
          off();
          resolve(performance.now() - t);
        });
        observer.observe(document.querySelector(".sp-posts"), { childList: true, subtree: true });
      });
    });
    await ok(server, admin, "POST", "zuzor_posts", { zuzor: space.id, body: "New " + i });
    post.push(await page.evaluate(() => window.__redrawn));
    postBare.push((await bare(page, [["GET", `zuzor_posts?zuzor=${space.id}&sort=-created_at&limit=500`]])).ms);
  }

  step("space done");
  // The video: questions asked in 60 s of playback, then seek to readout.
  await page.evaluate((id) => { location.hash = "#/fmv/" + id; }, videos[0].id);
  await page.locator(".fmv-mark").nth(499).waitFor({ state: "attached" });
  let asks = 0;
  page.on("request", (r) => { if (r.url().endsWith("/commands/media.at")) asks++; });
  await page.evaluate(() => { const v = document.querySelector("video"); v.muted = true; return v.play(); });
  await page.waitForFunction(() => document.querySelector("video").ended, null, { timeout: 120000, polling: 500 });
  const played = asks;
  step("played: " + played);
  for (let i = 0; i < RUNS; i++) {
    const to = 10 + i * 7;
    seek.push(await page.evaluate((t) => new Promise((resolve) => {
      const line = document.querySelector(".fmv-readout");
      const start = performance.now();
      const want = Math.floor(t / 60) + ":" + String(Math.floor(t % 60)).padStart(2, "0") + " · ";
      const observer = new MutationObserver(() => {
        if (line.textContent.startsWith(want)) { observer.disconnect(); resolve(performance.now() - start); }
      });
      observer.observe(line, { childList: true, characterData: true, subtree: true });
      document.querySelector("video").currentTime = t;
    }), to));
    seekBare.push((await bare(page, [["POST", "commands/media.at", { video: videos[0].id, t: to }]])).ms);
  }
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.waitForTimeout(100);
    list.push(await timeRoute(page, "#/fmv", "document.querySelectorAll('.page tbody tr').length === 20"));
    const b = await bare(page, [["GET", "videos?sort=-updated_at&limit=100"]]);
    listBare.push(b.ms);
    listBytes = b.bytes;
  }
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.waitForTimeout(100);
    credits.push(await timeRoute(page, "#/credits", "!!document.querySelector('.money-stack')"));
    creditsBare.push((await bare(page, [["POST", "commands/credits.balance", {}], ["POST", "commands/credits.usage", {}], ["GET", "price_rules?sort=action&limit=100"],
      ["GET", "credit_packs?limit=50"], ["GET", "credit_requests?sort=-created_at&limit=20"]])).ms);
  }
  await context.close();

  report("#/marketplace, 24 cards and the filters", market, marketBare, 1.5);
  report("#/marketplace, first visit, code loaded", first, firstBare);
  report("space: a post's event to the redraw", post, postBare, 2);
  report("video: seek to readout", seek, seekBare, 1.5);
  report("#/fmv, 20 videos with 20,000 points", list, listBare);
  report("#/credits", credits, creditsBare);
  for (const r of rows) console.log(r);
  console.log(`medians of ${RUNS}`);
  console.log(`media.at questions in 60 s of playback: ${played} (at most 152)`);
  console.log(`the /fmv list answer: ${(listBytes / 1024 / 1024).toFixed(1)} MiB`);
  const bytes = FILES.reduce((s, n) => s + statSync(join(WEB, n)).size, 0);
  console.log(`JavaScript the five pages add (${FILES.length} files): ${(bytes / 1024).toFixed(1)} KiB decoded (budget 90 KiB: ${bytes <= 90 * 1024 ? "within" : "over"})`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}
