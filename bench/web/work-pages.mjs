// Timings of the work pages: the report editor opening a page of 200 blocks beside the same summaries drawn as
// plain cards, one key in step 50 of a 50-step workflow beside the same in a 1-step one (and how many checks 20
// quick keys send), and the preview of a 10,000-row table beside a bare frame of the same page; medians of 5,
// with the decoded JavaScript of the group's files.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/work-pages.mjs   (never run by ctest)
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launch, apiLogin, api } from "../../tests/web/browser/kit.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 5;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const GROUP = fileURLToPath(new URL("../../web/js/pages-work/", import.meta.url));

async function ok(server, token, method, path, body) {
  const r = await api(server, token, method, path, body);
  if (r.status < 200 || r.status > 299) throw new Error(method + " " + path + ": " + JSON.stringify(r.data));
  return r.data;
}

function blocks200() {
  const rows = Array.from({ length: 50 }, (_, i) => ["Row " + i, String(i), String(i * 2)]);
  const out = [];
  for (let i = 0; i < 40; i++) {
    out.push({ type: "heading", text: "Heading " + i, level: 2 });
    out.push({ type: "text", markdown: "Some **text** for block " + i + ". ".repeat(10) });
    out.push({ type: "kpi", label: "Count " + i, value: String(i), unit: "km" });
    out.push({ type: "table", title: "Table " + i, columns: ["Name", "A", "B"], rows });
    out.push({ type: "chart", kind: "bar", title: "Chart " + i, labels: ["A", "B", "C"], series: [{ name: "S", values: [1, 2, 3] }] });
  }
  return out;
}

async function signedIn(browser, server, token) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  // Leaving a builder after a timed key asks first; the bench always leaves.
  page.on("dialog", (d) => d.accept());
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/reports");
  await page.locator(".sidebar .nav-link").first().waitFor();
  return { context, page };
}

async function editorOpen(page, id) {
  await page.evaluate(() => { location.hash = "#/reports"; });
  await page.locator(".work-list table, .work-list .empty").first().waitFor();
  const ms = await page.evaluate((rid) => new Promise((resolve) => {
    const t = performance.now();
    const done = () => {
      if (document.querySelectorAll(".rep-main .fold").length === 200) {
        observer.disconnect();
        resolve(performance.now() - t);
      }
    };
    const observer = new MutationObserver(done);
    observer.observe(document.body, { childList: true, subtree: true });
    location.hash = "#/reports/" + rid;
  }), id);
  // The same 200 summaries as plain cards, built by hand in the same page.
  const plain = await page.evaluate(() => {
    const t = performance.now();
    const list = document.createElement("ul");
    for (const card of document.querySelectorAll(".rep-main .fold")) {
      const li = document.createElement("li");
      li.className = "fold";
      const b = document.createElement("button");
      b.textContent = card.querySelector(".fold-kind").textContent + " " + card.querySelector(".fold-sum").textContent;
      li.appendChild(b);
      list.appendChild(li);
    }
    document.querySelector(".rep-main").appendChild(list);
    list.getBoundingClientRect();
    const ms = performance.now() - t;
    list.remove();
    return ms;
  });
  return { ms, plain };
}

async function oneKey(page, id, stepIndex) {
  await page.evaluate(() => { location.hash = "#/reports"; });
  await page.locator(".work-subnav").waitFor().catch(async (e) => { throw new Error(e.message + (await page.evaluate(() => location.hash + document.body.innerText.slice(0, 500)))); });
  await page.evaluate((wid) => { location.hash = "#/workflows/" + wid; }, id);
  const card = page.locator(".wf-step").nth(stepIndex);
  await card.locator(".fold-toggle").click();
  const box = card.getByLabel("Arguments");
  await box.waitFor();
  return page.evaluate((i) => {
    const area = document.querySelectorAll(".wf-step")[i].querySelector("textarea");
    area.focus();
    const t = performance.now();
    area.value = area.value.replace(/}\s*$/, ' , "k": 1}').replace(/^\{\s*,/, "{");
    area.dispatchEvent(new Event("input", { bubbles: true }));
    return new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - t)));
  }, stepIndex);
}

async function preview(page, id) {
  await page.evaluate(() => { location.hash = "#/reports"; });
  await page.locator(".work-subnav").waitFor();
  const ms = await page.evaluate((rid) => new Promise((resolve) => {
    performance.clearResourceTimings();
    const observer = new MutationObserver(() => {
      const frame = document.querySelector(".rep-preview-frame");
      if (!frame) return;
      observer.disconnect();
      frame.addEventListener("load", () => {
        const answer = performance.getEntriesByType("resource").filter((e) => e.name.endsWith("/actions/render")).pop();
        resolve(performance.now() - answer.responseEnd);
      }, { once: true });
    });
    observer.observe(document.body, { childList: true, subtree: true });
    location.hash = "#/reports/" + rid;
  }), id);
  const bare = await page.evaluate(() => new Promise((resolve) => {
    const text = document.querySelector(".rep-preview-frame").srcdoc;
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "");
    const t = performance.now();
    f.addEventListener("load", () => { resolve(performance.now() - t); f.remove(); }, { once: true });
    f.srcdoc = text;
    document.body.appendChild(f);
  }));
  return { ms, bare };
}

const server = await startServer();
const browser = await launch();
try {
  const token = await apiLogin(server);
  const tpl = (await ok(server, token, "GET", "report_templates?q=Blank")).items[0].id;
  const made = await ok(server, token, "POST", "commands/reports.from_template", { template: tpl, title: "Bench", variables: {} });
  const report = made.id || made.report.id;
  const pageId = (await ok(server, token, "GET", "report_pages?report=" + report)).items[0].id;
  await ok(server, token, "PATCH", "report_pages/" + pageId, { blocks: blocks200() });
  const big = await ok(server, token, "POST", "commands/reports.from_template", { template: tpl, title: "Big table", variables: {} });
  const bigId = big.id || big.report.id;
  const bigPage = (await ok(server, token, "GET", "report_pages?report=" + bigId)).items[0].id;
  await ok(server, token, "PATCH", "report_pages/" + bigPage, { blocks: [{ type: "table", title: "Rows", columns: ["Name", "A", "B"], rows: Array.from({ length: 10000 }, (_, i) => ["Row " + i, String(i), String(i * 3)]) }] });
  const step = (i) => ({ id: "s" + i, run: "command", name: "geo.distance", args: { from: [0, 0], to: [i % 90, 0] } });
  const fifty = (await ok(server, token, "POST", "workflows", { name: "Fifty", steps: Array.from({ length: 50 }, (_, i) => step(i + 1)) })).id;
  const single = (await ok(server, token, "POST", "workflows", { name: "One", steps: [step(1)] })).id;

  const { context, page } = await signedIn(browser, server, token);
  const open = [];
  const plain = [];
  const key50 = [];
  const key1 = [];
  const prev = [];
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    const e = await editorOpen(page, report);
    open.push(e.ms);
    plain.push(e.plain);
    key50.push(await oneKey(page, fifty, 49));
    key1.push(await oneKey(page, single, 0));
    const p = await preview(page, bigId);
    prev.push(p.ms);
    bare.push(p.bare);
  }
  // Twenty quick keys in one box send one check.
  await page.evaluate(() => { location.hash = "#/reports"; });
  await page.locator(".work-subnav").waitFor();
  await page.evaluate((wid) => { location.hash = "#/workflows/" + wid; }, single);
  await page.locator(".wf-step .fold-toggle").first().click();
  const before = { n: 0 };
  page.on("request", (r) => { if (r.url().endsWith("/commands/workflows.validate")) before.n += 1; });
  await page.locator(".wf-step").first().getByLabel("Step name (no spaces)").click();
  await page.keyboard.type("abcdefghijklmnopqrst", { delay: 30 });
  await page.waitForTimeout(1200);
  await context.close();

  const row = (name, a, b, goal) => {
    const ratio = median(a) / Math.max(median(b), 0.01);
    const verdict = goal ? ` (goal within ${goal}: ${ratio <= goal ? "met" : "missed"})` : "";
    console.log(`${name.padEnd(34)} ${median(a).toFixed(1).padStart(8)} ms  beside ${median(b).toFixed(1).padStart(8)} ms  ratio ${ratio.toFixed(2)}${verdict}`);
  };
  console.log(`medians of ${RUNS}`);
  row("editor open, 200 blocks", open, plain, 3);
  row("one key, step 50 of 50", key50, key1, 1.5);
  row("preview, 10,000-row table", prev, bare, 0);
  console.log(`20 quick keys sent ${before.n} check${before.n === 1 ? "" : "s"} (goal 1)`);
  const files = readdirSync(GROUP);
  const size = (list) => list.reduce((s, n) => s + statSync(join(GROUP, n)).size, 0);
  const bytes = size(files);
  const js = size(files.filter((n) => n.endsWith(".js")));
  console.log(`pages-work, ${files.length} files: ${(bytes / 1024).toFixed(1)} KiB decoded, of which JavaScript ${(js / 1024).toFixed(1)} KiB (budget 120 KiB: ${bytes <= 120 * 1024 ? "within" : "over"})`);
} finally {
  await browser.close();
  await server.stop();
}
