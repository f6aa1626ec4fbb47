// The data pages against the real server: the loading wizard, sources, services and categories.
import { describe, it, before, after } from "node:test";
import http from "node:http";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { useServer, openPage, clean, api, withToken, lacks, insertDocs } from "./kit.mjs";
import { solidPng } from "./tiles.mjs";

const env = useServer({ env: { VUO_ALLOW_PRIVATE_URLS: "1" } });
const files = mkdtempSync(join(tmpdir(), "vuo-data-"));
after(() => rmSync(files, { recursive: true, force: true }));

function pointsCsv() {
  const rows = ["name,lon,lat,color"];
  for (let i = 0; i < 40; i++) rows.push(`p${i + 1},${(10 + (i % 10) * 0.1).toFixed(1)},${(50 + Math.floor(i / 10) * 0.1).toFixed(1)},#ff00ff`);
  const path = join(files, "points.csv");
  writeFileSync(path, rows.join("\n") + "\n");
  return path;
}

async function command(name, body = {}) {
  const r = await api(env.server, env.admin, "POST", "commands/" + name, body);
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data;
}

const sql = (statement) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(env.server.dir, "vuo.db"), statement], { encoding: "utf8" });

// Posts of a command, with their bodies.
function posts(page, name) {
  return page.requests.filter((r) => r.method() === "POST" && r.url().endsWith("/api/v1/commands/" + name)).map((r) => JSON.parse(r.postData() || "{}"));
}

// The app's live stream once the server has answered it: events from then on reach the page.
async function liveStream(page) {
  let opened;
  for (const until = Date.now() + 30000; Date.now() < until; await new Promise((r) => setTimeout(r, 100))) {
    opened = page.requests.find((r) => /\/api\/v1\/stream\?/.test(r.url()));
    if (opened) break;
  }
  assert.ok(opened, "the page opened its live stream");
  assert.equal((await opened.response()).status(), 200);
}

async function toastSays(page, text) {
  await page.locator(".toast-text", { hasText: text }).first().waitFor();
}

// Loads a file through the wizard into a new source and answers the source's id.
async function loadThroughWizard(page, path, name) {
  await page.goto("/#/ingest");
  await page.locator(".wizard input[type=file]").setInputFiles(path);
  await page.locator(".file-shown a").waitFor();
  await page.getByRole("button", { name: "Next", exact: true }).click();
  await page.getByText("How we read it").waitFor();
  await page.getByRole("button", { name: "Next", exact: true }).click();
  await page.getByLabel("Name", { exact: true }).fill(name);
  await page.getByRole("button", { name: "Review", exact: true }).click();
  await page.getByRole("button", { name: "Start loading", exact: true }).click();
  await page.getByRole("link", { name: "Open the source", exact: true }).waitFor({ timeout: 30000 });
  const href = await page.getByRole("link", { name: "Open the source", exact: true }).getAttribute("href");
  return decodeURIComponent(href.split("/").pop());
}

describe("a fresh folder", () => {
  it("serves the data group's scripts as JavaScript", async () => {
    for (const name of ["index.js", "lib.js", "services-lib.js", "ingest.js", "sources.js", "services.js"]) {
      const r = await fetch(env.server.base + "/js/pages-data/" + name);
      assert.equal(r.status, 200, name);
      assert.equal(r.headers.get("content-type"), "text/javascript; charset=utf-8", name);
      assert.match(await r.text(), /^export |^import |^\/\//m, name);
    }
  });

  it("has no sources yet", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/sources");
    await page.getByText("No sources yet").waitFor();
    await page.getByText("Load a file to get started.").waitFor();
    await clean(page);
    await context.close();
  });
});

describe("the loading wizard", () => {
  it("reads a CSV, checks its columns and loads it into a new source", async (t) => {
    if (await lacks(t, env, { command: "ingest.preview" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/ingest");
    await page.waitForFunction(() => document.title === "Load data · Vuo Zurur");
    const steps = await page.$$eval(".stepper .step-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(steps, ["Choose data", "Check columns", "Where to put it", "Load"]);
    await page.getByText("Data comes from").waitFor();
    for (const label of ["A file", "A web address", "A package"]) await page.getByText(label, { exact: true }).waitFor();

    await page.getByRole("button", { name: "Next", exact: true }).click();
    await toastSays(page, "Choose a file first.");
    await page.getByText("A web address", { exact: true }).click();
    await page.getByLabel("Web address", { exact: true }).fill("ftp://x");
    const before = page.requests.length;
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await toastSays(page, "Enter a web address that starts with http or https.");
    // Only the wizard's own calls count: the frame keeps polling on its own.
    const wizardCalls = (r) => /\/api\/v1\/(commands\/(ingest\.|jobs\.enqueue)|files)/.test(r.url());
    assert.equal(page.requests.slice(before).filter(wizardCalls).length, 0);

    await page.getByText("A file", { exact: true }).click();
    await page.locator(".wizard input[type=file]").setInputFiles(pointsCsv());
    await page.locator(".file-shown a").waitFor();
    const uploaded = page.requests.find((r) => /\/api\/v1\/(files\/upload|uploads)/.test(r.url()));
    assert.ok(uploaded, "the file was uploaded");
    assert.match(uploaded.url(), /folder=data/);
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("How we read it").waitFor();
    const [preview] = posts(page, "ingest.preview");
    assert.equal(preview.rows, 20);
    assert.ok(preview.file);
    await page.getByText("Format csv").waitFor();
    await page.getByText("\",\"").first().waitFor();
    await page.getByText("We guessed the settings; fix anything that looks wrong.").waitFor();
    assert.equal(await page.getByLabel("Latitude column").inputValue(), "lat");
    assert.equal(await page.getByLabel("Longitude column").inputValue(), "lon");
    await page.getByText("First rows").waitFor();
    await page.getByText("Column types").waitFor();
    assert.ok(await page.getByLabel("Type of name").count());
    assert.ok(await page.getByLabel("Type of color").count());
    const typeRow = (name) => page.locator(".card", { hasText: "Column types" }).locator("tbody tr").filter({ has: page.getByLabel("Type of " + name) });
    assert.match(await typeRow("name").textContent(), /^namep1, p2, p3/);
    assert.match(await typeRow("color").textContent(), /^color#ff00ff/);

    await page.getByRole("button", { name: "Save mapping for next time", exact: true }).click();
    await toastSays(page, "Give the mapping a name.");
    await page.getByLabel("Mapping name").fill("Grid points");
    await page.getByRole("button", { name: "Save mapping for next time", exact: true }).click();
    await toastSays(page, "Mapping saved");
    const presets = (await api(env.server, env.admin, "GET", "mapping_presets")).data.items;
    assert.equal(presets[0].name, "Grid points");
    assert.equal(presets[0].format, "csv");
    assert.equal(presets[0].delimiter, ",");
    assert.equal(presets[0].mapping.lat, "lat");

    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("A new source").waitFor();
    await page.getByRole("button", { name: "Review", exact: true }).click();
    await toastSays(page, "Give the new source a name.");
    await page.getByLabel("Name", { exact: true }).fill("Bar points");
    await page.getByRole("button", { name: "Review", exact: true }).click();
    await page.getByRole("button", { name: "Start loading", exact: true }).click();
    await page.getByText("Loaded 40 rows.").waitFor({ timeout: 30000 });
    const enqueued = posts(page, "jobs.enqueue");
    assert.equal(enqueued.length, 1);
    assert.equal(enqueued[0].kind, "ingest.file");
    assert.equal(enqueued[0].title, "Load data");
    const p = enqueued[0].payload;
    assert.deepEqual(p.new_source, { name: "Bar points" });
    assert.equal(p.format, "csv");
    assert.equal(p.mapping.lat, "lat");
    assert.equal(p.mapping.lon, "lon");
    assert.equal(p.delimiter, ",");
    assert.ok(p.file);
    assert.equal("mode" in p, false);
    await page.getByRole("link", { name: "Open the source", exact: true }).waitFor();
    await page.getByRole("button", { name: "Load more", exact: true }).waitFor();
    // With the map pages there, the new source is offered on a map of its own.
    const onMap = page.getByRole("link", { name: "Show on the map", exact: true });
    await onMap.waitFor();
    assert.match(await onMap.getAttribute("href"), /^#\/map\?source=[^&]+$/);
    await clean(page);
    await context.close();
  });

  // The job's reads are held until the real job has ended; then its stored state says "cancelling" (the runner was
  // asked to stop) and later how it ended: finished before it noticed, or stopped.
  for (const [ending, change, shown] of [
    ["succeeded", {}, "Loaded 40 rows."],
    ["cancelled", { message: "cancelled" }, "cancelled"],
  ]) {
    it(`keeps following a load that is being cancelled until it has ${ending}`, async (t) => {
      if (await lacks(t, env, { command: "ingest.preview" })) return;
      const { context, page } = await openPage(env.browser, env.server);
      await withToken(page, env.admin, "/ingest");
      let open;
      const gate = new Promise((r) => { open = r; });
      await page.route(/\/api\/v1\/jobs\/[^/?]+$/, async (route) => {
        await gate;
        await route.continue();
      });
      await page.locator(".wizard input[type=file]").setInputFiles(pointsCsv());
      await page.locator(".file-shown a").waitFor();
      await page.getByRole("button", { name: "Next", exact: true }).click();
      await page.getByText("How we read it").waitFor();
      await page.getByRole("button", { name: "Next", exact: true }).click();
      await page.getByLabel("Name", { exact: true }).fill("Held points " + ending);
      await page.getByRole("button", { name: "Review", exact: true }).click();
      await page.getByRole("button", { name: "Start loading", exact: true }).click();
      await page.locator(".job-progress").waitFor();
      const [enqueued] = page.requests.filter((r) => r.method() === "POST" && r.url().endsWith("/commands/jobs.enqueue"));
      const jobId = (await (await enqueued.response()).json()).id;
      assert.equal((await waitJob(jobId)).status, "succeeded");
      const setJob = (fields) => sql(`UPDATE docs SET data = json_patch(data, '${JSON.stringify(fields).replace(/'/g, "''")}') WHERE kind = 'jobs' AND id = '${jobId}'`);
      const stored = JSON.parse(sql(`SELECT data FROM docs WHERE kind = 'jobs' AND id = '${jobId}'`));
      setJob({ status: "cancelling", progress: 0.5 });
      open();
      await page.getByText("50%").waitFor();
      const reads = () => page.requests.filter((r) => r.method() === "GET" && /\/api\/v1\/jobs\/[^/?]+$/.test(r.url())).length;
      const first = reads();
      await expectMore(reads, first);
      assert.equal(await page.getByText("50%").count(), 1, "the progress stays while the job is cancelling");
      setJob(ending === "succeeded" ? { status: "succeeded", progress: stored.progress ?? 1 } : { status: "cancelled", result: null, ...change });
      await page.getByText(shown, { exact: true }).waitFor({ timeout: 30000 });
      if (ending === "cancelled") await page.getByRole("button", { name: "Try again", exact: true }).waitFor();
      await clean(page);
      await context.close();
    });
  }
});

// Waits (generously) until a count has grown past where it was.
async function expectMore(count, from) {
  for (let i = 0; i < 300 && count() <= from + 1; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(count() > from + 1, "the page kept reading the job");
}

async function waitJob(id) {
  for (let i = 0; i < 300; i++) {
    const job = (await api(env.server, env.admin, "GET", "jobs/" + id)).data;
    if (!["queued", "running", "cancelling"].includes(job.status)) return job;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the job did not end");
}

async function startAt(page, from) {
  await page.goto("/#/ingest");
  await page.getByText("Data comes from").waitFor();
  await page.getByText(from, { exact: true }).click();
}

describe("other loads", () => {
  let csv = null;
  before(async () => {
    csv = http.createServer((req, res) => {
      res.writeHead(req.url === "/a/roads.csv" ? 200 : 404, { "Content-Type": "text/csv" });
      res.end(req.url === "/a/roads.csv" ? "name,lon,lat\nr1,1,1\nr2,2,2\nr3,3,3\n" : "");
    });
    await new Promise((r) => csv.listen(0, "127.0.0.1", r));
  });
  after(() => new Promise((r) => csv.close(r)));

  it("loads a web address, a package, replaces a source and reports bad rows and failures", async (t) => {
    if (await lacks(t, env, { command: "ingest.preview" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/ingest");

    // A web address goes from Next straight to where it goes.
    await startAt(page, "A web address");
    const url = `http://127.0.0.1:${csv.address().port}/a/roads.csv`;
    await page.getByLabel("Web address", { exact: true }).fill(url);
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("A new source").waitFor();
    await page.getByLabel("Name", { exact: true }).fill("Roads");
    await page.getByRole("button", { name: "Review", exact: true }).click();
    await page.getByRole("button", { name: "Start loading", exact: true }).click();
    await page.getByText("Loaded 3 rows.").waitFor({ timeout: 30000 });
    const byUrl = posts(page, "jobs.enqueue").pop();
    assert.equal(byUrl.kind, "ingest.url");
    assert.equal(byUrl.payload.url, url);
    const roadsId = decodeURIComponent((await page.getByRole("link", { name: "Open the source", exact: true }).getAttribute("href")).split("/").pop());

    // Replacing what a source holds sends the source and the mode.
    await page.getByRole("button", { name: "Load more", exact: true }).click();
    await page.locator(".wizard input[type=file]").setInputFiles(pointsCsv());
    await page.locator(".file-shown a").waitFor();
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("How we read it").waitFor();
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("A source I already have", { exact: true }).click();
    await page.getByLabel("Source", { exact: true }).selectOption(roadsId);
    await page.getByText("Replace what is there", { exact: true }).click();
    await page.getByText("Replace removes the old rows only after the new file was read without trouble.").waitFor();
    await page.getByRole("button", { name: "Review", exact: true }).click();
    await page.getByRole("button", { name: "Start loading", exact: true }).click();
    await page.getByText("Loaded 40 rows.").waitFor({ timeout: 30000 });
    const replaced = posts(page, "jobs.enqueue").pop().payload;
    assert.equal(replaced.source, roadsId);
    assert.equal(replaced.mode, "replace");
    assert.equal("new_source" in replaced, false);

    // Rows that cannot be read are counted and shown.
    const bad = join(files, "bad.csv");
    writeFileSync(bad, "name,lon,lat\na,1,1\nb,x,2\nc,3,3\nd,4,y\ne,5,5\n");
    await page.getByRole("button", { name: "Load more", exact: true }).click();
    await page.locator(".wizard input[type=file]").setInputFiles(bad);
    await page.locator(".file-shown a").waitFor();
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("How we read it").waitFor();
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByLabel("Name", { exact: true }).fill("Bad rows");
    await page.getByRole("button", { name: "Review", exact: true }).click();
    await page.getByRole("button", { name: "Start loading", exact: true }).click();
    await page.getByText("Loaded 3 rows, skipped 2 that could not be read.").waitFor({ timeout: 30000 });
    assert.equal(await page.locator(".row-errors li").count(), 2);
    for (const line of await page.locator(".row-errors li").allTextContents()) assert.match(line, /^Row \d+: ./);

    // A file that cannot be read shows the job's error and offers to try again.
    const broken = join(files, "broken.geojson");
    writeFileSync(broken, '{"type":');
    await page.getByRole("button", { name: "Load more", exact: true }).click();
    await page.locator(".wizard input[type=file]").setInputFiles(broken);
    await page.locator(".file-shown a").waitFor();
    await page.getByRole("button", { name: "Next", exact: true }).click();
    const previewed = await Promise.race([
      page.getByText("How we read it").waitFor().then(() => true),
      page.locator(".toast.tone-danger").first().waitFor().then(() => false),
    ]);
    if (previewed) {
      await page.getByRole("button", { name: "Next", exact: true }).click();
      await page.getByLabel("Name", { exact: true }).fill("Broken");
      await page.getByRole("button", { name: "Review", exact: true }).click();
      await page.getByRole("button", { name: "Start loading", exact: true }).click();
      await page.getByRole("button", { name: "Try again", exact: true }).waitFor({ timeout: 30000 });
      assert.ok((await page.locator(".job-failed .field-error").textContent()).length > 0);
      await page.getByRole("button", { name: "Try again", exact: true }).click();
      await page.getByRole("button", { name: "Start loading", exact: true }).waitFor();
    }

    // A package skips to the Load step and sends only its file.
    const exp = (await api(env.server, env.admin, "POST", "commands/jobs.enqueue", { kind: "export.source", title: "Export", payload: { source: roadsId, format: "package" } })).data;
    const done = await waitJob(exp.id);
    assert.equal(done.status, "succeeded", JSON.stringify(done));
    const link = (await api(env.server, env.admin, "POST", "commands/files.link", { id: done.result.file })).data;
    const bytes = Buffer.from(await (await fetch(env.server.base + (link.path || link.url))).arrayBuffer());
    const pkgName = (await api(env.server, env.admin, "GET", "files/" + done.result.file)).data.name || "roads.zip";
    const pkg = join(files, pkgName);
    writeFileSync(pkg, bytes);
    await page.getByRole("button", { name: "Load more", exact: true }).click().catch(() => startAt(page, "A file"));
    await startAt(page, "A package");
    await page.locator(".wizard input[type=file]").setInputFiles(pkg);
    await page.locator(".file-shown a").waitFor();
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByRole("button", { name: "Start loading", exact: true }).click();
    await page.getByText(/^Created 1 source with \d+ features?\.$/).waitFor({ timeout: 30000 });
    const fromPackage = posts(page, "jobs.enqueue").pop();
    assert.equal(fromPackage.kind, "ingest.package");
    assert.deepEqual(Object.keys(fromPackage.payload), ["file"]);
    await clean(page);
    await context.close();
  });
});

describe("a source's page", () => {
  let sid = null;
  before(async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    sid = await loadThroughWizard(page, pointsCsv(), "Page points");
    await context.close();
  });

  it("shows its figures, items and columns", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/sources/" + sid);
    await page.getByText("First items").waitFor();
    const cells = await page.$$eval(".glance-cell", (els) => Object.fromEntries(els.map((e) => [e.querySelector(".glance-label").textContent, e.querySelector(".glance-value").textContent])));
    assert.equal(cells.Kind, "vector");
    assert.equal(cells.Status, "ready");
    assert.equal(cells.Items, "40");
    await page.locator(".card", { hasText: "First items" }).locator("tbody tr").nth(19).waitFor();
    assert.equal(await page.locator(".card", { hasText: "First items" }).locator("tbody tr").count(), 20);
    const heads = await page.locator(".card", { hasText: "First items" }).locator("th").allTextContents();
    assert.deepEqual(heads.slice(0, 2), ["id", "label"]);
    assert.ok(heads.includes("name") && heads.includes("color"), heads.join());
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("21–40 of 40").waitFor();
    const columns = page.locator(".card", { hasText: "Columns" }).last();
    await columns.locator("tbody tr").first().waitFor();
    const rows = await columns.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const byName = Object.fromEntries(rows.map((r) => [r[0], r]));
    assert.equal(byName.name[1], "text");
    assert.equal(byName.color[1], "text");
    assert.equal(byName.color[2], "40");
    assert.equal(await page.getByText("Nothing to show on a map yet.").count(), 0);
    await clean(page);
    await context.close();
  });

  it("saves a style and keeps a colour nobody touched", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/sources/" + sid);
    const styleSent = () => page.requests.filter((r) => r.method() === "PATCH" && r.url().endsWith("/sources/" + sid)).map((r) => JSON.parse(r.postData()).style);
    await page.getByRole("button", { name: "Style", exact: true }).click();
    assert.equal(await page.getByLabel("Colour").inputValue(), "#2563eb");
    assert.equal(await page.getByLabel("Line width").inputValue(), "2");
    assert.equal(await page.getByLabel("Fill strength").inputValue(), "0.4");
    await page.getByLabel("Colour").fill("#00aa00");
    await page.getByLabel("Line width").fill("4");
    await page.getByRole("button", { name: "Save style", exact: true }).click();
    await toastSays(page, "Style saved");
    assert.deepEqual(styleSent().pop(), { color: "#00aa00", width: 4, fill_opacity: 0.4 });

    for (const [stored, shown] of [["#11223344", "#112233"], ["#f80", "#ff8800"]]) {
      await api(env.server, env.admin, "PATCH", "sources/" + sid, { style: { color: stored, width: 3 } });
      await page.reload();
      await page.getByRole("button", { name: "Style", exact: true }).click();
      assert.equal(await page.getByLabel("Colour").inputValue(), shown);
      await page.getByLabel("Line width").fill("5");
      await page.getByRole("button", { name: "Save style", exact: true }).click();
      await toastSays(page, "Style saved");
      const sent = styleSent().pop();
      assert.equal(sent.color, stored);
      assert.equal(sent.width, 5);
    }
    await clean(page);
    await context.close();
  });

  it("edits, copies, clears and deletes", async (t) => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/sources/" + sid);
    await page.getByText("First items").waitFor();
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Edit details", exact: true }).click();
    await page.locator(".modal textarea").first().fill("Forty points on a grid");
    await page.locator(".modal").getByRole("button", { name: "Save", exact: true }).click();
    await toastSays(page, "Saved");
    const patch = page.requests.filter((r) => r.method() === "PATCH").map((r) => JSON.parse(r.postData())).pop();
    assert.deepEqual(patch, { description: "Forty points on a grid" });

    if (!(await lacks(t, env, {}))) {
      await page.getByRole("button", { name: "More", exact: true }).click();
      await page.getByRole("menuitem", { name: "Duplicate", exact: true }).click();
      await toastSays(page, "Copy created");
      await page.waitForFunction((id) => location.hash.startsWith("#/sources/") && !location.hash.endsWith(id), sid);
      await page.locator(".glance-cell", { hasText: "Items" }).locator(".glance-value", { hasText: "40" }).waitFor();
    }
    const copyHash = await page.evaluate(() => location.hash);
    await page.getByText("First items").waitFor();
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Clear all features", exact: true }).click();
    await page.getByText("Remove every feature?").waitFor();
    await page.getByText("The source stays but becomes empty. This cannot be undone.").waitFor();
    await page.locator(".modal").getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByText("No items yet").waitFor();
    await page.getByText("Load a file to fill this source.").waitFor();

    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Delete source", exact: true }).click();
    await page.getByText(/^Delete ".*"\?$/).waitFor();
    await page.getByText("The source and its features are removed for good.").waitFor();
    await page.locator(".modal").getByRole("button", { name: "Delete", exact: true }).click();
    await toastSays(page, "Deleted");
    await page.waitForFunction(() => location.hash === "#/sources");
    assert.notEqual(copyHash, "#/sources/" + sid);
    await clean(page);
    await context.close();
  });

  it("exports GeoJSON and offers the file", async (t) => {
    if (await lacks(t, env, { command: "jobs.enqueue" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/sources/" + sid);
    await page.getByText("First items").waitFor();
    await page.getByRole("button", { name: "Export", exact: true }).click();
    await page.getByRole("menuitem", { name: "GeoJSON", exact: true }).click();
    await page.getByRole("button", { name: "Download the file", exact: true }).waitFor({ timeout: 30000 });
    const [job] = posts(page, "jobs.enqueue");
    assert.equal(job.kind, "export.source");
    assert.match(job.title, /^Export /);
    assert.deepEqual(job.payload, { source: sid, format: "geojson" });
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download the file", exact: true }).click()]);
    const text = await (await fetch(env.server.base + new URL(download.url()).pathname + new URL(download.url()).search)).text();
    const collection = JSON.parse(text);
    assert.equal(collection.type, "FeatureCollection");
    assert.equal(collection.features.length, 40);
    await clean(page);
    await context.close();
  });

  // The export job's reads are made to fail; the note shows the job's error, or says the export did not finish.
  for (const [error, shown] of [["There is no room left for the file.", "There is no room left for the file."], [null, "The export did not finish."]]) {
    it(`reports a failed export${error ? " with its error" : " without an error"}`, async (t) => {
      if (await lacks(t, env, { command: "jobs.enqueue" })) return;
      const { context, page } = await openPage(env.browser, env.server);
      await withToken(page, env.admin, "/sources/" + sid);
      await page.route(/\/api\/v1\/jobs\/[^/?]+$/, async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        Object.assign(body, { status: "failed", message: "failed", result: null, error });
        await route.fulfill({ response: res, json: body });
      });
      await page.getByText("First items").waitFor();
      await page.getByRole("button", { name: "Export", exact: true }).click();
      await page.getByRole("menuitem", { name: "GeoJSON", exact: true }).click();
      await page.locator(".export-note .field-error", { hasText: shown }).waitFor({ timeout: 30000 });
      assert.equal(await page.locator(".export-note").textContent(), shown);
      assert.equal(await page.getByRole("button", { name: "Download the file", exact: true }).count(), 0);
      await clean(page);
      await context.close();
    });
  }
});

describe("the sources list", () => {
  it("lists sources by category and searches them", async () => {
    const raster = await api(env.server, env.admin, "POST", "sources", { name: "Heights", kind: "raster" });
    assert.equal(raster.status, 201, JSON.stringify(raster.data));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/sources");
    await page.getByText("Other sources").waitFor();
    const row = page.locator(".source-row", { hasText: "Bar points" }).first();
    await row.waitFor();
    assert.match(await row.textContent(), /vector · 40 items · /);
    // A raster is a picture: it has no items to count.
    const heights = await page.locator(".source-row", { hasText: "Heights" }).locator(".source-meta").textContent();
    assert.match(heights, /^raster · ./);
    assert.doesNotMatch(heights, /item/);
    await page.getByLabel("Search sources").pressSequentially("bar");
    await page.getByText("Matches").waitFor();
    await page.getByText("1 found").waitFor();
    const searches = page.requests.filter((r) => r.url().includes("/api/v1/sources?q="));
    assert.equal(searches.length, 1);
    assert.ok(searches[0].url().endsWith("/api/v1/sources?q=bar&limit=60"), searches[0].url());
    await page.getByLabel("Search sources").fill("zzz");
    await page.getByText("No match").waitFor();
    await page.getByText("Nothing matches \"zzz\".").waitFor();
    await page.getByLabel("Search sources").fill("");
    await page.getByText("Other sources").waitFor();
    await page.getByRole("link", { name: "New empty source", exact: true }).click();
    await page.waitForFunction(() => location.hash === "#/sources/new");
    await clean(page);
    await context.close();
  });
});

describe("services", () => {
  it("counts, keys and switches map services", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/services");
    const figures = async () => Object.fromEntries(await page.$$eval(".glance-cell", (els) => els.map((e) => [e.querySelector(".glance-label").textContent, e.querySelector(".glance-value").textContent])));
    await page.getByText("Free map backgrounds").waitFor();
    await page.getByText("Paid map backgrounds").waitFor();
    await page.getByText("No key needed. Credit the supplier, which the map does for you.").waitFor();
    await page.getByText("Each one needs a key from its supplier. Add it and the service turns on.").waitFor();
    const start = await figures();
    assert.equal(start["Free backgrounds on"], "10");
    assert.equal(start["Paid backgrounds on"], "0");
    assert.equal(start["Waiting for a key"], "5");
    assert.ok(await page.locator(".glance-cell.is-warn", { hasText: "Waiting for a key" }).count());
    // Both built-in imagery providers exist after every open, switched on.
    assert.equal(start["Imagery suppliers on"], "2");
    const suppliers = page.locator(".card", { hasText: "Imagery suppliers" }).last();
    await suppliers.getByText("Demo imagery").waitFor();
    await suppliers.getByText("Sentinel-2 (free, Earth Search)").waitFor();

    // Switched on behind the page's back, a service still waiting for its key is not on.
    sql("UPDATE docs SET data = json_set(data, '$.enabled', json('true')) WHERE kind = 'map_servers' AND json_extract(data, '$.name') = 'Streets (Mapbox, needs a key)'");
    await page.reload();
    const streets = page.locator(".service-row", { hasText: "Streets (Mapbox, needs a key)" });
    await streets.locator(".badge", { hasText: "Needs a key" }).waitFor();
    assert.equal((await figures())["Paid backgrounds on"], "0");

    await streets.getByRole("button", { name: "Add key", exact: true }).click();
    await page.locator(".modal").getByRole("button", { name: "Save and turn on", exact: true }).click();
    await toastSays(page, "Paste the key first.");
    await page.getByLabel("Key", { exact: true }).fill(" a b&c ");
    await page.locator(".modal").getByRole("button", { name: "Save and turn on", exact: true }).click();
    await toastSays(page, "Streets (Mapbox, needs a key) is on.");
    const sent = page.requests.filter((r) => r.method() === "PATCH" && r.url().includes("/map_servers/")).map((r) => JSON.parse(r.postData())).pop();
    assert.ok(sent.url.includes("a%20b%26c") && !sent.url.includes("PASTE_YOUR_KEY"), sent.url);
    assert.equal(sent.enabled, true);
    await page.waitForFunction(() => [...document.querySelectorAll(".glance-cell")].some((c) => c.textContent.includes("Paid backgrounds on") && c.querySelector(".glance-value").textContent === "1"));
    assert.equal((await figures())["Waiting for a key"], "4");

    const esri = page.locator(".service-row", { hasText: "Satellite (Esri, free)" });
    await esri.getByRole("button", { name: "Turn off", exact: true }).click();
    await esri.getByRole("button", { name: "Turn on", exact: true }).waitFor();
    const off = page.requests.filter((r) => r.method() === "PATCH" && r.url().includes("/map_servers/")).map((r) => JSON.parse(r.postData())).pop();
    assert.deepEqual(off, { enabled: false });
    await clean(page);
    await context.close();
  });

  it("tests a service through its check action and redraws when a service changes", async () => {
    // A loopback tile server: tiles under /t/, nothing anywhere else.
    const asked = [];
    const tiles = http.createServer((req, res) => {
      asked.push(req.url);
      if (req.url.startsWith("/t/")) {
        res.writeHead(200, { "Content-Type": "image/png" });
        res.end(solidPng([10, 20, 30], 4));
      } else {
        res.writeHead(404, { "Content-Type": "text/plain" });
        res.end("no such tile");
      }
    });
    await new Promise((r) => tiles.listen(0, "127.0.0.1", r));
    const at = `http://127.0.0.1:${tiles.address().port}`;
    try {
      for (const [name, path] of [["Loopback layer", "/t/{z}/{x}/{y}.png"], ["Missing layer", "/gone/{z}/{x}/{y}.png"]]) {
        const made = await api(env.server, env.admin, "POST", "map_servers", { name, url: at + path, basemap: false, cost: "free" });
        assert.equal(made.status, 201, JSON.stringify(made.data));
      }
      const { context, page } = await openPage(env.browser, env.server);
      await withToken(page, env.admin, "/services");
      for (const [name, path, answer] of [
        ["Loopback layer", "/t/0/0/0.png", /^It answered \(status 200, \d+ ms, image\/png\)\.$/],
        ["Missing layer", "/gone/0/0/0.png", /^It did not answer as it should \(status 404, \d+ ms, text\/plain\)\.$/],
      ]) {
        const row = page.locator(".service-row", { hasText: name });
        await row.getByRole("button", { name: "More actions" }).click();
        await row.getByRole("menuitem", { name: "Test it", exact: true }).click();
        await page.locator(".modal").getByRole("button", { name: "Test the connection", exact: true }).click();
        await page.locator(".toast-text").filter({ hasText: answer }).first().waitFor({ timeout: 30000 });
        assert.ok(asked.includes(path), asked.join());
      }
      const checks = page.requests.filter((r) => r.method() === "POST" && /\/api\/v1\/map_servers\/[^/]+\/actions\/check$/.test(r.url()));
      assert.equal(checks.length, 2);

      // Changed elsewhere, the service is shown anew without a reload. The app opens its live stream two
      // seconds after the frame is drawn and a change made before the server has taken the stream is never told,
      // so the change waits for the stream's answer.
      await liveStream(page);
      const loop = (await api(env.server, env.admin, "GET", "map_servers?name=" + encodeURIComponent("Loopback layer"))).data.items[0];
      await api(env.server, env.admin, "PATCH", "map_servers/" + loop.id, { name: "Loopback layer, renamed" });
      await page.locator(".service-row", { hasText: "Loopback layer, renamed" }).waitFor({ timeout: 30000 });
      await clean(page);
      await context.close();
    } finally {
      await new Promise((r) => tiles.close(r));
    }
  });
});

describe("categories", () => {
  it("lists the built-in categories, adds one with a picture and asks before deleting it", async (t) => {
    if (await lacks(t, env, { resource: ["categories", "category_attachments"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/categories");
    const roots = page.locator(".cat-tree > li > .cat-node");
    await roots.first().waitFor();
    const names = await roots.allTextContents();
    assert.equal(names.length, 13, names.join());
    assert.equal(names[0], "Boundaries");
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
    await page.locator(".cat-node.is-picked", { hasText: "Boundaries" }).waitFor();

    await page.locator(".cat-node", { hasText: "Infrastructure" }).click();
    await page.getByRole("button", { name: "New category", exact: true }).click();
    await page.getByLabel("Name", { exact: true }).fill("Roads");
    await page.getByRole("button", { name: "Add a property", exact: true }).click();
    await page.getByRole("button", { name: "Add a property", exact: true }).click();
    await page.getByLabel("Property name").nth(0).fill("Size");
    await page.getByLabel("Property name").nth(1).fill("size");
    const before = page.requests.length;
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("A property name is listed twice.").waitFor();
    // Only the category's own write counts: the frame's banners and stream ticket may be asked meanwhile.
    const writes = page.requests.slice(before).filter((r) => r.method() === "POST" && new URL(r.url()).pathname.startsWith("/api/v1/categories"));
    assert.equal(writes.length, 0, writes.map((r) => r.url()).join());
    await page.getByLabel("Property name").nth(1).fill("Width");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toastSays(page, "Saved.");
    const saved = (await api(env.server, env.admin, "GET", "categories?name=Roads")).data.items[0];
    assert.match(saved.color, /^#[0-9a-f]{6}$/);
    const infrastructure = (await api(env.server, env.admin, "GET", "categories?name=Infrastructure")).data.items[0];
    assert.equal(saved.parent, infrastructure.id);

    const png = join(files, "road.png");
    writeFileSync(png, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64"));
    await page.locator(".cat-node", { hasText: "Roads" }).click();
    await page.locator(".card", { hasText: "Guides" }).locator("input[type=file][accept='image/*']").setInputFiles(png);
    await toastSays(page, "road.png was added.");
    // The card on the page shows the new guide even when a category event redrew it during the upload.
    await page.locator(".card", { hasText: "Guides" }).locator("figure img").waitFor({ timeout: 20000 });
    const attached = (await api(env.server, env.admin, "GET", "category_attachments?category=" + saved.id)).data.items;
    assert.equal(attached.length, 1);
    assert.equal(attached[0].caption, "");
    assert.equal(attached[0].file.length > 0, true);
    await page.getByRole("button", { name: "Delete", exact: true }).first().click();
    await page.getByText("Delete Roads?").waitFor();
    await clean(page);
    await context.close();
  });
});

describe("categories for people who are not system administrators", () => {
  it("shows a built-in category as unchangeable to an organisation's owner", async (t) => {
    if (await lacks(t, env, { resource: "categories" })) return;
    const password = "a long enough password";
    const made = await api(env.server, env.admin, "POST", "users", { email: "owner@example.com", name: "Org Owner", roles: ["owner"], password });
    assert.equal(made.status, 201, JSON.stringify(made.data));
    const token = (await api(env.server, null, "POST", "auth/login", { email: "owner@example.com", password })).data.token;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/categories");
    await page.locator(".cat-node.is-picked", { hasText: "Boundaries" }).waitFor();
    await page.getByText("Built-in categories can only be changed by a system administrator.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Edit", exact: true }).count(), 0);
    // The owner may still start a category of their own.
    await page.getByRole("button", { name: "New category", exact: true }).waitFor();
    await clean(page);
    await context.close();
  });

  it("refuses 51 properties before any request", async (t) => {
    if (await lacks(t, env, { resource: "categories" })) return;
    // Stored by another writer: the page itself stops adding rows at 50.
    const org = (await api(env.server, env.admin, "POST", "commands/auth.whoami", {})).data?.organization?.id;
    assert.ok(org, "the administrator's organisation is known");
    const properties = Array.from({ length: 51 }, (_, i) => ({ name: "p" + i, value: String(i) }));
    const id = "cat-fifty-one";
    insertDocs(env.server, "categories", [{ id, name: "Many properties", applies_to: "any", color: "#336699", properties }], { org });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/categories?id=" + id);
    await page.locator(".cat-node.is-picked", { hasText: "Many properties" }).waitFor();
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const before = page.requests.length;
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("A category can have at most 50 properties.").waitFor();
    assert.deepEqual(page.requests.slice(before).filter((r) => r.method() !== "GET").map((r) => r.url()), []);
    await clean(page);
    await context.close();
  });
});
