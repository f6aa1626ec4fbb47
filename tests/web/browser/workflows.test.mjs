// The workflow builder against the real server: steps checked while typing, renames and deletes over the
// order, conditions, inputs and triggers, saving, Run now with its runs followed without a reload, a viewer,
// and the builder's accessibility in light and dark.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { useServer, openPage, clean, api, apiLogin, withToken, lacks } from "./kit.mjs";

const env = useServer();
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SHOTS = join(tmpdir(), "vuo-workflow-shots");
const FLOWS = { resource: ["workflows", "workflow_runs"], command: ["workflows.validate", "workflows.catalog"] };
const XSS = '<img src=x onerror="window.__x=1">';

async function ok(method, path, body, token = env.admin) {
  const r = await api(env.server, token, method, path, body);
  assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + JSON.stringify(r.data));
  return r.data;
}

const sent = (page, method, tail) => page.requests.filter((r) => r.method() === method && new URL(r.url()).pathname.endsWith(tail));
const body = (r) => JSON.parse(r.postData() || "{}");
const toast = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor();
const about = (page) => page.locator(".card", { hasText: "About it" });
const card = (page, n) => page.locator(".wf-step").nth(n);
const open = async (page, n) => {
  const head = card(page, n).locator(".fold-toggle");
  if ((await head.getAttribute("aria-expanded")) !== "true") await head.click();
  return card(page, n);
};
const distance = (id, extra = {}) => ({ id, run: "command", name: "geo.distance", args: { from: [0, 0], to: [1, 0] }, ...extra });

async function builder(page, id) {
  await withToken(page, env.admin, id ? "/workflows/" + id : "/workflows/new");
  await page.getByRole("combobox", { name: "When it starts" }).waitFor();
}

describe("workflow builder", () => {
  it("adds steps from the catalogue and checks them a moment after the last change", async (t) => {
    if (await lacks(t, env, FLOWS)) return;
    const { context, page } = await openPage(env.browser, env.server);
    await builder(page);
    await about(page).getByLabel("Name").fill("x");
    await page.getByText("Add at least one step.").waitFor();
    await page.getByRole("combobox", { name: "Add a step" }).selectOption("command");
    await card(page, 0).getByText("1. step · Command: not chosen").waitFor();
    await page.locator(".wf-check.work-bad", { hasText: "there is no such command" }).waitFor();
    const one = await open(page, 0);
    page.requests.length = 0;
    await one.getByLabel("Command").selectOption("geo.buffer");
    assert.equal(await one.getByLabel("Command").locator("option:checked").textContent(), "Circle around points (geo.buffer)");
    assert.deepEqual(JSON.parse(await one.getByLabel("Arguments").inputValue()), { geometry: {}, radius_km: 0 });
    await one.getByText("Takes: geometry*, radius_km*, segments (* is required)").waitFor();
    await page.waitForTimeout(400);
    assert.equal(sent(page, "POST", "/commands/workflows.validate").length, 0);
    await page.waitForTimeout(600);
    const checks = sent(page, "POST", "/commands/workflows.validate");
    assert.equal(checks.length, 1);
    assert.deepEqual(Object.keys(body(checks[0])).sort(), ["inputs", "steps", "trigger"]);

    // A newer check wins over an older answer that arrives late.
    let first = true;
    await page.route("**/commands/workflows.validate", async (route) => {
      if (first) {
        first = false;
        await new Promise((r) => setTimeout(r, 1500));
      }
      await route.continue();
    });
    await one.getByLabel("Arguments").fill(JSON.stringify({ geometry: { type: "Point", coordinates: [0, 0] }, radius_km: 1 }));
    await page.waitForTimeout(700);
    await page.getByRole("combobox", { name: "Add a step" }).selectOption("command");
    const two = await open(page, 1);
    await two.getByLabel("Command").selectOption("geo.distance");
    await two.getByLabel("Arguments").fill(JSON.stringify({ from: [0, 0], to: [1, 0] }));
    await page.getByText("Looks good. Steps run in this order: step, then step_2.").waitFor();
    await page.waitForTimeout(1500);
    assert.equal(await page.locator(".wf-check").textContent(), "Looks good. Steps run in this order: step, then step_2.");
    await page.unroute("**/commands/workflows.validate");

    await two.getByLabel("Arguments").fill('{"from": [0,');
    await two.getByText("This is not valid JSON yet. The last good version is kept.").waitFor();
    await clean(page);
    await context.close();
  });

  it("renames and deletes a step over the others' order, and keeps conditions and failures", async (t) => {
    if (await lacks(t, env, FLOWS)) return;
    const wf = await ok("POST", "workflows", { name: "Chain", steps: [distance("a", { after: [] }), distance("b", { after: ["a"] }), distance("c", { after: ["a", "b"] }), { id: "who", run: "command", name: "auth.whoami", args: {} }] });
    const { context, page } = await openPage(env.browser, env.server);
    await builder(page, wf.id);
    const a = await open(page, 0);
    await a.getByLabel("Step name (no spaces)").fill("first one");
    assert.equal(await a.getByLabel("Step name (no spaces)").inputValue(), "first_one");
    const c = await open(page, 2);
    await c.getByText("Only run this step when a condition is true").click();
    await c.getByLabel("Path").fill("steps.b.result.km");
    await c.getByRole("combobox", { name: "Comparison" }).selectOption("gt");
    await c.getByRole("textbox", { name: "Value" }).fill("1000");
    await c.locator(".fold-toggle", { hasText: " · only when steps.b.result.km is above 1000" }).waitFor();
    await c.getByLabel("If this step fails").selectOption("continue");
    const b = await open(page, 1);
    await b.getByLabel("If this step fails").selectOption("continue");
    await b.getByLabel("If this step fails").selectOption("stop");
    const who = await open(page, 3);
    assert.equal(await who.getByLabel("Command").inputValue(), "auth.whoami");
    page.requests.length = 0;
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Saved.");
    let steps = body(sent(page, "PATCH", "/workflows/" + wf.id)[0]).steps;
    assert.deepEqual(steps.map((s) => [s.id, s.after]), [["first_one", []], ["b", ["first_one"]], ["c", ["first_one", "b"]], ["who", undefined]]);
    assert.deepEqual(steps[2].when, { path: "steps.b.result.km", op: "gt", value: 1000 });
    assert.equal(steps[2].on_error, "continue");
    assert.equal("on_error" in steps[1], false);
    assert.equal(steps[3].name, "auth.whoami");

    await card(page, 0).getByRole("button", { name: "Delete this step" }).click();
    await page.getByRole("dialog", { name: "Delete this step?" }).getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".wf-step").length === 3);
    page.requests.length = 0;
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Saved.");
    steps = body(sent(page, "PATCH", "/workflows/" + wf.id)[0]).steps;
    assert.deepEqual(steps.map((s) => [s.id, s.after]), [["b", []], ["c", ["b"]], ["who", undefined]]);
    await clean(page);
    await context.close();
  });

  it("keeps an input's text default, stores triggers and saves a new workflow in place", async (t) => {
    if (await lacks(t, env, FLOWS)) return;
    const { context, page } = await openPage(env.browser, env.server);
    await builder(page);
    await page.getByText("No inputs. It runs the same way every time.").waitFor();
    await page.getByRole("button", { name: "Add an input" }).click();
    await page.locator(".wf-input-row").getByLabel("Name").fill("zip");
    await page.locator(".wf-input-row").getByLabel("Default").fill("12345");
    await page.getByRole("combobox", { name: "Add a step" }).selectOption("command");
    const step = await open(page, 0);
    await step.getByLabel("Command").selectOption("geo.distance");
    await step.getByLabel("Arguments").fill(JSON.stringify({ from: [0, 0], to: [1, 0] }));

    await page.getByRole("combobox", { name: "When it starts" }).selectOption("schedule");
    assert.equal(await page.getByLabel("Run every (minutes)").inputValue(), "60");
    await page.getByRole("combobox", { name: "When it starts" }).selectOption("event");
    await page.getByLabel("Event name").fill("acquisition.delivered");
    const conditions = page.getByLabel("Conditions (optional)");
    await conditions.fill('[{"path":"data.level","op":"eq","value":"error"}]');
    await conditions.fill('[{"path":');

    const before = page.url();
    const history = await page.evaluate(() => history.length);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Give the workflow a name first.");
    assert.equal(sent(page, "POST", "/api/v1/workflows").length, 0);
    await about(page).getByLabel("Name").fill("  Harbour check ");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Saved.");
    await page.waitForFunction(() => /^#\/workflows\/[0-9a-f-]{36}$/.test(location.hash));
    assert.notEqual(page.url(), before);
    assert.equal(await page.evaluate(() => history.length), history);
    const saved = body(sent(page, "POST", "/api/v1/workflows")[0]);
    assert.deepEqual(Object.keys(saved).sort(), ["description", "enabled", "inputs", "name", "steps", "tags", "trigger"]);
    assert.equal(saved.name, "Harbour check");
    assert.deepEqual(saved.inputs, [{ name: "zip", kind: "text", default: "12345" }]);
    assert.deepEqual(saved.trigger, { kind: "event", event: "acquisition.delivered", conditions: [{ path: "data.level", op: "eq", value: "error" }] });

    // The saved page: an empty conditions text removes them; a schedule keeps 60 until a number is typed.
    await page.getByLabel("Conditions (optional)").fill("");
    await page.getByRole("combobox", { name: "When it starts" }).selectOption("schedule");
    page.requests.length = 0;
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast(page, "Saved.");
    const patch = page.requests.find((r) => r.method() === "PATCH" && new URL(r.url()).pathname.startsWith("/api/v1/workflows/"));
    assert.deepEqual(body(patch).trigger, { kind: "schedule", every_minutes: 60 });
    await clean(page);
    await context.close();
  });

  it("shows a run whose job ended between the page's read of the runs and its read of the job", async (t) => {
    if (await lacks(t, env, { ...FLOWS, resource: [...FLOWS.resource, "jobs"] })) return;
    const wf = await ok("POST", "workflows", { name: "Quick", steps: [{ id: "d", run: "command", name: "geo.distance", args: { from: [0, 0], to: [1, 0] } }] });
    const { context, page } = await openPage(env.browser, env.server);
    await builder(page, wf.id);
    await page.getByText("It has not run yet").waitFor();
    // The first read of the runs after the start answers as it would have a moment before the run was written,
    // and only once the job has ended.
    let held = false;
    await page.route("**/api/v1/workflow_runs?*", async (route) => {
      if (held || !sent(page, "POST", "/actions/run").length) return route.continue();
      held = true;
      const answer = await route.fetch();
      const stale = await answer.json();
      stale.items = [];
      stale.total = 0;
      const job = (await (await sent(page, "POST", "/actions/run")[0].response()).json())?.id;
      for (let i = 0; i < 100 && job; i++) {
        const j = await api(env.server, env.admin, "GET", "jobs/" + job);
        if (!["queued", "running"].includes(j.data?.status)) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      await route.fulfill({ response: answer, json: stale });
    });
    page.requests.length = 0;
    await page.getByRole("button", { name: "Run now" }).click();
    await toast(page, "Started. Follow it under Recent runs.");
    await page.locator(".wf-run").first().locator(".badge", { hasText: "succeeded" }).first().waitFor({ timeout: 20000 });
    assert.ok(held);
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await clean(page);
    await context.close();
  });

  it("runs by hand and follows the run without a reload", async (t) => {
    if (await lacks(t, env, { ...FLOWS, resource: [...FLOWS.resource, "jobs"] })) return;
    const wf = await ok("POST", "workflows", { name: "Measured", steps: [{ id: "d", run: "command", name: "geo.distance", args: { from: [0, 0], to: "{{inputs.to}}" } }], inputs: [{ name: "to", kind: "json" }] });
    const { context, page } = await openPage(env.browser, env.server);
    await builder(page, wf.id);
    await page.locator(".page-header").getByText("On", { exact: true }).waitFor();
    await page.locator(".page-header").getByText("Never run").waitFor();
    await page.getByText("It has not run yet").waitFor();
    await page.getByRole("button", { name: "Run now" }).click();
    const dlg = page.getByRole("dialog", { name: "Values for this run" });
    await dlg.getByLabel("to").fill("[1,0]");
    page.requests.length = 0;
    await dlg.getByRole("button", { name: "Run now" }).click();
    await toast(page, "Started. Follow it under Recent runs.");
    assert.deepEqual(body(sent(page, "POST", "/actions/run")[0]), { inputs: { to: [1, 0] } });
    const run = page.locator(".wf-run").first();
    await run.locator(".badge", { hasText: "succeeded" }).first().waitFor({ timeout: 20000 }).catch(async (e) => { throw new Error(e.message + await page.locator(".wf-builder").innerText()); });
    await run.getByText("manual").waitFor();
    await run.locator(".wf-run-steps").getByText("d", { exact: true }).waitFor();
    const result = run.locator("details");
    assert.equal(await result.evaluate((d) => d.open), false);
    await result.locator("summary").click();
    await result.locator("pre").getByText("km").waitFor();

    page.requests.length = 0;
    await page.getByRole("button", { name: "Turn off" }).click();
    await page.locator(".page-header").getByText("Off", { exact: true }).waitFor();
    assert.equal(sent(page, "POST", "/actions/disable").length, 1);
    await clean(page);
    await context.close();
  });

  it("gives a viewer a read-only builder and shows step ids as text", async (t) => {
    if (await lacks(t, env, { ...FLOWS, resource: [...FLOWS.resource, "roles"] })) return;
    const wf = await ok("POST", "workflows", { name: XSS, steps: [distance("s")] });
    await ok("POST", "roles", { name: "flow reader", perms: ["*:read"] });
    await ok("POST", "users", { email: "flow.reader@example.com", name: "Flow reader", roles: ["flow reader"], password: "a long enough password" });
    const token = await apiLogin(env.server, "flow.reader@example.com", "a long enough password");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/workflows/" + wf.id);
    await page.getByRole("heading", { name: XSS }).waitFor();
    for (const name of ["Run now", "Save", "Turn off"]) assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
    assert.equal(await page.getByRole("combobox", { name: "Add a step" }).count(), 0);
    await clean(page);
    await context.close();

    // A step id typed with markup stays text on the card.
    const admin = await openPage(env.browser, env.server);
    await builder(admin.page);
    await admin.page.getByRole("combobox", { name: "Add a step" }).selectOption("command");
    const step = await open(admin.page, 0);
    await step.getByLabel("Step name (no spaces)").fill(XSS);
    await step.locator(".fold-toggle", { hasText: "1. _img_src_x_onerror__window___x_1__" }).waitFor();
    assert.equal(await admin.page.locator(".page img").count(), 0);
    assert.equal(await admin.page.evaluate(() => window.__x), undefined);
    await clean(admin.page);
    await admin.context.close();
  });

  it("passes axe with two steps in light and dark and reaches the step controls by keyboard", async (t) => {
    if (await lacks(t, env, FLOWS)) return;
    mkdirSync(SHOTS, { recursive: true });
    const wf = await ok("POST", "workflows", { name: "Two steps", steps: [distance("one"), distance("two")] });
    const found = [];
    for (const theme of ["light", "dark"]) {
      const { context, page } = await openPage(env.browser, env.server, { init: `try { localStorage.setItem("vuo.theme", "${theme}"); } catch {}` });
      await builder(page, wf.id);
      await open(page, 1);
      for (const v of await axeRun(page)) found.push(theme + ": " + v);
      await page.screenshot({ path: join(SHOTS, theme + "-builder.png"), fullPage: true });
      await clean(page);
      await context.close();
    }
    assert.deepEqual(found, []);

    const { context, page } = await openPage(env.browser, env.server);
    await builder(page, wf.id);
    await card(page, 0).locator(".fold-toggle").focus();
    const order = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.textContent));
    }
    assert.deepEqual(order, ["Move this step down", "Delete this step", "2. two · Command: geo.distance"]);
    await card(page, 0).locator(".fold-toggle").focus();
    await page.keyboard.press("Enter");
    await card(page, 0).getByLabel("Step name (no spaces)").waitFor();
    await page.keyboard.press("Space");
    assert.equal(await card(page, 0).locator(".fold-toggle").getAttribute("aria-expanded"), "false");
    await context.close();

    const ar = await openPage(env.browser, env.server, { init: `try { localStorage.setItem("vuo.lang", "ar"); } catch {}` });
    await withToken(ar.page, env.admin, "/workflows/" + wf.id);
    await ar.page.locator(".wf-step").first().waitFor();
    await ar.page.waitForTimeout(300);
    assert.equal(await ar.page.evaluate(() => document.documentElement.dir), "rtl");
    for (const english of ["Steps", "Recent runs", "About it", "Add a step"]) assert.equal(await ar.page.getByText(english, { exact: true }).count(), 0, english);
    await ar.page.screenshot({ path: join(SHOTS, "arabic-builder.png"), fullPage: true });
    await clean(ar.page);
    await ar.context.close();
  });
});

async function axeRun(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | "));
  });
}
