// Timings of the data pages: loading a 50,000-row CSV through the wizard (beside the same load from the command
// line), a source's page until its preview map and columns have drawn, and the sources list with 200 sources in
// 12 categories; medians of 5, with the requests each page made and the JavaScript the data group adds.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/data-pages.mjs   (never run by ctest)
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launch, apiLogin, api, ADMIN } from "../../tests/web/browser/kit.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 5;
const ROWS = Number(process.env.BENCH_ROWS) || 50000;
const BIN = process.env.VUO_BINARY || "build/release/vuo";
process.env.VUO_BINARY = BIN;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), "vuo-bench-data-"));

// A seeded generator, so every run loads the same file.
function csvFile() {
  let seed = 42;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const lines = ["lon,lat,name,kind,count,share,score,flag,note,day"];
  for (let i = 0; i < ROWS; i++) {
    lines.push([(rnd() * 40 - 20).toFixed(5), (rnd() * 40 + 10).toFixed(5), "row" + i, ["a", "b", "c"][i % 3], Math.floor(rnd() * 1000),
      rnd().toFixed(4), (rnd() * 100).toFixed(2), i % 2 ? "true" : "false", "note " + (i % 97), "2024-05-" + String(1 + (i % 28)).padStart(2, "0")].join(","));
  }
  const path = join(work, "rows.csv");
  writeFileSync(path, lines.join("\n") + "\n");
  return path;
}

function counting(page) {
  const n = { value: 0 };
  page.on("request", () => { n.value += 1; });
  return n;
}

async function wizardLoad(browser, server, token, path, i) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/ingest");
  await page.locator(".wizard input[type=file]").waitFor({ state: "attached" });
  const requests = counting(page);
  let t = Date.now();
  await page.locator(".wizard input[type=file]").setInputFiles(path);
  await page.locator(".file-shown a").waitFor();
  const upload = Date.now() - t;
  t = Date.now();
  await page.getByRole("button", { name: "Next", exact: true }).click();
  await page.getByText("Column types").waitFor();
  const preview = Date.now() - t;
  await page.getByRole("button", { name: "Next", exact: true }).click();
  await page.getByLabel("Name", { exact: true }).fill("Bench " + i);
  await page.getByRole("button", { name: "Review", exact: true }).click();
  t = Date.now();
  await page.getByRole("button", { name: "Start loading", exact: true }).click();
  await page.getByText(`Loaded ${ROWS} rows.`).waitFor({ timeout: 600000 });
  const load = Date.now() - t;
  const href = await page.getByRole("link", { name: "Open the source", exact: true }).getAttribute("href");
  await context.close();
  return { upload, preview, load, requests: requests.value, source: decodeURIComponent(href.split("/").pop()) };
}

// The same file loaded from the command line on a folder of its own: upload, enqueue, wait.
function commandLineLoad(path) {
  const data = join(work, "cli-" + Math.random().toString(36).slice(2));
  const env = { ...process.env, VUO_ADMIN_EMAIL: ADMIN.email, VUO_ADMIN_PASSWORD: ADMIN.password, VUO_PASSWORD_COST: "1000", VUO_NOMINATIM_URL: "" };
  const run = (args) => {
    const r = spawnSync(BIN, args, { env, encoding: "utf8" });
    if (r.status !== 0) throw new Error(args.join(" ") + ": " + r.stderr);
    return r.stdout;
  };
  run(["--data", data, "init"]);
  const file = JSON.parse(run(["--local", "--data", data, "--json", "upload", path])).id;
  const payload = { file, new_source: { name: "Bench" }, format: "csv", mapping: { lat: "lat", lon: "lon" }, delimiter: "," };
  const t = Date.now();
  const job = JSON.parse(run(["--local", "--data", data, "--json", "run", "jobs.enqueue", "--json-args", JSON.stringify({ kind: "ingest.file", title: "Load data", payload })]));
  run(["--local", "--data", data, "--json", "job", "--wait", job.id]);
  const ms = Date.now() - t;
  rmSync(data, { recursive: true, force: true });
  return ms;
}

async function timedPage(browser, server, token, path, ready) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/");
  await page.waitForSelector(".sidebar .nav-link");
  const requests = counting(page);
  const t = Date.now();
  const waiting = ready(page);
  await page.evaluate((p) => { location.hash = p; }, "#" + path);
  await waiting;
  const ms = Date.now() - t;
  await context.close();
  return { ms, requests: requests.value };
}

async function seedSources(server, token) {
  const cats = [];
  for (let c = 0; c < 12; c++) cats.push((await api(server, token, "POST", "categories", { name: "Bench group " + c, applies_to: "source" })).data.id);
  for (let i = 0; i < 200; i++) await api(server, token, "POST", "sources", { name: "Listed " + i, category: cats[i % 12] });
}

// The data group's own six files; the model screens beside them have a budget of their own.
function dataGroupBytes() {
  const dir = fileURLToPath(new URL("../../web/js/pages-data/", import.meta.url));
  return ["index.js", "lib.js", "services-lib.js", "ingest.js", "sources.js", "services.js"].reduce((n, f) => n + statSync(join(dir, f)).size, 0);
}

const csv = csvFile();
const server = await startServer();
const browser = await launch();
try {
  const token = await apiLogin(server);
  const loads = [];
  const cli = [];
  for (let i = 0; i < RUNS; i++) {
    loads.push(await wizardLoad(browser, server, token, csv, i));
    cli.push(commandLineLoad(csv));
  }
  const sid = loads[0].source;
  const sourcePage = [];
  for (let i = 0; i < RUNS; i++) {
    sourcePage.push(await timedPage(browser, server, token, "/sources/" + sid, async (page) => {
      // The preview map's own read of the features (the one with a box), then the frame that draws them.
      const mapRead = page.waitForResponse((r) => r.url().endsWith("/commands/sources.features") && /"bbox"/.test(r.request().postData() || ""), { timeout: 120000 });
      await (await mapRead).finished();
      await page.waitForFunction(() => {
        const columns = [...document.querySelectorAll(".card")].find((c) => c.querySelector(".card-title, h2, h3")?.textContent === "Columns");
        return document.querySelector(".source-map canvas") && columns && columns.querySelectorAll("tbody tr").length > 0;
      }, null, { timeout: 120000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }));
  }
  await seedSources(server, token);
  const listPage = [];
  for (let i = 0; i < RUNS; i++) {
    listPage.push(await timedPage(browser, server, token, "/sources", (page) => page.waitForFunction(() => document.querySelectorAll(".source-row").length >= 200)));
  }
  const m = (rows, k) => median(rows.map((r) => r[k]));
  const wizard = m(loads, "load");
  const line = median(cli);
  console.log(`upload of ${ROWS} rows            ${m(loads, "upload")} ms`);
  console.log(`preview drawn ("Check columns")   ${m(loads, "preview")} ms`);
  console.log(`load to "Loaded ${ROWS} rows."     ${wizard} ms  (command line ${line} ms, ratio ${(wizard / line).toFixed(2)})`);
  console.log(`wizard requests                   ${m(loads, "requests")}`);
  console.log(`source page (map and columns)     ${m(sourcePage, "ms")} ms, ${m(sourcePage, "requests")} requests`);
  console.log(`sources list (200 in 12 groups)   ${m(listPage, "ms")} ms, ${m(listPage, "requests")} requests`);
  console.log(`pages-data JavaScript              ${(dataGroupBytes() / 1024).toFixed(1)} KiB (budget 64 KiB)`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
