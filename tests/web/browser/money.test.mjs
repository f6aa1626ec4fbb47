// The credits and alerts pages against the real server with billing on.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, api, withToken, lacks } from "./kit.mjs";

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
    const made = await api(env.server, env.admin, "POST", "users", { email, name: "Mo Member", password, roles: ["viewer"] });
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
