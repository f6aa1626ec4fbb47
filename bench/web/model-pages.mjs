// Timings of the model screens, medians of 10 in one page: the models list with 200 models and one search
// keystroke beside a plain list of the same texts; the metrics view of a 30-class model beside a plain table of
// its 900 numbers; an auto run of 120 tries; the reads a running run's page makes in 60 s and in the 10 s after
// it ends; and the JavaScript and CSS the model screens add.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/model-pages.mjs   (never run by ctest)
import { statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { startServer, launch, apiLogin, api, insertDocs } from "../../tests/web/browser/kit.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 10;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const DIR = fileURLToPath(new URL("../../web/js/pages-data/", import.meta.url));
const FILES = ["models.js", "models-list.js", "model-detail.js", "model-info.js", "model-mapping.js", "model-cards.js", "model-new.js", "picture-models.js",
  "models-logic.js", "models.css", "validation.js", "amd.js", "amd-new.js", "amd-overview.js", "amd-logic.js"];

const server = await startServer();
const browser = await launch();
try {
  const token = await apiLogin(server);
  const call = async (method, path, body) => {
    const r = await api(server, token, method, path, body);
    if (r.status >= 300) throw new Error(method + " " + path + ": " + JSON.stringify(r.data));
    return r.data;
  };
  const archs = (await call("GET", "architectures?limit=50")).items;
  const nearest = archs.find((a) => a.name === "nearest").id;
  for (let i = 0; i < 200; i++) await call("POST", "models", { name: "Model " + i, architecture: nearest, description: "Bench model number " + i });
  const org = (await call("POST", "commands/auth.whoami", {})).user.org;

  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/");
  await page.waitForSelector(".sidebar .nav-link");

  // The list and the newest model's detail, from the route change.
  const open = [];
  const key = [];
  const plain = [];
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = "#/"; });
    await page.waitForSelector(".dashboard, .page .page-header", { timeout: 30000 }).catch(() => {});
    const t0 = await page.evaluate(() => performance.now());
    await page.evaluate(() => { location.hash = "#/models"; });
    await page.waitForFunction(() => document.querySelectorAll(".model-row").length >= 200 && document.querySelector(".model-detail .page-title"));
    open.push((await page.evaluate(() => performance.now())) - t0);
    const box = page.locator(".model-list .list-search");
    await box.fill("");
    await page.waitForFunction(() => document.querySelectorAll(".model-row").length >= 200);
    // From the end of the search's 0.2 s pause until the list shows only the matches, laid out. A timer of the
    // same delay set just before the keystroke runs just before the page's own; the redraw is one task, so the
    // observer sees it whole.
    key.push(await page.evaluate(async () => {
      const input = document.querySelector(".model-list .list-search");
      const rows = document.querySelector(".model-rows");
      let t = 0;
      const done = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (!t || document.querySelectorAll(".model-row").length >= 200) return;
          void rows.offsetHeight;
          seen.disconnect();
          resolve(performance.now() - t);
        });
        seen.observe(rows, { childList: true });
      });
      setTimeout(() => { t = performance.now(); }, 200);
      input.value = "7";
      input.dispatchEvent(new Event("input"));
      return done;
    }));
    // The search is kept for the page session: empty it again for the next round.
    await box.fill("");
    await page.waitForFunction(() => document.querySelectorAll(".model-row").length >= 200);
    plain.push(await page.evaluate(() => {
      const rows = [...document.querySelectorAll(".model-row")].map((r) => r.textContent);
      const texts = Array.from({ length: 200 }, (_, i) => rows[i % rows.length] || "Model " + i);
      const t = performance.now();
      const ul = document.createElement("ul");
      for (const text of texts.filter((x) => x.includes("7"))) {
        const li = document.createElement("li");
        const a = document.createElement("a");
        a.textContent = text;
        li.appendChild(a);
        ul.appendChild(li);
      }
      document.body.appendChild(ul);
      void ul.offsetHeight;
      const took = performance.now() - t;
      ul.remove();
      return took;
    }));
  }

  // The metrics view of 30 classes beside a plain table of its 900 numbers.
  const metrics = await page.evaluate(async (runs) => {
    const { metricsView } = await import("/js/pages-data/model-cards.js");
    const { ui } = await import("/js/core/ui.js");
    const labels = Array.from({ length: 30 }, (_, i) => "class " + i);
    const matrix = labels.map((_, i) => labels.map((__, j) => (i === j ? 50 : (i * 7 + j) % 5)));
    const m = { labels, confusion: matrix, per_label: Object.fromEntries(labels.map((l, i) => [l, { f1: (i % 10) / 10 }])) };
    for (let i = 0; i < 12; i++) m["figure_" + i] = i / 13;
    const view = [];
    const table = [];
    for (let r = 0; r < runs; r++) {
      let t = performance.now();
      const el = metricsView(m, { ui });
      document.body.appendChild(el);
      void el.offsetHeight;
      view.push(performance.now() - t);
      el.remove();
      t = performance.now();
      const tb = document.createElement("table");
      for (const row of matrix) {
        const tr = document.createElement("tr");
        for (const v of row) {
          const td = document.createElement("td");
          td.textContent = String(v);
          tr.appendChild(td);
        }
        tb.appendChild(tr);
      }
      document.body.appendChild(tb);
      void tb.offsetHeight;
      table.push(performance.now() - t);
      tb.remove();
    }
    return { view, table };
  }, RUNS);

  // A stored run of 120 tries.
  const source = (await call("POST", "sources", { name: "Bench rows" })).id;
  const trials = Array.from({ length: 120 }, (_, i) => ({ architecture: ["nearest", "logistic", "linear"][i % 3], params: { k: 1 + (i % 9), learning_rate: 0.1, epochs: 300, l2: 0 }, score: 1 - i / 200, metrics: { accuracy: 1 - i / 200, macro_f1: 0.8 }, seconds: 0.01 }));
  const runId = randomUUID();
  const jobId = randomUUID();
  insertDocs(server, "amd_runs", [{ id: runId, name: "Bench run", kind: "table", source, task: "classification", target: "kind", status: "done", trials, best: { architecture: "nearest", params: { k: 1 }, score: 1 }, budget: 6, job: jobId }], { org });
  const amd = [];
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = "#/"; });
    const t0 = await page.evaluate(() => performance.now());
    await page.evaluate((id) => { location.hash = "#/amd/" + id; }, runId);
    await page.waitForFunction(() => document.querySelectorAll(".amd-run tbody tr").length >= 120 && document.querySelector(".amd-run .chart"));
    amd.push((await page.evaluate(() => performance.now())) - t0);
  }

  // A running run held by a test route: the reads in 60 s, then in the 10 s after it ends.
  let state = "running";
  const counts = { run: 0, job: 0 };
  const stored = (await call("GET", "amd_runs/" + runId));
  await page.route(new RegExp("/api/v1/amd_runs/" + runId + "$"), (route) => {
    counts.run += 1;
    route.fulfill({ json: { ...stored, status: state, trials: [] } });
  });
  await page.route(new RegExp("/api/v1/jobs/" + jobId + "$"), (route) => {
    counts.job += 1;
    route.fulfill({ json: { id: jobId, state: state === "running" ? "running" : "succeeded", progress: 0.5 } });
  });
  await page.evaluate(() => { location.hash = "#/"; });
  await page.evaluate((id) => { location.hash = "#/amd/" + id; }, runId);
  await page.getByText("Working").waitFor();
  const start = { ...counts };
  await new Promise((r) => setTimeout(r, 60000));
  const during = { run: counts.run - start.run, job: counts.job - start.job };
  state = "done";
  await page.waitForFunction(() => !document.body.textContent.includes("Waiting to start") && !document.querySelector(".amd-run .progress"), null, { timeout: 10000 });
  const ended = { ...counts };
  await new Promise((r) => setTimeout(r, 10000));
  const afterEnd = { run: counts.run - ended.run, job: counts.job - ended.job };

  const bytes = FILES.reduce((n, f) => n + statSync(join(DIR, f)).size, 0);
  const ms = (x) => x.toFixed(1) + " ms";
  console.log("models list, 200 models, until list and detail drawn: " + ms(median(open)));
  console.log("search keystroke redraw: " + ms(median(key)) + "; plain list: " + ms(median(plain)) + "; ratio " + (median(key) / median(plain)).toFixed(2) + " (goal at most 3)");
  console.log("metrics view, 30 classes: " + ms(median(metrics.view)) + "; plain table: " + ms(median(metrics.table)) + "; ratio " + (median(metrics.view) / median(metrics.table)).toFixed(2) + " (goal at most 2)");
  console.log("auto run of 120 tries, leaderboard and chart drawn: " + ms(median(amd)));
  console.log("reads of a running run in 60 s: run " + during.run + ", job " + during.job + " (expected 30 and 30); in the 10 s after it ended: run " + afterEnd.run + ", job " + afterEnd.job + " (expected 0)");
  console.log("model screens' JavaScript and CSS: " + (bytes / 1024).toFixed(1) + " KiB (budget 96 KiB)");
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
