// The credits and alerts pages against the real server with billing on.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { useServer, startServer, apiLogin, openPage, clean, api, withToken, lacks, hasCatalog } from "./kit.mjs";
import { PHRASES as AR } from "../../../web/js/core/i18n-ar-market.js";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// axe-core runs in the page through the debugging protocol, which the page's script policy does not govern.
async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.map((v) => v.id + " (" + v.impact + "): " + v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | "));
  });
}

const env = useServer({ env: { VUO_BILLING: "1" } });

const commandsSent = (page, name) => page.requests.filter((r) => r.url().endsWith("/api/v1/commands/" + name)).map((r) => r.postDataJSON());

describe("credits", () => {
  it("shows the figures, the day chart, the prices and a top-up request", async (t) => {
    if (await lacks(t, env, { command: ["credits.balance", "credits.usage"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/credits");
    await page.getByText("No use yet", { exact: true }).waitFor();
    await page.getByText("Credits are used when you load data, buy imagery, train models and more.", { exact: true }).waitFor();

    assert.equal((await api(env.server, env.admin, "POST", "commands/credits.grant", { units: 25, reason: "test" })).status, 200);
    assert.equal((await api(env.server, env.admin, "POST", "commands/credits.charge_external", { app: "bar", units: 2.5, reference: "r1" })).status, 200);
    await page.reload();
    const glance = page.locator(".glance");
    await glance.waitFor();
    const cell = (label) => glance.locator(".glance-cell", { has: page.getByText(label, { exact: true }) }).locator(".glance-value");
    for (const label of ["Balance", "Added (30 days)", "Given back (30 days)"]) await cell(label).waitFor();
    assert.equal(await cell("Used (30 days)").innerText(), "2.5");
    const chart = page.locator("figure.chart", { has: page.getByText("Credits used each day", { exact: true }) });
    await chart.waitFor();
    assert.equal(await chart.locator("rect, .bar").count() >= 1, true);
    await page.getByText("Prices are in credits.", { exact: true }).waitFor();
    const prices = page.locator("table", { has: page.locator("caption", { hasText: "What things cost" }) });
    const row = (name) => prices.locator("tr", { has: page.getByText(name, { exact: true }) });
    assert.deepEqual((await row("Order imagery").locator("td").allInnerTexts()).map((s) => s.trim()), ["Order imagery", "0.05 per km2", "5.00"]);
    assert.deepEqual((await row("Render a report").locator("td").allInnerTexts()).map((s) => s.trim()).slice(0, 2), ["Render a report", "0.50"]);

    await page.getByRole("button", { name: "Ask for more credits" }).click();
    const dlg = page.getByRole("dialog");
    await dlg.getByText("A system administrator reviews your request and adds the credits. Payment is handled outside the app.", { exact: true }).waitFor();
    assert.ok((await dlg.locator("option").allInnerTexts()).includes("Starter: 100 credits (AED 100)"));
    await dlg.locator("select").selectOption({ label: "Starter: 100 credits (AED 100)" });
    await dlg.locator("textarea").fill("for the survey");
    await dlg.getByRole("button", { name: "Send request" }).click();
    await page.getByText("Request sent.", { exact: true }).waitFor();
    const stored = (await api(env.server, env.admin, "GET", "credit_requests")).data.items;
    assert.equal(stored.length, 1);
    assert.equal(stored[0].note, "for the survey");
    assert.ok(stored[0].pack);
    const mine = page.locator("table", { has: page.locator("caption", { hasText: "My top-up requests" }) });
    await mine.locator("tbody tr").first().waitFor();
    const cells = (await mine.locator("tbody tr").first().locator("td").allInnerTexts()).map((s) => s.trim());
    assert.equal(cells[1], "100");
    assert.equal(cells[2], "pending");
    await page.getByRole("link", { name: "See every credit movement" }).click();
    await page.waitForFunction(() => location.hash === "#/credit_ledger");
    await clean(page);
    await context.close();
  });

  it("shows no prices and no error to a member who may not read them", async (t) => {
    if (await lacks(t, env, { command: "credits.balance", resource: "price_rules" })) return;
    const email = "member@example.com";
    const password = "a long enough password 1";
    const role = await api(env.server, env.admin, "POST", "roles", { name: "no-prices", perms: ["*:read", "!price_rules:*", "!users:*"] });
    assert.ok(role.status === 201 || role.status === 200, JSON.stringify(role.data));
    const made = await api(env.server, env.admin, "POST", "users", { email, name: "Mo Member", password, roles: ["no-prices"] });
    assert.ok(made.status === 201 || made.status === 200, JSON.stringify(made.data));
    const token = (await api(env.server, null, "POST", "auth/login", { email, password })).data.token;
    const canRead = (await api(env.server, token, "GET", "price_rules")).status === 200;
    if (canRead) return t.skip("a member reads prices on this server");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/credits");
    await page.getByText("No prices set", { exact: true }).waitFor();
    assert.equal(await page.locator(".error-panel").count(), 0);
    await clean(page);
    await context.close();
  });
});

describe("alerts", () => {
  it("lists rules and alerts, sends a test, and marks alerts seen and resolved", async (t) => {
    if (await lacks(t, env, { resource: ["alerts", "alert_configs"], command: ["notify.test", "notify.acknowledge_all"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/alerts");
    for (const text of ["No alerts", "When one of your rules fires, it shows up here.", "No rules yet",
      "Create a rule to be told when an event happens, for example when imagery arrives."]) await page.getByText(text, { exact: true }).waitFor();
    await page.getByRole("link", { name: "New rule" }).click();
    await page.waitForFunction(() => location.hash === "#/alert_configs/new");

    const rule = (await api(env.server, env.admin, "POST", "alert_configs", { name: "Job failures", event: "job.failed" })).data;
    await page.goto("/#/alerts");
    const rules = page.locator("table", { has: page.locator("caption", { hasText: "Alert rules" }) });
    const ruleRow = rules.locator("tbody tr").first();
    await ruleRow.waitFor();
    assert.equal(await ruleRow.getByRole("link", { name: "Job failures" }).getAttribute("href"), "#/alert_configs/" + rule.id);
    const cells = (await ruleRow.locator("td").allInnerTexts()).map((s) => s.trim());
    assert.deepEqual(cells.slice(1, 4), ["job.failed", "On", "Never"]);

    await ruleRow.getByRole("button", { name: "Send a test: Job failures" }).click();
    await page.getByText("Test alert sent.", { exact: true }).waitFor();
    assert.deepEqual(commandsSent(page, "notify.test"), [{ config: rule.id }]);
    const alerts = page.locator("table", { has: page.locator("caption", { hasText: /^Alerts$/ }) });
    const first = alerts.locator("tbody tr").first();
    await first.getByRole("button", { name: /^Seen it/ }).waitFor();
    await first.getByRole("button", { name: /^Resolve/ }).waitFor();
    await page.getByRole("button", { name: "Mark all as seen" }).waitFor();

    const actions = [];
    page.on("request", (r) => { const m = /\/api\/v1\/alerts\/[^/]+\/actions\/(\w+)$/.exec(r.url()); if (m) actions.push(m[1]); });
    await first.getByRole("button", { name: /^Seen it/ }).click();
    await page.waitForFunction(() => !document.querySelector("button[aria-label^='Seen it']"));
    await alerts.locator("tbody tr").first().getByRole("button", { name: /^Resolve/ }).click();
    await page.waitForFunction(() => !document.querySelector("button[aria-label^='Resolve']"));
    assert.deepEqual(actions, ["acknowledge", "resolve"]);

    // A second new alert brings back "Mark all as seen", which asks the server to acknowledge all.
    await api(env.server, env.admin, "POST", "commands/notify.test", { config: rule.id });
    await page.reload();
    await page.getByRole("button", { name: "Mark all as seen" }).click();
    await page.waitForFunction(() => ![...document.querySelectorAll("button")].some((b) => b.textContent === "Mark all as seen"));
    assert.equal(commandsSent(page, "notify.acknowledge_all").length, 1);
    await clean(page);
    await context.close();
  });
});

describe("the page group's entries", () => {
  it("lists the five pages in their sections and hides the generic lists", async (t) => {
    if (await lacks(t, env, { resource: ["listings", "spaces", "videos", "alerts"], command: ["marketplace.browse", "spaces.mine", "credits.balance"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const sectionOf = (route) => page.locator(`.sidebar .nav-link[data-route="${route}"]`).evaluate((a) => [a.textContent.trim(), a.closest(".nav-section")?.dataset.section]);
    assert.deepEqual(await sectionOf("/marketplace"), ["Marketplace", "models"]);
    assert.deepEqual(await sectionOf("/spaces"), ["Team spaces", "maps"]);
    assert.deepEqual(await sectionOf("/fmv"), ["Videos", "data"]);
    assert.deepEqual(await sectionOf("/credits"), ["Credits", "admin"]);
    assert.deepEqual(await sectionOf("/alerts"), ["Alerts", "activity"]);
    for (const route of ["/listings", "/subscription_requests", "/videos", "/video_annotations", "/credit_requests"]) {
      assert.equal(await page.locator(`.sidebar .nav-link[data-route="${route}"]`).count(), 0, route);
    }
    const js = await fetch(env.server.base + "/js/pages-work/fmv.js");
    assert.equal(js.status, 200);
    assert.equal(js.headers.get("content-type"), "text/javascript; charset=utf-8");
    await clean(page);
    await context.close();

    // A catalogue without videos registers no video pages.
    const bare = await openPage(env.browser, env.server);
    await bare.page.route("**/api/v1/meta", async (route) => {
      const r = await route.fetch();
      const meta = await r.json();
      meta.resources = meta.resources.filter((x) => x.name !== "videos");
      await route.fulfill({ response: r, json: meta });
    });
    await withToken(bare.page, env.admin, "/fmv");
    await bare.page.getByText("That page does not exist", { exact: true }).waitFor();
    assert.equal(await bare.page.locator('.sidebar .nav-link[data-route="/fmv"]').count(), 0);
    await bare.context.close();
  });

  it("has no Credits entry and free prices without billing", async (t) => {
    const server = await startServer();
    try {
      const token = await apiLogin(server);
      const { context, page } = await openPage(env.browser, server);
      await withToken(page, token, "/");
      await page.locator('.sidebar .nav-link[data-route="/alerts"]').waitFor();
      assert.equal(await page.locator('.sidebar .nav-link[data-route="/credits"]').count(), 0);
      if (await hasCatalog(server, token, { command: "marketplace.browse", resource: "listings" })) {
        const src = (await api(server, token, "POST", "sources", { name: "Priced" })).data;
        const l = (await api(server, token, "POST", "listings", { title: "Priced", asset_kind: "source", asset_id: src.id, price_credits: 5 })).data;
        assert.equal((await api(server, token, "POST", `listings/${l.id}/actions/publish`, {})).status, 200);
        await page.goto("/#/marketplace");
        const card = page.locator(".mk-grid .bcard", { hasText: "Priced" });
        await card.getByText("Free", { exact: true }).waitFor();
        assert.equal(await card.getByText("5.00 credits").count(), 0);
      }
      await clean(page);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  const PAGES = [["/marketplace", "Marketplace"], ["/spaces", "Team spaces"], ["/fmv", "Videos"], ["/credits", "Credits"], ["/alerts", "Alerts"]];
  for (const [name, init] of [["light", () => localStorage.setItem("vuo.theme", "light")], ["dark", () => localStorage.setItem("vuo.theme", "dark")]]) {
    it(`passes the WCAG 2.1 A and AA rules in ${name}`, async (t) => {
      if (await lacks(t, env, { command: ["marketplace.browse", "spaces.mine", "credits.balance"] })) return;
      const { context, page } = await openPage(env.browser, env.server, { init });
      await withToken(page, env.admin, "/");
      const found = [];
      for (const [route, title] of PAGES) {
        await page.goto("/#" + route);
        await page.getByRole("heading", { name: title, level: 1 }).waitFor();
        await page.waitForFunction(() => !document.querySelector(".work-loading, .skel-card"));
        for (const v of await axeViolations(page)) if (/\((serious|critical)\)/.test(v)) found.push(route + ": " + v);
      }
      assert.deepEqual(found, []);
      await clean(page);
      await context.close();
    });
  }

  it("reads right to left in Arabic, and Escape closes a dialog back onto its opener", async (t) => {
    if (await lacks(t, env, { command: ["marketplace.browse", "spaces.mine", "credits.balance"] })) return;
    const { context, page } = await openPage(env.browser, env.server, { init: () => localStorage.setItem("vuo.lang", "ar") });
    await withToken(page, env.admin, "/");
    for (const [route, title] of PAGES) {
      await page.goto("/#" + route);
      await page.getByRole("heading", { name: AR[title], level: 1 }).waitFor();
      assert.equal(await page.getAttribute("html", "dir"), "rtl");
    }
    await page.goto("/#/spaces");
    const opener = page.locator(".page-header").getByRole("button", { name: AR["New space"] });
    await opener.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("[role=dialog]"));
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), AR["New space"]);
    await clean(page);
    await context.close();
  });
});
