// Load times of the web client: cold sign-in, cold signed-in start page, warm reload; medians of 10.
// Beside it, when Debian's nginx is installed, the same web/ served by nginx with gzip (API proxied to the same vuo).
// Run: VUO_BINARY=build/release/vuo node bench/web/shell-load.mjs   (installs nothing; never run by ctest)
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launch, apiLogin } from "../../tests/web/browser/kit.mjs";

const RUNS = 10;
const WEB = fileURLToPath(new URL("../../web", import.meta.url));
const KIB = 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(browser, base, { token, ready, warm }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: !warm });
  if (token) {
    await page.goto(base + "/healthz");
    await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  }
  if (warm) {
    await page.goto(base + "/");
    await page.waitForSelector(ready);
  }
  const types = new Map();
  let requests = 0;
  let wire = 0;
  let fontWire = 0;
  let code = 0;
  cdp.on("Network.responseReceived", (e) => types.set(e.requestId, e.type));
  cdp.on("Network.requestWillBeSent", () => { requests++; });
  cdp.on("Network.dataReceived", (e) => {
    const t = types.get(e.requestId);
    if (t === "Script" || t === "Stylesheet") code += e.dataLength;
  });
  cdp.on("Network.loadingFinished", (e) => {
    wire += e.encodedDataLength;
    if (types.get(e.requestId) === "Font") fontWire += e.encodedDataLength;
  });
  const t0 = Date.now();
  if (warm) await page.reload();
  else await page.goto(base + "/");
  await page.waitForSelector(ready, { state: "visible" });
  const ms = Date.now() - t0;
  await context.close();
  return { ms, requests, wire, fontWire, code };
}

async function series(browser, base, opts) {
  const rows = [];
  for (let i = 0; i < RUNS; i++) rows.push(await measure(browser, base, opts));
  const pick = (k) => median(rows.map((r) => r[k]));
  return { ms: pick("ms"), requests: pick("requests"), wire: pick("wire"), fontWire: pick("fontWire"), code: pick("code") };
}

function startNginx(upstreamPort) {
  if (spawnSync("sh", ["-c", "command -v nginx"]).status !== 0) return null;
  const dir = mkdtempSync(join(tmpdir(), "vuo-nginx-"));
  const port = 20000 + Math.floor(Math.random() * 20000);
  writeFileSync(join(dir, "nginx.conf"), `daemon off; pid ${dir}/nginx.pid; error_log ${dir}/error.log;
events {}
http {
  include /etc/nginx/mime.types; access_log off; client_body_temp_path ${dir}; proxy_temp_path ${dir};
  gzip on; gzip_types text/css application/javascript text/javascript application/json image/svg+xml;
  server { listen 127.0.0.1:${port}; root ${WEB};
    location /api/ { proxy_pass http://127.0.0.1:${upstreamPort}; }
    location = /healthz { proxy_pass http://127.0.0.1:${upstreamPort}; } }
}`);
  const child = spawn("nginx", ["-c", join(dir, "nginx.conf"), "-p", dir], { stdio: "ignore" });
  return { base: `http://127.0.0.1:${port}`, stop: () => { child.kill(); rmSync(dir, { recursive: true, force: true }); } };
}

const fmtRow = (name, r) => `${name.padEnd(28)} ${String(r.ms).padStart(6)} ms ${String(r.requests).padStart(4)} req ${(r.wire / KIB).toFixed(1).padStart(8)} KiB wire (${((r.wire - r.fontWire) / KIB).toFixed(1)} without fonts) ${(r.code / KIB).toFixed(1).padStart(8)} KiB JS+CSS`;

const server = await startServer();
const browser = await launch();
try {
  const token = await apiLogin(server);
  const signinReady = "input[type=email]:enabled";
  const homeReady = ".topbar ~ .frame .page h1";
  const cold = await series(browser, server.base, { ready: signinReady });
  console.log(fmtRow("vuo cold sign-in", cold));
  const meta = await (await fetch(server.base + "/api/v1/meta", { headers: { Authorization: "Bearer " + token } })).json();
  if (!meta.commands.some((c) => c.name === "auth.whoami")) console.log("this server has no auth.whoami yet; the signed-in loads are left out");
  else {
    console.log(fmtRow("vuo cold signed-in start", await series(browser, server.base, { token, ready: homeReady })));
    console.log(fmtRow("vuo warm reload", await series(browser, server.base, { token, ready: homeReady, warm: true })));
  }
  const within = cold.code <= 512 * KIB && cold.wire - cold.fontWire <= 192 * KIB;
  console.log(`budget (512 KiB JS+CSS, 192 KiB wire without fonts, cold sign-in): ${within ? "within" : "OVER"}`);
  const nginx = startNginx(server.port);
  if (!nginx) console.log("nginx is not installed; the reference run is left out (this script installs nothing)");
  else {
    await new Promise((r) => setTimeout(r, 500));
    const ref = await series(browser, nginx.base, { ready: signinReady });
    console.log(fmtRow("nginx cold sign-in", ref));
    console.log(`vuo/nginx cold sign-in time: ${(cold.ms / ref.ms).toFixed(2)}`);
    nginx.stop();
  }
} finally {
  await browser.close();
  await server.stop();
}
