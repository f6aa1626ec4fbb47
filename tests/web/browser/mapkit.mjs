// The map tests' setting: the tile stand-in, `vuo serve` with the stand-in as its basemap, and
// chromium at device scale 1 in sRGB so screenshot pixels are the colours drawn.
import { before, after } from "node:test";
import { chromium } from "playwright-core";
import { startServer, apiLogin, api, CHROMIUM } from "./kit.mjs";
import { startTiles, readPng } from "./tiles.mjs";

const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--force-color-profile=srgb"];

// `options` go to startServer (for instance `{ env: { VUO_ALLOW_PRIVATE_URLS: "1" } }` for a feed on loopback).
export function useMapServer(options) {
  const env = {};
  before(async () => {
    env.tiles = await startTiles();
    process.env.VUO_BASEMAP_URL = env.tiles.template("base");
    env.server = await startServer(options);
    env.browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
    env.admin = await apiLogin(env.server);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
    await env.tiles?.stop();
    delete process.env.VUO_BASEMAP_URL;
  });
  return env;
}

// A signed-in page on `/#/` with an 800x600 (or given) element `#m` at the top left, over the frame.
export async function mapPage(env, { width = 800, height = 600, init } = {}) {
  env.tiles.reset();
  const viewport = { width: Math.max(1280, width), height: Math.max(860, height) };
  const context = await env.browser.newContext({ viewport, deviceScaleFactor: 1, baseURL: env.server.base, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.problems = [];
  page.requests = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  // The frame's own live-event stream comes and goes on its own; only what the map asks for counts.
  const frameStream = /\/api\/v1\/stream(-ticket)?(\?|$)/;
  page.on("request", (r) => { if (!frameStream.test(r.url())) page.requests.push(r); });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations = window.__violations || []).push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  if (init) await page.addInitScript(init);
  await page.goto("/");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), env.admin);
  await page.goto("/#/");
  await page.waitForSelector("#app .page");
  await page.evaluate(([w, h]) => {
    const el = document.createElement("div");
    el.id = "m";
    el.style.cssText = `position:fixed;left:0;top:0;width:${w}px;height:${h}px;z-index:99999`;
    document.body.append(el);
  }, [width, height]);
  return { context, page };
}

export function basemap(env, extra = {}) {
  return { id: "base", name: "Streets", url: env.tiles.template("base"), kind: "xyz", attribution: "Tiles by the stand-in", min_zoom: 0, max_zoom: 19, basemap: true, ...extra };
}

export async function shot(page) {
  return readPng(await page.screenshot({ clip: { x: 0, y: 0, width: 800, height: 600 } }));
}

// Waits until the page has had `n` animation frames, so drawing caused by earlier steps is done.
export function frames(page, n = 3) {
  return page.evaluate((k) => new Promise((r) => {
    const step = () => (--k <= 0 ? r() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  }), n);
}

export const near = (a, b, tol = 2) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= tol);

// Waits until every tile the map (window.m, or the given global) holds has loaded or failed.
export async function tilesSettled(page, name = "m") {
  await page.waitForFunction((n) => [...window[n].cache.tiles.values()].every((t) => t.loaded || t.failed), name, { polling: 50 });
  await frames(page);
}

// A second organisation with its own owner, made through the administrator's API; `token` signs in as that owner.
export async function secondOrg(env, slug = "harbour-two") {
  const post = async (token, path, body) => {
    const r = await api(env.server, token, "POST", path, body);
    if (r.status !== 201) throw new Error(path + ": " + r.status + " " + JSON.stringify(r.data));
    return r.data;
  };
  const org = await post(env.admin, "organizations", { name: "Harbour Two", slug });
  const password = "a long enough password";
  const email = "owner@" + slug + ".example.com";
  await post(env.admin, "users", { email, name: "Other owner", roles: ["owner"], password, org: org.id });
  const token = await apiLogin(env.server, email, password);
  return { org, token, post: (path, body) => post(token, path, body) };
}

// The page position of a place on the map of the element `selector` (its `vuoMap`), for mouse clicks.
export function screenAt(page, selector, lonlat) {
  return page.evaluate(([sel, ll]) => {
    const m = document.querySelector(sel).vuoMap;
    const r = m.canvas.getBoundingClientRect();
    const [x, y] = m.toScreen(ll);
    return { x: r.left + x, y: r.top + y };
  }, [selector, lonlat]);
}
