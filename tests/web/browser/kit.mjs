// The browser tests' kit: the real `vuo serve` on a loopback port with a fresh data folder, and chromium.
import { spawn, execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";
import assert from "node:assert/strict";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";
export const ADMIN = { email: "admin@example.com", password: "correct horse battery staple" };
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startServer({ env: extra = {} } = {}) {
  const bin = process.env.VUO_BINARY;
  assert.ok(bin, "VUO_BINARY names the vuo program");
  const dir = mkdtempSync(join(tmpdir(), "vuo-web-"));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = { ...process.env, VUO_ADMIN_EMAIL: ADMIN.email, VUO_ADMIN_PASSWORD: ADMIN.password, VUO_PASSWORD_COST: "1000", VUO_LLM_AUTODETECT: "0", VUO_NOMINATIM_URL: "", ...extra };
  // The served web/ is the one compiled into the binary, unless a run asks for a folder to try edits without a rebuild.
  delete env.VUO_WEB_DIR;
  if (process.env.VUO_TEST_WEB_DIR) env.VUO_WEB_DIR = process.env.VUO_TEST_WEB_DIR;
  delete env.VUO_URL;
  delete env.VUO_TOKEN;
  const child = spawn(bin, ["--data", dir, "serve", "--bind", `127.0.0.1:${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => { log += d; });
  child.stderr.on("data", (d) => { log += d; });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) throw new Error("vuo serve stopped:\n" + log);
    try {
      const r = await fetch(base + "/healthz");
      if (r.ok) break;
    } catch {
      /* not up yet */
    }
    if (Date.now() > deadline) throw new Error("vuo serve did not answer /healthz:\n" + log);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base, dir, port,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGINT");
        const t = setTimeout(() => child.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS });
}

// A fresh context per test; every page error and policy violation is kept for `clean`.
export async function openPage(browser, server, { viewport = { width: 1280, height: 860 }, init } = {}) {
  const context = await browser.newContext({ viewport, baseURL: server.base });
  const page = await context.newPage();
  page.problems = [];
  page.requests = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("request", (r) => page.requests.push(r));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations = window.__violations || []).push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  if (init) await page.addInitScript(init);
  return { context, page };
}

export async function clean(page) {
  const violations = await page.evaluate(() => window.__violations || []).catch(() => []);
  assert.deepEqual([...page.problems, ...violations], [], "no page errors or policy violations");
}

export async function apiLogin(server, email = ADMIN.email, password = ADMIN.password) {
  const r = await fetch(server.base + "/api/v1/auth/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password }) });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body.token;
}

export async function api(server, token, method, path, body) {
  const r = await fetch(server.base + "/api/v1/" + path, {
    method, headers: { "Content-Type": "application/json", ...(token ? { Authorization: "Bearer " + token } : {}) }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  return { status: r.status, data, headers: r.headers };
}

export async function signIn(page, email = ADMIN.email, password = ADMIN.password, path = "/") {
  await page.goto(path === "/" ? "/" : "/#/signin?next=" + encodeURIComponent(path));
  await page.locator("input[type=email]").fill(email);
  await page.locator("input[type=password]").fill(password);
  await page.locator("input[type=password]").press("Enter");
  await page.waitForFunction(() => !location.hash.startsWith("#/signin") && document.querySelector(".topbar"));
}

// Sign in by token without the form: the fastest way to a signed-in page.
export async function withToken(page, token, path = "/") {
  // The token is stored from a plain file of the same origin: a starting app could still be asking the server and
  // would drop a token set under it when the next load cuts its question off.
  await page.goto("/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto("/#" + path);
  // The sidebar is drawn once the page groups have registered: the frame is complete then.
  await page.waitForSelector(".sidebar .nav-link").catch(async (e) => {
    const seen = await page.evaluate(() => [location.href, document.body.className, document.body.innerText.slice(0, 400)]).catch(() => []);
    throw new Error(e.message + "\n" + JSON.stringify({ seen, problems: page.problems }));
  });
}

export async function hasCatalog(server, token, { command, resource }) {
  const meta = (await api(server, token, "GET", "meta")).data;
  if (command && !(meta.commands || []).some((c) => c.name === command)) return false;
  if (resource && !(meta.resources || []).some((r) => r.name === resource)) return false;
  return true;
}

// One server and one browser for a test file, with the administrator's token; stopped after the file.
export function useServer(options) {
  const env = {};
  before(async () => {
    env.server = await startServer(options);
    env.browser = await launch();
    env.admin = await apiLogin(env.server);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

// A check whose server side has not landed yet is skipped, saying which command or resource it waits for.
export async function lacks(t, env, what) {
  const meta = (await api(env.server, env.admin, "GET", "meta")).data || {};
  for (const c of [].concat(what.command || [])) if (!(meta.commands || []).some((x) => x.name === c)) return t.skip(`waits for the command "${c}"`) ?? true;
  for (const r of [].concat(what.resource || [])) if (!(meta.resources || []).some((x) => x.name === r)) return t.skip(`waits for the resource "${r}"`) ?? true;
  return false;
}

// Rows written straight into the served folder's database, as other writers (workers, imports) would leave them.
export function insertDocs(server, kind, rows, { org = null } = {}) {
  const now = new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
  const q = (v) => (v === null ? "NULL" : "'" + String(v).replace(/'/g, "''") + "'");
  const sql = rows.map(({ id = randomUUID(), ...data }) =>
    `INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (${q(id)}, ${q(kind)}, ${q(org)}, ${q(JSON.stringify(data))}, '${now}', '${now}', NULL);`).join("\n");
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(server.dir, "vuo.db")], { input: sql });
}
