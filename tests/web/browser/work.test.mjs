// Uploads, files with their previews, and the jobs pages, against the real server.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { useServer, openPage, clean, apiLogin, api, withToken, lacks, insertDocs } from "./kit.mjs";

const env = useServer();
let uploads = null;

// Whether this server takes one-shot uploads yet; asked once per file.
async function canUpload() {
  if (uploads === null) {
    const probe = await fetch(env.server.base + "/api/v1/files/upload?name=probe.txt&mime=text/plain", { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: "probe" });
    uploads = probe.status === 200 || probe.status === 201;
  }
  return uploads;
}

async function putFile(name, mime, body, folder) {
  const q = new URLSearchParams({ name, mime, ...(folder ? { folder } : {}) });
  const r = await fetch(env.server.base + "/api/v1/files/upload?" + q, { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body });
  const text = await r.text();
  assert.ok(r.ok, text);
  return JSON.parse(text);
}

describe("uploads", () => {
  it("sends 64 MiB in one request and one byte more in parts, keeping the folder", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    if (!(await canUpload())) return t.skip("waits for the upload routes");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const seen = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith("/api/v1/files") || u.pathname.startsWith("/api/v1/uploads")) seen.push(r.method() + " " + u.pathname);
    });
    const one = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      const doc = await Vuo.api.upload(new File([new Uint8Array(67108864)], "exact.bin"));
      return doc.size;
    });
    assert.equal(one, 67108864);
    assert.deepEqual(seen, ["PUT /api/v1/files/upload"]);
    seen.length = 0;
    const doc = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      return Vuo.api.upload(new File([new Uint8Array(67108865)], "big.bin"), { folder: "big" });
    });
    assert.equal(seen[0], "POST /api/v1/uploads");
    const parts = seen.filter((s) => /^PUT \/api\/v1\/uploads\/[^/]+\/parts\/\d$/.test(s));
    assert.equal(parts.length, 5);
    assert.match(seen[6], /^POST \/api\/v1\/uploads\/[^/]+\/complete$/);
    assert.match(seen[7], /^PATCH \/api\/v1\/files\//);
    const stored = await api(env.server, env.admin, "GET", "files/" + encodeURIComponent(doc.id));
    assert.equal(stored.data.folder, "big");
    assert.equal(stored.data.size, 67108865);

    seen.length = 0;
    const aborted = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      const stop = new AbortController();
      try {
        await Vuo.api.upload(new File([new Uint8Array(67108865)], "stop.bin"), { signal: stop.signal, onProgress: (f) => { if (f >= 2 / 5) stop.abort(); } });
        return "finished";
      } catch (e) {
        return e.name;
      }
    });
    assert.equal(aborted, "AbortError");
    await page.waitForTimeout(300);
    assert.ok(seen.some((s) => /^DELETE \/api\/v1\/uploads\//.test(s)), seen.join("\n"));
    await clean(page);
    await context.close();
  });
});

describe("files", () => {
  it("previews only the start of a big text and never runs a page's markup", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    if (!(await canUpload())) return t.skip("waits for the upload routes");
    const line = "a,b,c,0123456789\n";
    const big = await putFile("big.csv", "text/csv", line.repeat(Math.ceil(52428800 / line.length)));
    const small = await putFile("small.json", "application/json", JSON.stringify({ list: Array.from({ length: 60 }, (_, i) => ({ i, name: "n" + i })) }));
    const wide = await putFile("wide.json", "application/json", JSON.stringify({ text: "x".repeat(300000) }));
    const html = await putFile("page.html", "text/html", '<img src=x onerror="window.__x=1">');
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const dl = [];
    page.on("response", async (r) => {
      if (new URL(r.url()).pathname.startsWith("/dl/")) dl.push({ range: r.request().headers().range, status: r.status(), length: Number(r.headers()["content-length"] || 0) });
    });
    await page.goto("/#/files/" + encodeURIComponent(big.id));
    await page.getByText("Only the first part of this file is shown.").waitFor();
    assert.ok((await page.textContent(".preview-text")).startsWith("a,b,c"));
    assert.equal(dl[0].range, "bytes=0-819199");
    assert.equal(dl[0].status, 206);
    assert.ok(dl[0].length <= 819200);
    const hex = await page.textContent(".sha");
    assert.match(hex, /^[0-9a-f]{16}…$/);

    await page.goto("/#/files/" + encodeURIComponent(small.id));
    await page.waitForSelector(".preview-text");
    assert.match(await page.textContent(".preview-text"), /^\{\n {2}"list"/);
    await page.goto("/#/files/" + encodeURIComponent(wide.id));
    await page.getByText("Only the first part of this file is shown.").waitFor();
    assert.match(await page.textContent(".preview-text"), /^\{"text"/);
    await page.goto("/#/files/" + encodeURIComponent(html.id));
    await page.waitForSelector(".preview-text");
    assert.equal(await page.textContent(".preview-text"), '<img src=x onerror="window.__x=1">');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });

  it("uploads chosen files one after another, copies a link and moves a file", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    if (!(await canUpload())) return t.skip("waits for the upload routes");
    const { context, page } = await openPage(env.browser, env.server);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.base });
    await withToken(page, env.admin, "/files");
    await page.locator("input[type=file]").setInputFiles([{ name: "one.txt", mimeType: "text/plain", buffer: Buffer.from("one") }, { name: "two.txt", mimeType: "text/plain", buffer: Buffer.from("two") }]);
    await page.locator(".upload-row", { hasText: "two.txt" }).getByText("Done").waitFor();
    const row = page.locator("tr", { hasText: "one.txt" });
    await row.waitFor();
    await row.getByRole("button", { name: /Actions for/ }).click();
    await page.getByRole("menuitem", { name: "Copy download link" }).click();
    await page.getByText("This link works for one hour.").waitFor();
    assert.ok((await page.evaluate(() => navigator.clipboard.readText())).startsWith(env.server.base + "/dl/"));
    await row.getByRole("button", { name: /Actions for/ }).click();
    await page.getByRole("menuitem", { name: "Rename or move" }).click();
    await page.locator(".modal input[type=text]").nth(1).fill("x");
    await page.locator(".modal .btn-primary").click();
    await page.locator("tr", { hasText: "one.txt" }).getByText("x", { exact: true }).waitFor();
    await clean(page);
    await context.close();
  });
});

describe("data directory", () => {
  it("shows the tabs with their counts, switches tab in place and a picture without a layer", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "files.directory"] })) return;
    if (!(await canUpload())) return t.skip("waits for the upload routes");
    // The smallest PNG: one transparent pixel.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
    const picture = await putFile("field.png", "image/png", png);
    const counts = (await api(env.server, env.admin, "POST", "commands/files.directory", { tab: "uploaded" })).data.counts;
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("about:blank");
    await withToken(page, env.admin, "/directory?file=" + encodeURIComponent(picture.id));
    await page.locator(".tab-count").first().waitFor();
    const tabs = await page.$$eval("[role=tab]", (els) => els.map((e) => [e.dataset.tab, e.querySelector(".tab-count")?.textContent.trim()]));
    assert.deepEqual(tabs, ["uploaded", "shared", "generated", "exports"].map((id) => [id, String(counts[id])]));
    await page.getByText("No layer yet").waitFor();
    const length = await page.evaluate(() => history.length);
    await page.getByRole("tab", { name: /^Shared/ }).click();
    await page.waitForFunction(() => location.hash === "#/directory?tab=shared");
    assert.equal(await page.evaluate(() => history.length), length);
    assert.equal(await page.getByRole("tab", { name: /^Shared/ }).getAttribute("aria-selected"), "true");
    await clean(page);
    await context.close();
  });
});

function insertJobs(rows) {
  // A queued row waits far in the future, so no worker claims it while the test looks at it.
  insertDocs(env.server, "jobs", rows.map((r) => ({ ...(r.id ? { id: r.id } : {}), kind: r.kind || "system.test", title: r.title || "A test job", status: r.status, progress: 0, attempts: 1, payload: {}, summary: r.summary || {},
    ...(r.status === "queued" ? { run_after: "2999-01-01T00:00:00.000Z" } : {}) })));
}

describe("jobs", () => {
  it("picks chips from the address, stays quiet on finished rows and handles missing jobs", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami", resource: "jobs" })) return;
    insertJobs([{ status: "succeeded", title: "Old one" }, { status: "failed", title: "Old two" }]);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/jobs?status=running");
    await page.waitForSelector(".filter-chip");
    assert.deepEqual(await page.$$eval(".filter-chip.is-pressed", (els) => els.map((e) => e.querySelector(".filter-label").textContent)), ["Running"]);
    await page.goto("/#/jobs?status=nosuch");
    await page.waitForSelector("table");
    assert.equal(await page.locator(".filter-chip.is-pressed").count(), 0);
    const polled = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/v1/jobs") polled.push(r.url()); });
    await page.waitForTimeout(10000);
    assert.deepEqual(polled, []);

    await page.goto("/#/jobs/nosuchjob");
    await page.locator(".toast.tone-danger").waitFor();
    assert.equal(await page.locator(".drawer").count(), 0);
    await clean(page);
    await context.close();
  });

  it("closes a drawer back to the list and reports a refused bulk re-run", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "jobs.bulk"], resource: "jobs" })) return;
    const ids = [randomUUID(), randomUUID(), randomUUID()];
    insertJobs(ids.map((id, i) => ({ id, status: "running", title: "Busy " + i })));
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("about:blank");
    await withToken(page, env.admin, "/jobs/" + ids[0]);
    await page.locator(".drawer").waitFor();
    const length = await page.evaluate(() => history.length);
    await page.locator(".drawer .dialog-close").click();
    await page.waitForFunction(() => location.hash === "#/jobs");
    assert.equal(await page.evaluate(() => history.length), length);
    for (const i of [0, 1, 2]) await page.locator("tr", { hasText: "Busy " + i }).locator("input[type=checkbox]").check();
    await page.selectOption(".bulk-bar select", "rerun");
    await page.getByRole("button", { name: "Apply" }).click();
    const toast = page.locator(".toast.tone-danger");
    await toast.waitFor();
    assert.equal((await toast.textContent()).trim(), "Queued again 0 jobs. 3 could not be changed: only a finished, failed or cancelled job can be run again.");
    await context.close();
  });

  it("lists only queued loads under the ingestion tab Queued", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami", resource: "jobs" })) return;
    const load = (status, title) => ({ kind: "ingest.file", status, title, summary: { group: "ingestion" } });
    insertJobs([load("queued", "Load waiting"), load("running", "Load busy"), load("succeeded", "Load done")]);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/jobs/ingestion");
    await page.locator("tr", { hasText: "Load busy" }).waitFor();
    assert.equal(await page.locator("tr", { hasText: "Load waiting" }).count(), 0);
    await page.getByRole("tab", { name: "Queued" }).click();
    await page.locator("tr", { hasText: "Load waiting" }).waitFor();
    const rows = await page.$$eval("tbody tr", (els) => els.map((e) => e.textContent));
    assert.ok(rows.every((r) => r.includes("Load waiting")), rows.join(" | "));
    await clean(page);
    await context.close();
  });

  it("shows a job that finishes while the list is open, without a reload", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami", resource: ["jobs", "scheduled_tasks"] })) return;
    const task = await api(env.server, env.admin, "POST", "scheduled_tasks", { name: "Count the jobs", run: "command", target: "jobs.counts", args: {}, repeat: "every_minutes", every_minutes: 5 });
    assert.equal(task.status, 201, JSON.stringify(task.data));
    const { context, page } = await openPage(env.browser, env.server, { init: () => {
      // Toasts go after a few seconds: keep every text shown.
      window.__toasts = [];
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1 && n.matches(".toast")) window.__toasts.push(n.textContent.trim());
      }).observe(document, { childList: true, subtree: true });
    } });
    // The live stream opens a moment after the frame is drawn; a run started before it would be missed.
    const streaming = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/v1/stream");
    await withToken(page, env.admin, "/jobs");
    await page.waitForSelector("table, .empty");
    let loads = 0;
    page.on("load", () => loads++);
    await streaming;
    // Due now: the scheduler's next round (every 30 s) queues its command job, which a worker runs.
    const past = new Date(Date.now() - 60000).toISOString();
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(env.server.dir, "vuo.db")],
      { input: `UPDATE docs SET data = json_set(data, '$.next_run', '${past}') WHERE id = '${task.data.id}';` });
    let job = null;
    for (let i = 0; i < 600 && !job; i++) {
      const stored = (await api(env.server, env.admin, "GET", "scheduled_tasks/" + encodeURIComponent(task.data.id))).data;
      if (stored.last_job) job = (await api(env.server, env.admin, "GET", "jobs/" + encodeURIComponent(stored.last_job))).data;
      else await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(job, "the scheduler queued a job");
    await page.waitForFunction((want) => window.__toasts.includes(want), job.title + " is done.", { timeout: 15000 });
    await page.locator("tr", { hasText: job.title }).first().waitFor();
    assert.equal(loads, 0);
    await clean(page);
    await context.close();
  });

});
