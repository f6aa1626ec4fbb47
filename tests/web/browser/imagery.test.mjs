// The imagery screens against the real server with billing on: buying, terms, orders, tasking and collection tasks.
import { describe, it, before } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { useServer, openPage, clean, api, withToken, lacks, insertDocs } from "./kit.mjs";
import { PHRASES as AR } from "../../../web/js/core/i18n-ar-imagery.js";

const env = useServer({ env: { VUO_BILLING: "1" } });
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const EVIL = "<img src=x onerror=\"window.__x=1\">";
const HARBOUR = { type: "Polygon", coordinates: [[[10.05, 48.05], [10.15, 48.05], [10.15, 48.15], [10.05, 48.15], [10.05, 48.05]]] };
const today = () => new Date().toISOString().slice(0, 10);
const fx = {};

async function ok(method, path, body) {
  const r = await api(env.server, env.admin, method, path, body);
  assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + r.status + " " + JSON.stringify(r.data));
  return r.data;
}

// An action waits the same way a command does: skipped until the catalogue lists it.
async function lacksAction(t, resource, action) {
  const meta = (await api(env.server, env.admin, "GET", "meta")).data || {};
  const r = (meta.resources || []).find((x) => x.name === resource);
  const names = (r?.actions || []).map((a) => (typeof a === "string" ? a : a.name));
  if (names.includes(action)) return false;
  t.skip(`waits for the action "${action}" of "${resource}"`);
  return true;
}

const posts = (page, re) => page.requests.filter((r) => r.method() === "POST" && re.test(r.url()));
const bodies = (page, re) => posts(page, re).map((r) => JSON.parse(r.postData() || "{}"));
const toastSays = (page, text) => page.locator(".toast-text", { hasText: text }).first().waitFor({ timeout: 20000 });

async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | "));
  });
}


// A collection task written as the server would keep it, for pages that only read.
async function insertTask(name = "Reader's task") {
  return ok("POST", "collection_tasks", { name, aoi: fx.harbour, product: "optical", every_days: 3, max_cloud: 10 });
}

// The buying screen with Harbour chosen and one search from 2025-01-01 to 2025-03-01.
async function searched(page, supplier) {
  await withToken(page, env.admin, "/acquisition/buy");
  await page.getByLabel("Supplier").waitFor();
  if (supplier) await page.getByLabel("Supplier").selectOption({ label: supplier });
  await page.getByLabel("Saved area").selectOption({ label: "Harbour" });
  await page.getByLabel("From day").fill("2025-01-01");
  await page.getByLabel("To day").fill("2025-03-01");
  await page.getByRole("button", { name: "Search the archive" }).click();
  await page.locator(".imagery-scene input[type=checkbox]").first().waitFor();
}

describe("imagery pages", () => {
  before(async () => {
    fx.harbour = (await ok("POST", "aois", { name: "Harbour", geometry: HARBOUR })).id;
    await ok("POST", "commands/credits.grant", { units: 1000, reason: "imagery tests" });
    const providers = (await ok("GET", "imagery_providers?limit=100")).items;
    fx.demo = providers.find((p) => p.builtin && p.kind === "demo").id;
    fx.terms = (await ok("POST", "imagery_providers", { name: "Terms Co", kind: "demo", eula_title: "Rules", eula_text: "Be kind.\nNo resale.", eula_version: "2" })).id;
    fx.me = (await ok("POST", "commands/auth.whoami", {})).user;
  });

  it("serves the files and registers the Imagery section in its order", async (t) => {
    const r = await fetch(env.server.base + "/js/pages-data/buy-imagery.js");
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "text/javascript; charset=utf-8");
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"], resource: ["orders", "collection_tasks"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquire");
    await page.waitForFunction(() => location.hash === "#/acquisition/buy");
    const labels = await page.$$eval(".sidebar .nav-section[data-section=imagery] .nav-link .nav-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels.slice(0, 3), ["Orders", "Buy imagery", "Scheduler"]);
    await clean(page);
    await context.close();

    // Without "acquire.buy" in the catalogue there is no buying page.
    const second = await openPage(env.browser, env.server);
    await second.page.route("**/api/v1/meta", async (route) => {
      const res = await route.fetch();
      const meta = await res.json();
      meta.commands = (meta.commands || []).filter((c) => c.name !== "acquire.buy");
      await route.fulfill({ response: res, json: meta });
    });
    await withToken(second.page, env.admin, "/acquisition/buy");
    await second.page.getByText("That page does not exist").waitFor();
    assert.equal(await second.page.locator(".sidebar .nav-link", { hasText: "Buy imagery" }).count(), 0);
    await clean(second.page);
    await second.context.close();
  });

  it("shows an empty list with its tabs, reading the newest fifty of each", async (t) => {
    if (await lacks(t, env, { command: "acquire.search", resource: ["orders", "taskings"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquisition");
    await page.getByRole("tab", { name: "Orders (0)" }).waitFor();
    await page.getByRole("tab", { name: "New pictures (0)" }).waitFor();
    await page.getByText("No orders yet").waitFor();
    await page.getByText("Find pictures of an area and order them.").waitFor();
    assert.equal(await page.locator(".page-actions").getByText("Buy imagery").count(), 1);
    assert.equal(await page.locator(".page-actions").getByText("Request new pictures").count(), 1);
    const gets = page.requests.filter((r) => r.method() === "GET").map((r) => new URL(r.url()));
    for (const kind of ["orders", "taskings"]) {
      assert.ok(gets.some((u) => u.pathname === "/api/v1/" + kind && u.searchParams.get("sort") === "-created_at" && u.searchParams.get("limit") === "50"), kind);
    }
    await page.goto("/#/acquisition?tab=tasking");
    await page.getByText("No tasking requests").waitFor();
    await page.getByText("Ask a satellite to take new pictures of your area.").waitFor();
    assert.equal(await page.getByRole("tab", { name: "New pictures (0)" }).getAttribute("aria-selected"), "true");
    for (const v of await axeViolations(page)) assert.fail(v);
    await clean(page);
    await context.close();
  });

  it("speaks Arabic on the imagery screens", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"], resource: ["orders", "collection_tasks"] })) return;
    const { context, page } = await openPage(env.browser, env.server, { init: () => localStorage.setItem("vuo.lang", "ar") });
    await withToken(page, env.admin, "/acquisition/scheduler");
    await page.getByText(AR["No collection tasks yet"]).waitFor();
    await page.goto("/#/acquisition/buy");
    await page.getByText(AR["Search the archive"]).first().waitFor();
    await page.locator(".page-title", { hasText: AR["Buy imagery"] }).waitFor();
    await page.goto("/#/acquisition");
    await page.getByRole("tab", { name: "الطلبات (0)" }).waitFor();
    for (const v of await axeViolations(page)) assert.fail(v);
    await clean(page);
    await context.close();
  });

  it("searches the archive for an area and a span of days", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquisition/buy");
    await page.getByLabel("Supplier").waitFor();
    assert.equal(await page.getByLabel("Supplier").inputValue(), fx.demo);
    await page.getByRole("button", { name: "Search the archive" }).click();
    await toastSays(page, "Draw an area on the map, or choose a saved area, first.");
    assert.equal(posts(page, /acquire\.search/).length, 0);

    await page.getByLabel("Saved area").selectOption({ label: "Harbour" });
    await page.locator(".imagery-area-text", { hasText: "Area of" }).waitFor();
    // The map is fitted to the chosen area: centred on it and zoomed in from the world view.
    await page.waitForFunction(() => {
      const m = /^(-?[\d.]+), (-?[\d.]+)\s+·\s+zoom ([\d.]+)$/.exec(document.querySelector(".imagery-map .qm-coords")?.textContent.trim() || "");
      return m && Math.abs(m[1] - 48.1) < 0.01 && Math.abs(m[2] - 10.1) < 0.01 && Number(m[3]) >= 10;
    });
    await page.getByLabel("From day").fill("2025-03-01");
    await page.getByLabel("To day").fill("2025-01-01");
    await page.getByRole("button", { name: "Search the archive" }).click();
    await toastSays(page, "The last day must not be before the first day.");
    assert.equal(posts(page, /acquire\.search/).length, 0);

    await page.getByLabel("From day").fill("2025-01-01");
    await page.getByLabel("To day").fill("2025-03-01");
    await page.getByRole("button", { name: "Search the archive" }).click();
    await page.locator(".imagery-scene input[type=checkbox]").first().waitFor();
    assert.deepEqual(bodies(page, /acquire\.search/), [{ aoi: fx.harbour, from: "2025-01-01T00:00:00Z", limit: 100, max_cloud: 30, product: "optical", provider: fx.demo, to: "2025-03-01T23:59:59Z" }]);
    const answer = await ok("POST", "commands/acquire.search", bodies(page, /acquire\.search/)[0]);
    assert.equal(await page.locator(".imagery-scene input[type=checkbox]").count(), answer.scenes.length);
    await page.getByText(answer.scenes.length + " pictures found over " + answer.area_km2.toFixed(1) + " km²").waitFor();
    const first = answer.scenes[0];
    const row = page.locator(".imagery-scene").first();
    assert.match(await row.innerText(), new RegExp(Math.round(first.cloud_cover) + "% cloud"));
    assert.match(await row.innerText(), / m detail/);
    await page.getByLabel(first.acquired_at.slice(0, 10) + " · " + first.product).first().waitFor();

    // Another supplier drops the scenes and the order card.
    await page.getByLabel("Supplier").selectOption({ label: "Terms Co" });
    assert.equal(await page.locator(".imagery-scene").count(), 0);
    assert.equal(await page.locator(".imagery-order-card").isVisible(), false);

    // A clear single day with no cloud allowed answers nothing.
    await page.getByLabel("Supplier").selectOption({ label: "Demo imagery" });
    let none = null;
    for (let d = 1; d <= 28 && !none; d++) {
      const day = "2025-02-" + String(d).padStart(2, "0");
      const r = await ok("POST", "commands/acquire.search", { aoi: fx.harbour, from: day + "T00:00:00Z", to: day + "T23:59:59Z", max_cloud: 0, product: "optical", limit: 100, provider: fx.demo });
      if (!r.scenes.length) none = day;
    }
    assert.ok(none, "a day without scenes");
    await page.getByLabel("From day").fill(none);
    await page.getByLabel("To day").fill(none);
    await page.getByLabel("Most cloud (%)").first().fill("0");
    await page.getByRole("button", { name: "Search the archive" }).click();
    await page.getByText("No pictures found. Try more days or allow more cloud.").waitFor();
    await clean(page);
    await context.close();
  });

  it("prices the picks, only the newest, and keeps the button shut until the price is shown", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await searched(page);
    const scene = (await page.evaluate(() => null), bodies(page, /acquire\.search/)[0]);
    const answer = await ok("POST", "commands/acquire.search", scene);
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await page.getByText("You can afford this order. The credits are taken when you place it.").waitFor();
    assert.deepEqual(bodies(page, /acquire\.options/), [{ aoi: fx.harbour, provider: fx.demo, scenes: [answer.scenes[0]] }]);
    const card = page.locator(".imagery-order-card");
    for (const text of ["Pictures", "Cost", "Your balance"]) await card.getByText(text, { exact: true }).waitFor();
    await page.getByRole("button", { name: "Select all" }).click();
    await page.waitForFunction(() => document.querySelector(".imagery-afford")?.textContent.startsWith("You can"));
    const all = bodies(page, /acquire\.options/);
    assert.equal(all.length, 2);
    assert.equal(all[1].scenes.length, answer.scenes.length);

    // A price held back: the button stays shut with the waiting line until it arrives.
    await page.route("**/api/v1/commands/acquire.options", async (route) => {
      await new Promise((r) => setTimeout(r, 3000));
      await route.continue();
    });
    // Nothing picked asks for no price at all.
    for (const box of await page.locator(".imagery-scene input[type=checkbox]").all()) await box.uncheck();
    assert.equal(bodies(page, /acquire\.options/).length, 2);
    assert.equal(await page.getByRole("button", { name: "Place the order" }).isDisabled(), true);
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await page.getByText("Working out the price...").waitFor();
    assert.equal(await page.getByRole("button", { name: "Place the order" }).isDisabled(), true);
    await page.waitForTimeout(1500);
    assert.equal(await page.getByRole("button", { name: "Place the order" }).isDisabled(), true);
    await page.getByText("You can afford this order.", { exact: false }).waitFor({ timeout: 10000 });
    assert.equal(await page.getByRole("button", { name: "Place the order" }).isDisabled(), false);

    // A refused price shows the server's words in the card and keeps the button shut.
    await page.unroute("**/api/v1/commands/acquire.options");
    await page.route("**/api/v1/commands/acquire.options", (route) => route.fulfill({ status: 400, json: { error: { code: "invalid", message: "Choose between 1 and 100 scenes." } } }));
    await page.locator(".imagery-scene input[type=checkbox]").first().uncheck();
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await card.getByText("Choose between 1 and 100 scenes.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Place the order" }).isDisabled(), true);
    await page.unroute("**/api/v1/commands/acquire.options");
    for (const v of await axeViolations(page)) assert.fail(v);

    // Too few credits: the card says so and the button stays shut.
    const balance = (await ok("POST", "commands/acquire.options", { aoi: fx.harbour, provider: fx.demo, scenes: [answer.scenes[0]] })).balance;
    await ok("POST", "commands/credits.charge_external", { app: "test", reference: "drain", units: balance - 1 });
    await page.locator(".imagery-scene input[type=checkbox]").first().uncheck();
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await page.getByText("You cannot afford this order yet. Pick fewer pictures or add credits.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Place the order" }).isDisabled(), true);
    await ok("POST", "commands/credits.grant", { units: 1000, reason: "imagery tests, again" });
    await clean(page);
    await context.close();
  });

  it("places one order for a double click and follows it to its delivered source", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await searched(page);
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await page.getByText("You can afford this order.", { exact: false }).waitFor();
    assert.equal(await page.getByLabel("Order name").inputValue(), "Imagery " + today());
    await page.getByLabel("Order name").fill("");
    await page.getByRole("button", { name: "Place the order" }).click();
    await toastSays(page, "Give the order a name.");
    assert.equal(posts(page, /acquire\.buy/).length, 0);
    await page.getByLabel("Order name").fill("Harbour pictures");
    await page.getByRole("button", { name: "Place the order" }).dblclick();
    await toastSays(page, "Order placed");
    await page.waitForFunction(() => /^#\/acquisition\/orders\/[^/]+$/.test(location.hash));
    const buys = bodies(page, /acquire\.buy/);
    assert.equal(buys.length, 1);
    assert.deepEqual(Object.keys(buys[0]).sort(), ["aoi", "name", "product", "provider", "scenes"]);
    assert.equal(buys[0].product, "optical");
    const orders = (await ok("GET", "orders?limit=100")).items.filter((o) => o.name === "Harbour pictures");
    assert.equal(orders.length, 1);

    for (const step of ["draft", "quoted", "placed", "processing", "delivered"]) await page.locator(".imagery-step", { hasText: step }).first().waitFor();
    for (const label of ["Status", "Pictures", "Area", "Price", "Charged", "Placed"]) await page.locator(".kv dt", { hasText: new RegExp("^" + label + "$") }).waitFor();
    await page.getByRole("link", { name: "Open the delivered source" }).waitFor({ timeout: 30000 });
    const done = await ok("GET", "orders/" + orders[0].id);
    assert.equal(done.status, "delivered");
    for (const v of await axeViolations(page)) assert.fail(v);
    await page.getByRole("link", { name: "Open the delivered source" }).click();
    await page.waitForFunction((id) => location.hash === "#/sources/" + id, done.delivered_source);
    await clean(page);
    await context.close();
  });

  it("runs an order's own actions: place, cancel and check progress", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.buy"] })) return;
    if (await lacksAction(t, "orders", "refresh")) return;
    const search = await ok("POST", "commands/acquire.search", { aoi: fx.harbour, from: "2025-01-01T00:00:00Z", to: "2025-03-01T23:59:59Z", max_cloud: 30, product: "optical", limit: 100, provider: fx.demo });
    const draft = () => ok("POST", "orders", { name: "Draft order", provider: fx.demo, aoi: fx.harbour, product: "optical", scenes: [search.scenes[0]] });
    const { context, page } = await openPage(env.browser, env.server);
    const one = await draft();
    await withToken(page, env.admin, "/acquisition/orders/" + one.id);
    await page.getByRole("button", { name: "Cancel order" }).click();
    await page.getByText("Cancel this order? Your credits come back.").waitFor();
    await page.locator(".modal .btn-primary").click();
    await page.waitForFunction(() => document.querySelector(".kv")?.textContent.includes("cancelled"));
    assert.ok(posts(page, new RegExp("orders/" + one.id + "/actions/cancel")).length === 1);

    const two = await draft();
    await page.goto("/#/acquisition/orders/" + two.id);
    await page.getByRole("button", { name: "Place order" }).click();
    await page.waitForFunction(() => !document.querySelector(".imagery-order-actions")?.textContent.includes("Place order"));
    assert.equal(posts(page, new RegExp("orders/" + two.id + "/actions/place")).length, 1);

    // An order held as placed offers its progress check.
    const three = await draft();
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(env.server.dir, "vuo.db")], { input: `UPDATE docs SET data = json_set(data, '$.status', 'placed') WHERE id = '${three.id}';` });
    await page.goto("/#/acquisition/orders/" + three.id);
    await page.getByRole("button", { name: "Check progress" }).click();
    await page.waitForFunction((id) => performance.getEntriesByType("resource").some((e) => e.name.includes("orders/" + id + "/actions/refresh")), three.id);
    await clean(page);
    await context.close();
  });

  it("asks for the supplier's terms before the order, and records who accepted them", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy", "acquire.eula", "acquire.accept_eula"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await searched(page, "Terms Co");
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await page.getByText("You can afford this order.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Place the order" }).click();
    const dialog = page.getByRole("dialog", { name: "Rules" });
    await dialog.waitFor();
    assert.equal(await dialog.locator(".terms-text").innerText(), "Be kind.\nNo resale.");
    for (const v of await axeViolations(page)) assert.fail(v);
    await dialog.getByRole("button", { name: "Accept" }).click();
    await dialog.getByText("Tick the box to accept the terms.").waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await toastSays(page, "Accept the supplier terms to place the order.");
    assert.equal(posts(page, /acquire\.buy/).length, 0);

    // Escape closes it as Cancel does.
    await page.getByRole("button", { name: "Place the order" }).click();
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(posts(page, /acquire\.buy/).length, 0);

    await page.getByRole("button", { name: "Place the order" }).click();
    await dialog.getByLabel("I have read and accept these terms").check();
    await dialog.getByRole("button", { name: "Accept" }).click();
    await toastSays(page, "Order placed");
    assert.deepEqual(bodies(page, /acquire\.accept_eula/), [{ provider: fx.terms, version: "2" }]);
    assert.equal(bodies(page, /acquire\.buy/).length, 1);
    await page.goto("/#/acquisition/buy");
    await page.getByLabel("Supplier").selectOption({ label: "Terms Co" });
    await page.getByText("Terms accepted by " + fx.me.name + " on " + today() + ".").waitFor();
    await clean(page);
    await context.close();
  });

  it("sends a tasking request from the buying screen and keeps its tab across redraws", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"], resource: "taskings" })) return;
    if (await lacksAction(t, "taskings", "submit")) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquisition/buy");
    await page.getByRole("tab", { name: "Tasking" }).click();
    await page.getByText("Ask a satellite to take new pictures of the area in a time window. The credits are taken when you send.").waitFor();
    const day = (n) => new Date(Date.now() + n * 86400000).toISOString().slice(0, 10);
    assert.equal(await page.getByLabel("First day").inputValue(), day(1));
    assert.equal(await page.getByLabel("Last day").inputValue(), day(31));
    assert.equal(await page.getByLabel("Priority").inputValue(), "standard");
    await page.getByLabel("Saved area").selectOption({ label: "Harbour" });
    await page.getByLabel("Last day").fill(day(1));
    await page.getByRole("button", { name: "Send the request" }).click();
    await toastSays(page, "The last day must come after the first day.");
    await page.getByLabel("Last day").fill(day(31));
    await page.getByRole("button", { name: "Send the request" }).click();
    await toastSays(page, "Request sent");
    await page.waitForFunction(() => location.hash === "#/acquisition?tab=tasking");
    const made = bodies(page, /\/api\/v1\/taskings$/);
    assert.deepEqual(made, [{ aoi: fx.harbour, max_cloud: 20, name: "Tasking " + today(), priority: "standard", product: "optical", provider: fx.demo, window_end: day(31) + "T23:59:59Z", window_start: day(1) + "T00:00:00Z" }]);
    assert.equal(posts(page, /\/taskings\/[^/]+\/actions\/submit$/).length, 1);
    await page.getByRole("tab", { name: "New pictures (1)" }).waitFor();
    const made_id = (await ok("GET", "taskings?limit=10")).items[0].id;
    const row = page.locator(".imagery-taskings tbody tr").first();
    await row.locator(".badge", { hasText: /^accepted$|^scheduled$|^captured$/ }).waitFor();
    assert.equal(await row.locator("a.row-link").getAttribute("href"), "#/taskings/" + made_id);
    // The redraw keeps the chosen tab; leaving the page stops the reads.
    await page.waitForTimeout(9000);
    assert.equal(await page.getByRole("tab", { name: /^New pictures/ }).getAttribute("aria-selected"), "true");
    await page.goto("/#/sources");
    await page.waitForTimeout(500);
    const mark = page.requests.length;
    await page.waitForTimeout(20000);
    const late = page.requests.slice(mark).map((r) => new URL(r.url()).pathname).filter((p) => /^\/api\/v1\/(orders|taskings)/.test(p));
    assert.deepEqual(late, []);
    await clean(page);
    await context.close();
  });

  it("deletes the draft when a submit is refused", async (t) => {
    if (await lacks(t, env, { command: "acquire.buy", resource: "taskings" })) return;
    if (await lacksAction(t, "taskings", "submit")) return;
    const { context, page } = await openPage(env.browser, env.server);
    await page.route("**/api/v1/taskings/*/actions/submit", (route) => route.fulfill({ status: 503, json: { error: { code: "unavailable", message: "The imagery provider did not answer. Try again later." } } }));
    await withToken(page, env.admin, "/acquisition/buy");
    await page.getByRole("tab", { name: "Tasking" }).click();
    await page.getByLabel("Saved area").selectOption({ label: "Harbour" });
    await page.getByRole("button", { name: "Send the request" }).click();
    await toastSays(page, "The imagery provider did not answer. Try again later.");
    await page.waitForFunction(() => performance.getEntriesByType("resource").length >= 0);
    const deleted = page.requests.filter((r) => r.method() === "DELETE" && /\/api\/v1\/taskings\/[^/]+$/.test(r.url()));
    for (let i = 0; i < 50 && !deleted.length; i++) {
      await page.waitForTimeout(100);
      deleted.push(...page.requests.filter((r) => r.method() === "DELETE" && /\/api\/v1\/taskings\/[^/]+$/.test(r.url())));
    }
    assert.equal(deleted.length, 1);
    const id = new URL(deleted[0].url()).pathname.split("/").pop();
    await page.waitForTimeout(300);
    assert.equal((await api(env.server, env.admin, "GET", "taskings/" + id)).status, 404);
    await clean(page);
    await context.close();
  });

  it("starts, pauses, resumes, runs and deletes a collection task", async (t) => {
    if (await lacks(t, env, { resource: "collection_tasks" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquisition/scheduler");
    await page.getByText("No collection tasks yet").waitFor();
    await page.getByText("A collection task asks for new pictures of an area every few days, by itself.").waitFor();
    for (const v of await axeViolations(page)) assert.fail(v);
    if (await lacksAction(t, "collection_tasks", "run_now")) {
      await clean(page);
      await context.close();
      return;
    }
    await page.goto("/#/acquisition/scheduler/new");
    const start = page.getByRole("button", { name: "Start collecting" });
    await start.waitFor();
    const rows = page.locator(".form-grid > .field");
    assert.equal(await rows.count(), 8);
    const values = await page.evaluate(() => [...document.querySelectorAll(".form-grid > .field")].map((r) => r.querySelector("input:not([type=checkbox]),select,textarea")?.value ?? null));
    assert.deepEqual([values[4], values[5], values[6], values[7]], ["optical", "7", "20", "standard"]);
    await rows.nth(0).locator("input").fill("Harbour watch");
    await start.click();
    await toastSays(page, "Choose or draw an area.");
    assert.equal((await ok("GET", "collection_tasks?limit=10")).items.length, 0);
    await rows.nth(2).locator("input[role=combobox]").fill("Harbour");
    await page.getByRole("option", { name: "Harbour" }).click();
    await start.click();
    await toastSays(page, "Collection task started. The first round is sent within a minute.");
    await page.waitForFunction(() => location.hash === "#/acquisition/scheduler");
    const tasks = (await ok("GET", "collection_tasks?limit=10")).items;
    assert.equal(tasks.length, 1);

    const card = page.locator(".imagery-task", { hasText: "Harbour watch" });
    await card.waitFor();
    await card.locator(".badge", { hasText: "active" }).waitFor();
    await card.getByText("Colour pictures · every 7 days · up to 20% cloud").waitFor();
    const rounds = async () => Number(await card.locator(".imagery-fact", { hasText: "Rounds sent" }).locator("span").nth(1).innerText());
    const lastRound = async () => page.locator(".imagery-task", { hasText: "Harbour watch" }).locator(".imagery-fact", { hasText: "Last round" }).locator("span").nth(1).innerText();
    const AGE = /^(just now|\d+ (minute|hour|day|month|year)s? ago)$/;
    assert.ok([0, 1].includes(await rounds()));
    const last = await lastRound();
    assert.ok(last === "Not yet" || AGE.test(last), last);
    await card.getByRole("button", { name: "Pause" }).click();
    await toastSays(page, "Paused");
    await page.locator(".imagery-task", { hasText: "Harbour watch" }).locator(".imagery-fact", { hasText: "Next round" }).getByText("Paused").waitFor();
    await page.locator(".imagery-task").getByRole("button", { name: "Resume" }).click();
    await toastSays(page, "Resumed");
    const before = await rounds();
    await page.locator(".imagery-task").getByRole("button", { name: "Run a round now" }).click();
    await toastSays(page, "Round sent");
    await page.waitForFunction((n) => {
      const fact = [...document.querySelectorAll(".imagery-fact")].find((f) => f.textContent.startsWith("Rounds sent"));
      return fact && Number(fact.lastChild.textContent) === n + 1;
    }, before);
    // A round has gone out, so its age shows.
    assert.match(await lastRound(), AGE);
    for (const v of await axeViolations(page)) assert.fail(v);

    // The globe is built on first use; the flat map comes back at zoom 3 or more.
    await page.getByRole("button", { name: "3D globe" }).click();
    await page.locator(".imagery-globe canvas").waitFor();
    await page.getByRole("button", { name: "Flat map" }).click();
    await page.locator(".imagery-map:not(.imagery-globe) canvas").waitFor();
    const zoom = await page.evaluate(() => Number(/zoom ([\d.]+)/.exec(document.querySelector(".imagery-map:not(.imagery-globe) .qm-coords")?.textContent || "")?.[1] ?? NaN));
    assert.ok(!(zoom < 3), "zoom " + zoom);

    await page.locator(".imagery-task").getByRole("button", { name: "Delete" }).click();
    const ask = page.getByRole("dialog", { name: "Delete" });
    await ask.getByText('"Harbour watch"? The requests it already sent stay.').waitFor();
    await ask.getByRole("button", { name: "Delete" }).click();
    await toastSays(page, "Deleted");
    await page.getByText("No collection tasks yet").waitFor();
    assert.equal((await ok("GET", "collection_tasks?limit=10")).items.length, 0);
    await clean(page);
    await context.close();
  });

  it("sends a request from the tasking form and follows the chosen supplier's terms", async (t) => {
    if (await lacks(t, env, { resource: "taskings" })) return;
    if (await lacksAction(t, "taskings", "submit")) return;
    await api(env.server, env.admin, "POST", "commands/acquire.accept_eula", { provider: fx.terms, version: "2" });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquisition/tasking");
    const send = page.getByRole("button", { name: "Send request" });
    await send.waitFor();
    const rows = page.locator(".form-grid > .field");
    assert.equal(await rows.count(), 9);
    const values = await page.evaluate(() => [...document.querySelectorAll(".form-grid > .field")].map((r) => r.querySelector("input:not([type=checkbox]),select,textarea")?.value ?? null));
    assert.deepEqual([values[4], values[7], values[8]], ["optical", "standard", "20"]);
    await send.click();
    await toastSays(page, "Choose or draw an area.");
    await rows.nth(1).locator("input[role=combobox]").fill("Terms Co");
    await page.getByRole("option", { name: "Terms Co" }).click();
    await page.locator(".imagery-terms", { hasText: "Terms accepted by" }).waitFor();
    await rows.nth(1).locator("input[role=combobox]").fill("Demo imagery");
    await page.getByRole("option", { name: "Demo imagery" }).click();
    await rows.nth(2).locator("input[role=combobox]").fill("Harbour");
    await page.getByRole("option", { name: "Harbour" }).click();
    const before = (await ok("GET", "taskings?limit=100")).items.length;
    await send.click();
    await toastSays(page, "Request sent");
    await page.waitForFunction(() => location.hash === "#/acquisition?tab=tasking");
    assert.equal((await ok("GET", "taskings?limit=100")).items.length, before + 1);
    assert.equal(posts(page, /\/taskings\/[^/]+\/actions\/submit$/).length, 1);
    await clean(page);
    await context.close();
  });

  it("shows a reader the lists but nothing that buys, asks or changes", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.buy"], resource: ["orders", "collection_tasks"] })) return;
    await ok("POST", "roles", { name: "imagery-reader", perms: ["*:read"] });
    const email = "reader@example.com";
    const password = "a long reader password 42";
    await ok("POST", "users", { email, name: "Reader", password, roles: ["imagery-reader"] });
    const login = await api(env.server, null, "POST", "auth/login", { email, password });
    assert.equal(login.status, 200, JSON.stringify(login.data));
    await insertTask();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, login.data.token, "/acquisition");
    const labels = await page.$$eval(".sidebar .nav-section[data-section=imagery] .nav-link .nav-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels.filter((l) => ["Orders", "Buy imagery", "Scheduler"].includes(l)), ["Orders", "Scheduler"]);
    await page.getByRole("tab", { name: /^Orders/ }).waitFor();
    assert.equal(await page.getByText("Buy imagery").count(), 0);
    assert.equal(await page.getByText("Request new pictures").count(), 0);
    await page.goto("/#/acquisition/scheduler");
    await page.locator(".imagery-task").first().waitFor();
    for (const name of ["Pause", "Resume", "Run a round now", "Delete"]) assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
    await clean(page);
    await context.close();
  });

  it("shows text from data as text", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"], resource: "orders" })) return;
    await ok("POST", "imagery_providers", { name: EVIL, kind: "demo", eula_title: EVIL, eula_text: EVIL, eula_version: "1" });
    const search = await ok("POST", "commands/acquire.search", { aoi: fx.harbour, from: "2025-01-01T00:00:00Z", to: "2025-03-01T23:59:59Z", max_cloud: 30, product: "optical", limit: 100, provider: fx.demo });
    const order = await ok("POST", "orders", { name: EVIL, provider: fx.demo, aoi: fx.harbour, product: "optical", scenes: [search.scenes[0]] });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/acquisition");
    await page.locator(".table td", { hasText: EVIL }).first().waitFor();
    await page.goto("/#/acquisition/orders/" + order.id);
    await page.locator(".page-title", { hasText: EVIL }).waitFor();
    await ok("POST", "aois", { name: EVIL, geometry: HARBOUR });
    await ok("POST", "collection_tasks", { name: EVIL, aoi: fx.harbour, product: "optical", every_days: 3, max_cloud: 10 });
    await page.goto("/#/acquisition/buy");
    await page.getByLabel("Supplier").selectOption({ label: EVIL });
    await page.getByLabel("Saved area").selectOption({ label: EVIL });
    await page.getByLabel("From day").fill("2025-01-01");
    await page.getByLabel("To day").fill("2025-03-01");
    await page.getByRole("button", { name: "Search the archive" }).click();
    await page.locator(".imagery-scene input[type=checkbox]").first().check();
    await page.getByText("You can afford this order.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Place the order" }).click();
    const dialog = page.getByRole("dialog", { name: EVIL });
    await dialog.locator(".terms-text", { hasText: EVIL }).waitFor();
    assert.equal(await page.locator(".page img, .modal img").count(), 0);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.goto("/#/acquisition/scheduler");
    await page.locator(".imagery-task .card-title", { hasText: EVIL }).waitFor();
    assert.equal(await page.locator(".page img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });

  it("reads well to assistive tools in light, dark and Arabic, and the Tab key reaches every control", async (t) => {
    if (await lacks(t, env, { command: ["acquire.search", "acquire.options", "acquire.buy"], resource: ["orders", "collection_tasks"] })) return;
    const order = (await ok("GET", "orders?limit=1")).items[0];
    await ok("POST", "imagery_providers", { name: "Quiet Co", kind: "demo", eula_title: "House rules", eula_text: "Ask first.\nKeep copies inside.", eula_version: "1" });
    for (const [name, init] of [["light", () => localStorage.setItem("vuo.theme", "light")], ["dark", () => localStorage.setItem("vuo.theme", "dark")], ["ar", () => localStorage.setItem("vuo.lang", "ar")]]) {
      const { context, page } = await openPage(env.browser, env.server, { init });
      await withToken(page, env.admin, "/acquisition");
      await page.locator(".imagery-orders").waitFor();
      const found = [];
      for (const v of await axeViolations(page)) found.push("list: " + v);
      await page.goto("/#/acquisition/scheduler");
      await page.locator(".imagery-tasks").waitFor();
      for (const v of await axeViolations(page)) found.push("scheduler: " + v);
      if (order) {
        await page.goto("/#/acquisition/orders/" + order.id);
        await page.locator(".imagery-progress").waitFor();
        for (const v of await axeViolations(page)) found.push("order: " + v);
      }
      await page.goto("/#/acquisition/buy");
      await page.locator(".imagery-panel select").first().waitFor();
      await page.locator(".imagery-panel select").nth(1).selectOption({ label: "Harbour" });
      await page.locator(".imagery-days input").nth(0).fill("2025-01-01");
      await page.locator(".imagery-days input").nth(1).fill("2025-03-01");
      await page.locator(".imagery-go button").first().click();
      await page.locator(".imagery-scene input[type=checkbox]").first().check();
      await page.locator(".imagery-order-card .imagery-afford:not(:empty)").waitFor();
      await page.waitForFunction(() => !document.querySelector(".imagery-order-card button.btn-primary")?.disabled);
      for (const v of await axeViolations(page)) found.push("buy: " + v);
      assert.deepEqual(found, [], name);

      // The terms dialog, of a supplier whose terms nobody has accepted yet.
      await page.locator(".imagery-panel select").first().selectOption({ label: "Quiet Co" });
      await page.locator(".imagery-go button").first().click();
      await page.locator(".imagery-scene input[type=checkbox]").first().check();
      await page.waitForFunction(() => !document.querySelector(".imagery-order-card button.btn-primary")?.disabled);
      await page.locator(".imagery-order-card button.btn-primary").click();
      const dialog = page.getByRole("dialog", { name: "House rules" });
      await dialog.locator(".terms-text").waitFor();
      for (const v of await axeViolations(page)) found.push("terms: " + v);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(found, [], name);
      await page.locator(".imagery-panel select").first().selectOption({ label: "Demo imagery" });
      await page.locator(".imagery-go button").first().click();
      await page.locator(".imagery-scene input[type=checkbox]").first().check();
      await page.waitForFunction(() => !document.querySelector(".imagery-order-card button.btn-primary")?.disabled);

      if (name !== "ar") {
        // From the page's top, Tab alone reaches every control of the panel.
        const want = new Set(["Supplier", "Saved area", "Draw an area", "Rectangle", "Circle", "From day", "To day", "Select all", "Place the order"]);
        const boxes = await page.locator(".imagery-scene input[type=checkbox]").count();
        await page.locator(".page-title").click();
        const seen = new Set();
        let ticks = 0;
        for (let i = 0; i < 120 + boxes; i++) {
          await page.keyboard.press("Tab");
          const [label, kind] = await page.evaluate(() => {
            const el = document.activeElement;
            const byFor = el && el.id ? document.querySelector("label[for='" + el.id + "']") : null;
            return [(byFor?.textContent || el?.textContent || "").trim(), el?.type || ""];
          });
          if (kind === "checkbox") ticks += 1;
          seen.add(label);
        }
        for (const w of want) assert.ok([...seen].some((l) => l === w || l.startsWith(w)), w + " is reached");
        assert.ok(ticks >= boxes, "every scene box is reached");
      }
      await clean(page);
      await context.close();
    }
  });

});
