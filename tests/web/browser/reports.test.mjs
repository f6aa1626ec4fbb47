// The report pages against the real server: the lists, templates, a new report, the editor with its blocks,
// queries and preview, publishing and the public link, the shared page, import, the map, a viewer, and the
// page's accessibility in light, dark and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdirSync, readFileSync as read } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { useServer, openPage, clean, api, apiLogin, withToken, lacks } from "./kit.mjs";

const env = useServer();
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SHOTS = join(tmpdir(), "vuo-report-shots");
const XSS = '<img src=x onerror="window.__x=1">';
const REPORTS = { resource: ["reports", "report_templates", "report_pages"], command: ["reports.from_template"] };

async function ok(method, path, body, token = env.admin) {
  const r = await api(env.server, token, method, path, body);
  assert.ok(r.status >= 200 && r.status < 300, method + " " + path + ": " + JSON.stringify(r.data));
  return r.data;
}

const templates = async () => (await ok("GET", "report_templates?sort=name&limit=100")).items;
const templateId = async (name) => (await templates()).find((t) => t.name === name).id;

async function newReport(title, template = "Blank report", variables = {}) {
  const a = await ok("POST", "commands/reports.from_template", { template: await templateId(template), title, variables });
  return a.id || a.report.id;
}

let harbour = null;
async function harbourPoints() {
  if (harbour) return harbour;
  harbour = (await ok("POST", "sources", { name: "Harbour points", kind: "vector" })).id;
  const features = Array.from({ length: 10 }, (_, i) => ({ type: "Feature", properties: { name: "P" + i, depth: i }, geometry: { type: "Point", coordinates: [10 + i * 0.01, 50] } }));
  await ok("POST", "commands/sources.add_features", { source: harbour, features: { type: "FeatureCollection", features } });
  return harbour;
}

const sent = (page, method, tail) => page.requests.filter((r) => r.method() === method && new URL(r.url()).pathname.endsWith(tail));
const body = (r) => JSON.parse(r.postData() || "{}");
const toast = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor();

async function editor(page, id) {
  await withToken(page, env.admin, "/reports/" + id);
  await page.locator(".rep-preview-frame").waitFor();
}

async function axe(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | "));
  });
}

describe("report pages", () => {
  it("registers the group's routes, hides the generic lists and survives a broken part", async (t) => {
    if (await lacks(t, env, REPORTS)) return;
    const css = await fetch(env.server.base + "/js/pages-work/work.css");
    assert.equal(css.status, 200);
    assert.match(css.headers.get("content-type"), /^text\/css/);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const section = page.locator(".sidebar .nav-section", { hasText: "Maps and sharing" });
    await section.locator('a[href="#/reports"]', { hasText: "Reports" }).waitFor({ state: "attached" });
    for (const route of ["/report_templates", "/report_pages", "/workflow_runs"]) assert.equal(await page.locator(`.sidebar a[href="#${route}"]`).count(), 0, route);
    await clean(page);
    await context.close();

    // The catalogue without reports: the routes are not registered.
    const two = await openPage(env.browser, env.server);
    await two.page.route("**/api/v1/meta", async (route) => {
      const real = await route.fetch();
      const meta = await real.json();
      meta.resources = meta.resources.filter((r) => r.name !== "reports");
      await route.fulfill({ response: real, json: meta });
    });
    await withToken(two.page, env.admin, "/reports");
    await two.page.getByText("That page does not exist").waitFor();
    await two.context.close();

    const warned = [];
    const three = await openPage(env.browser, env.server, { init: () => { window.__vuoBreakPart = "reports"; } });
    three.page.on("console", (m) => { if (m.type() === "warning") warned.push(m.text()); });
    await withToken(three.page, env.admin, "/workflows/new");
    await three.page.getByRole("heading", { name: "New workflow" }).waitFor();
    assert.ok(warned.some((w) => w.startsWith("A page group part failed to register:")), warned.join("\n"));
    await three.context.close();
  });

  it("lists reports and templates, filters by status and searches after a pause", async (t) => {
    if (await lacks(t, env, REPORTS)) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/reports");
    for (const text of ["No reports yet", "Start from a template to make your first report."]) await page.getByText(text).waitFor();
    await page.getByRole("link", { name: "Choose a template" }).waitFor();
    for (const name of ["My reports", "Templates", "Import", "On a map"]) await page.locator(".work-subnav").getByRole("link", { name }).waitFor();

    await page.goto("/#/reports/templates");
    const cards = page.locator(".work-tcard");
    await cards.nth(1).waitFor();
    const blank = cards.filter({ hasText: "Blank report" });
    for (const text of ["Built in", "General", "A heading and some text to start from.", "2 blocks · A4 portrait"]) await blank.getByText(text).waitFor();
    await blank.getByRole("button", { name: "Use this template" }).waitFor();
    await cards.filter({ hasText: "Site summary" }).getByText("Sites", { exact: true }).waitFor();

    const ids = [];
    for (const title of ["Harbour north", "Harbour south", "Inland"]) ids.push(await newReport(title));
    await ok("POST", `reports/${ids[0]}/actions/publish`);
    await page.goto("/#/reports");
    await page.locator("tbody tr").nth(2).waitFor();
    page.requests.length = 0;
    await page.getByRole("combobox", { name: "Status" }).selectOption("published");
    await page.locator("tbody tr").first().getByText("Harbour north").waitFor();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 1);
    const lists = page.requests.filter((r) => new URL(r.url()).pathname === "/api/v1/reports");
    const q = new URL(lists.at(-1).url()).searchParams;
    assert.deepEqual([q.get("status"), q.get("sort"), q.get("limit")], ["published", "-updated_at", "100"]);
    await page.getByRole("combobox", { name: "Status" }).selectOption("");
    await page.locator("tbody tr").nth(2).waitFor();
    page.requests.length = 0;
    await page.getByRole("searchbox", { name: "Search reports" }).pressSequentially("harb", { delay: 40 });
    await page.waitForTimeout(700);
    const searched = page.requests.filter((r) => new URL(r.url()).pathname === "/api/v1/reports");
    assert.deepEqual(searched.map((r) => new URL(r.url()).searchParams.get("q")), ["harb"]);
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 2);
    await page.locator("tbody tr", { hasText: "Harbour south" }).click();
    await page.waitForFunction((id) => location.hash === "#/reports/" + id, ids[1]);
    await clean(page);
    await context.close();
  });

  it("starts a report from a template with its variables", async (t) => {
    if (await lacks(t, env, { ...REPORTS, resource: [...REPORTS.resource, "sources"] })) return;
    const source = await harbourPoints();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/reports/templates");
    await page.locator(".work-tcard", { hasText: "Site summary" }).getByRole("button", { name: "Use this template" }).click();
    const dlg = page.getByRole("dialog");
    assert.equal(await dlg.getByLabel("Title").inputValue(), "Site summary");
    assert.equal(await dlg.getByLabel("Site name").inputValue(), "My site");
    await dlg.getByLabel("Data source").locator("option", { hasText: "Harbour points" }).waitFor({ state: "attached" });
    await dlg.getByLabel("Title").fill("");
    page.requests.length = 0;
    await dlg.getByRole("button", { name: "Create report" }).click();
    await dlg.getByText("Give the report a title.").waitFor();
    assert.equal(sent(page, "POST", "/reports.from_template").length, 0);
    await dlg.getByLabel("Title").fill("North");
    await dlg.getByLabel("Data source").selectOption(source);
    await dlg.getByRole("button", { name: "Create report" }).click();
    await page.waitForFunction(() => /^#\/reports\/[0-9a-f-]{36}$/.test(location.hash));
    const [call] = sent(page, "POST", "/reports.from_template");
    assert.deepEqual(body(call), { template: await templateId("Site summary"), title: "North", variables: { site: "My site", source } });
    await page.getByRole("heading", { name: "North" }).waitFor();

    await page.goto("/#/reports/new");
    const blank = page.getByRole("dialog", { name: /Blank report/ });
    assert.equal(await blank.locator("input").first().inputValue(), "Blank report");
    assert.equal(await blank.getByLabel("Title", { exact: true }).inputValue(), "Untitled report");
    await page.keyboard.press("Escape");
    await page.getByText("Choose a template").waitFor();
    await page.getByRole("link", { name: "See templates" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("edits a page of blocks, saves it and guards unsaved changes", async (t) => {
    if (await lacks(t, env, REPORTS)) return;
    const id = await newReport("Blank one");
    const { context, page } = await openPage(env.browser, env.server);
    await editor(page, id);
    await page.locator(".rep-page-btn", { hasText: "1. Untitled" }).waitFor();
    await page.locator(".page-header").getByText("Draft").waitFor();
    await page.locator(".page-header").getByText("1 page").waitFor();
    const cards = page.locator(".rep-main .fold");
    await cards.filter({ hasText: "Heading" }).getByText("{{title}}").waitFor();
    await cards.filter({ hasText: "Text" }).getByText("Start writing here.").waitFor();
    await page.getByRole("combobox", { name: "Add a block" }).selectOption("heading");
    await cards.nth(2).getByText("New heading").waitFor();
    await page.getByText("The preview shows the last saved version. Save the page to update it.").waitFor();

    // Leaving through the sidebar asks first.
    const asked = [];
    page.once("dialog", (d) => { asked.push(d.message()); d.dismiss(); });
    await page.locator(".sidebar").getByRole("link", { name: "Reports" }).click();
    await page.waitForTimeout(200);
    assert.deepEqual(asked, ["You have unsaved changes. Leave this page without saving?"]);
    assert.match(page.url(), new RegExp(id));

    page.requests.length = 0;
    await page.getByRole("button", { name: "Save page" }).click();
    await toast(page, "Page saved.");
    const patches = sent(page, "PATCH", "/report_pages/" + (await ok("GET", "report_pages?report=" + id)).items[0].id);
    assert.equal(patches.length, 1);
    const saved = body(patches[0]);
    assert.ok("title" in saved);
    assert.deepEqual(saved.blocks.at(-1), { type: "heading", text: "New heading", level: 2 });
    await page.waitForFunction(() => document.querySelector(".rep-note").hidden);
    await page.waitForFunction(() => document.querySelector(".rep-preview-frame"));
    assert.equal(sent(page, "POST", "/actions/render").length, 1);

    // A second page, then coming back with changes asks to leave.
    await page.getByRole("button", { name: "Add a page" }).click();
    await page.locator(".rep-page-btn", { hasText: "2. Page 2" }).waitFor();
    const created = sent(page, "POST", "/api/v1/report_pages");
    assert.deepEqual(body(created[0]), { report: id, title: "Page 2", blocks: [] });
    await page.getByText("This page is empty.", { exact: false }).waitFor();
    await page.getByRole("combobox", { name: "Add a block" }).selectOption("text");
    await page.locator(".rep-page-btn", { hasText: "1. Untitled" }).click();
    const leave = page.getByRole("dialog", { name: "Leave this page?" });
    await leave.getByText("You have changes that are not saved.").waitFor();
    await leave.getByRole("button", { name: "Leave without saving" }).click();
    await cards.nth(2).getByText("New heading").waitFor();

    // A map with nothing to show is refused by the server, and the page stays changed.
    await page.getByRole("combobox", { name: "Add a block" }).selectOption("map");
    await page.getByRole("button", { name: "Save page" }).click();
    await toast(page, "Block 4 (map): it needs a source, an area or a box to show.");
    assert.equal(await page.locator(".rep-note").isVisible(), true);

    // Deleting a page asks first.
    await page.locator(".rep-page-btn", { hasText: "2. Page 2" }).click();
    await page.getByRole("dialog", { name: "Leave this page?" }).getByRole("button", { name: "Leave without saving" }).click();
    await page.getByRole("button", { name: "Delete this page" }).click();
    const del = page.getByRole("dialog", { name: "Delete this page?" });
    await del.getByText("Its blocks are lost.").waitFor();
    await del.getByRole("button", { name: "Delete page" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".rep-page-btn").length === 1);
    await clean(page);
    await context.close();
  });

  it("takes a table from a query, keeps the last good arguments and previews only in a closed frame", async (t) => {
    if (await lacks(t, env, { ...REPORTS, resource: [...REPORTS.resource, "sources"], command: [...REPORTS.command, "sources.stats"] })) return;
    const source = await harbourPoints();
    const id = await newReport("Queried");
    const pageId = (await ok("GET", "report_pages?report=" + id)).items[0].id;
    await ok("PATCH", "report_pages/" + pageId, { blocks: [{ type: "heading", text: "Harbour facts" }, { type: "text", markdown: "<script>window.__x=1</script>" }] });
    const { context, page } = await openPage(env.browser, env.server);
    await editor(page, id);
    const frame = page.locator(".rep-preview-frame");
    assert.equal(await frame.getAttribute("sandbox"), "");
    assert.match(await frame.evaluate((f) => f.srcdoc), /^<!DOCTYPE html>/i);
    const inside = page.frameLocator(".rep-preview-frame");
    await inside.getByText("Harbour facts").waitFor();
    await inside.getByText("<script>window.__x=1</script>").waitFor();
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.frames()[1].evaluate(() => window.__x).catch(() => undefined), undefined);

    await page.getByRole("combobox", { name: "Add a block" }).selectOption("table");
    const card = page.locator(".rep-main .fold").nth(2);
    await card.locator(".fold-toggle").click();
    await card.getByLabel("Data").selectOption("query");
    const commands = await card.getByLabel("Command").locator("option").allTextContents();
    const meta = (await ok("GET", "meta")).commands;
    for (const name of commands.slice(1)) {
      const c = meta.find((x) => x.name === name);
      assert.ok(c && c.permission.endsWith(":read") && !name.startsWith("auth."), name);
    }
    assert.ok(commands.includes("sources.stats"));
    await card.getByText("It runs with your own rights each time the report is made.").waitFor();
    await card.getByLabel("Command").selectOption("sources.stats");
    const args = card.getByLabel("Arguments");
    await args.fill('{"source":');
    await card.getByText("This is not valid JSON yet.").waitFor();
    await args.fill(JSON.stringify({ source }));
    await card.getByLabel("Where the list is").fill("properties");
    await card.getByLabel("Columns to show").fill("name, type");
    page.requests.length = 0;
    await page.getByRole("button", { name: "Save page" }).click();
    await toast(page, "Page saved.");
    const block = body(sent(page, "PATCH", "/report_pages/" + pageId)[0]).blocks[2];
    assert.deepEqual(block.query, { command: "sources.stats", args: { source }, rows_path: "properties", fields: ["name", "type"] });
    assert.equal("rows" in block, false);
    await inside.getByText("depth").first().waitFor();

    await card.getByLabel("Data").selectOption("typed");
    assert.equal(await card.getByLabel("Rows").inputValue(), " | ");

    // A chart's series waits for numbers that parse, and the last one cannot be removed.
    await page.getByRole("combobox", { name: "Add a block" }).selectOption("chart");
    const chart = page.locator(".rep-main .fold").nth(3);
    await chart.locator(".fold-toggle").click();
    assert.equal(await chart.getByRole("button", { name: "Remove this series" }).count(), 0);
    const numbers = chart.getByLabel("Numbers");
    await numbers.fill("1, x");
    await page.getByRole("button", { name: "Save page" }).click();
    await toast(page, "Page saved.");
    assert.deepEqual(body(sent(page, "PATCH", "/report_pages/" + pageId).at(-1)).blocks[3].series[0].values, [1, 2]);
    await numbers.fill("1, 5");
    await page.getByRole("button", { name: "Save page" }).click();
    await page.waitForFunction(() => document.querySelector(".rep-note").hidden);
    assert.deepEqual(body(sent(page, "PATCH", "/report_pages/" + pageId).at(-1)).blocks[3].series[0].values, [1, 5]);

    // The preview says it is being made, and shows a failure's message.
    await page.route("**/actions/render", async (route) => { await new Promise((r) => setTimeout(r, 400)); await route.continue(); });
    const held = page.waitForResponse("**/actions/render");
    await page.getByRole("button", { name: "Refresh the preview" }).click();
    await page.getByText("Making the preview...").waitFor();
    // Taken away only once the held request went on: unrouting while it sleeps lets it be handled twice.
    await held;
    await page.unroute("**/actions/render");
    await ok("DELETE", "reports/" + id);
    await page.getByRole("button", { name: "Refresh the preview" }).click();
    await page.locator(".rep-preview .error-panel").waitFor();
    await clean(page);
    await context.close();
  });

  it("publishes, shows a new link once and opens it without signing in", async (t) => {
    if (await lacks(t, env, { ...REPORTS, command: [...REPORTS.command, "reports.public"] })) return;
    const id = await newReport("Shared one");
    const { context, page } = await openPage(env.browser, env.server);
    await editor(page, id);
    await page.getByRole("button", { name: "Share" }).click();
    let dlg = page.getByRole("dialog", { name: "Share with a link" });
    await dlg.getByText("Make a public link. Only published reports without sensitive data can be opened with it.").waitFor();
    await dlg.getByRole("button", { name: "Create link" }).click();
    dlg = page.getByRole("dialog", { name: "Share with a link" });
    const link = await dlg.getByRole("textbox", { name: "Public link" }).inputValue();
    assert.match(link, new RegExp("^" + env.server.base.replace(/[.]/g, "\\.") + "/#/p/report/vuo_[0-9a-f]{64}$"));
    for (const text of ["The link only works once the report is published.", "The link is shown only now. Copy it before you close this."]) await dlg.getByText(text).waitFor();
    await dlg.getByRole("button", { name: "Copy link" }).waitFor();
    await dlg.getByRole("button", { name: "Stop sharing" }).waitFor();
    await dlg.getByRole("button", { name: "Close" }).last().click();

    page.requests.length = 0;
    await page.getByRole("button", { name: "Publish" }).click();
    await toast(page, "Published.");
    assert.equal(sent(page, "POST", "/actions/publish").length, 1);
    await page.locator(".page-header").getByText("Published").waitFor();

    await page.reload();
    await page.getByRole("button", { name: "Share" }).click();
    dlg = page.getByRole("dialog", { name: "Share with a link" });
    await dlg.getByText("This report has a public link.").waitFor();
    await dlg.getByText("Stop sharing, then create a new link to get another one.").waitFor();
    assert.equal(await dlg.getByRole("textbox").count(), 0, await dlg.innerHTML());

    // A stranger opens the link: one public call, no token, no app frame.
    const visitor = await openPage(env.browser, env.server);
    await visitor.page.goto("/#/p/report/" + link.split("/p/report/")[1]);
    await visitor.page.getByText("Shared with a link. Use your browser's print command to save it as a PDF.").waitFor();
    const vframe = visitor.page.locator(".rep-preview-frame");
    assert.equal(await vframe.getAttribute("sandbox"), "");
    await visitor.page.frameLocator(".rep-preview-frame").getByText("Shared one").first().waitFor();
    const calls = sent(visitor.page, "POST", "/commands/reports.public");
    assert.equal(calls.length, 1);
    assert.deepEqual(Object.keys(body(calls[0])), ["token"]);
    assert.equal(calls[0].headers().authorization, undefined);
    assert.ok(await visitor.page.locator(".sidebar").isHidden() && await visitor.page.locator(".topbar").isHidden());
    assert.equal(await visitor.page.title().then((x) => x.includes("Shared one")), true);
    await visitor.page.goto("/#/p/report/vuo_" + "0".repeat(64));
    await visitor.page.getByText("This link does not work").waitFor();
    await visitor.page.getByText("The report may have been unshared or taken down. Ask the person who sent it for a new link.").waitFor();
    await clean(visitor.page);
    await visitor.context.close();

    // Signed in, the shared page still asks as a visitor.
    page.requests.length = 0;
    await page.goto("/#/p/report/" + link.split("/p/report/")[1]);
    await page.frameLocator(".rep-preview-frame").getByText("Shared one").first().waitFor();
    assert.equal(sent(page, "POST", "/commands/reports.public")[0].headers().authorization, undefined);

    await editor(page, id);
    await page.getByRole("button", { name: "Share" }).click();
    dlg = page.getByRole("dialog", { name: "Share with a link" });
    page.requests.length = 0;
    await dlg.getByRole("button", { name: "Stop sharing" }).click();
    await page.getByRole("dialog", { name: "Share with a link" }).getByRole("button", { name: "Create link" }).waitFor();
    assert.equal(sent(page, "POST", "/actions/unshare").length, 1);
    await clean(page);
    await context.close();
  });

  it("downloads, copies, archives, saves variables and details, and deletes", async (t) => {
    if (await lacks(t, env, REPORTS)) return;
    const id = await newReport("Q3/Q4: Sales");
    const { context, page } = await openPage(env.browser, env.server);
    await editor(page, id);
    for (const [label, name, start] of [["Download as web page (HTML)", "Q3_Q4_Sales.html", "<!DOCTYPE html>"], ["Download as Markdown", "Q3_Q4_Sales.md", "# Q3/Q4: Sales"]]) {
      await page.getByRole("button", { name: "More", exact: true }).click();
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("menuitem", { name: label }).click()]);
      assert.equal(download.suggestedFilename(), name);
      const text = read(await download.path(), "utf8");
      assert.ok(text.startsWith(start), text.slice(0, 40));
    }
    await page.getByRole("button", { name: "Report details (title, place, tags)" }).waitFor();
    assert.equal(await page.locator(".rep-details form").count(), 0);
    await page.getByRole("button", { name: "Report details (title, place, tags)" }).click();
    await page.locator(".rep-details form").waitFor();
    page.requests.length = 0;
    await page.locator(".rep-side").getByLabel("Title", { exact: true }).first().fill("Untitled twice");
    await page.getByRole("button", { name: "Save variables" }).click();
    await toast(page, "Saved.");
    assert.deepEqual(body(sent(page, "PATCH", "/reports/" + id)[0]), { variables: { title: "Untitled twice" } });

    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Make a copy" }).click();
    await page.getByRole("heading", { name: "Copy of Q3/Q4: Sales" }).waitFor();
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await page.locator(".page-header").getByText("Archived").waitFor();
    await page.getByRole("button", { name: "More", exact: true }).click();
    await page.getByRole("menuitem", { name: "Delete report" }).click();
    const dlg = page.getByRole("dialog", { name: "Delete this report?" });
    await dlg.getByText("This cannot be undone.").waitFor();
    await dlg.getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => location.hash === "#/reports");
    await clean(page);
    await context.close();
  });

  it("imports a Markdown file and shows placed reports on a map", async (t) => {
    if (await lacks(t, env, { ...REPORTS, command: [...REPORTS.command, "reports.import", "reports.map"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/reports/map");
    await page.getByText("No reports with a place").waitFor();
    await page.getByRole("link", { name: "Go to reports" }).waitFor();
    await page.goto("/#/reports/import");
    await page.getByRole("button", { name: "Import" }).click();
    await page.getByText("Choose a file first.").waitFor();
    await page.getByLabel("File").setInputFiles({ name: "Monthly.md", mimeType: "text/markdown", buffer: Buffer.from("# Monthly\n\n## Numbers\n\nAll good.\n") });
    page.requests.length = 0;
    await page.getByRole("button", { name: "Import" }).click();
    await toast(page, "Imported. Check it and fix anything that looks off.");
    await page.getByRole("heading", { name: "Monthly" }).waitFor();
    assert.match(sent(page, "PUT", "/files/upload")[0].url(), /folder=imports/);
    assert.deepEqual(Object.keys(body(sent(page, "POST", "/commands/reports.import")[0])), ["file"]);
    await page.goto("/#/reports/import");
    await page.getByLabel("File").setInputFiles({ name: "big.md", mimeType: "text/markdown", buffer: Buffer.alloc(5 * 1024 * 1024 + 1, 97) });
    await page.getByRole("button", { name: "Import" }).click();
    await toast(page, "That file is larger than 5 MB. Split it into smaller files and import them one by one.");

    for (const [title, lon] of [["Placed one", 10], ["Placed two", 12]]) {
      const rid = await newReport(title);
      await ok("PATCH", "reports/" + rid, { geometry: { type: "Point", coordinates: [lon, 50] } });
    }
    await page.goto("/#/reports/map");
    await page.locator(".work-map canvas").waitFor();
    await page.waitForFunction(() => document.querySelector(".work-map").vuoMap?.layerFeatures("reports").length === 2);
    const spot = await page.evaluate(() => {
      const el = document.querySelector(".work-map");
      const [x, y] = el.vuoMap.toScreen([10, 50]);
      const r = el.querySelector("canvas").getBoundingClientRect();
      return [r.left + x, r.top + y];
    });
    await page.waitForTimeout(400);
    await page.mouse.click(spot[0], spot[1]);
    const info = page.locator(".work-map-info");
    await info.getByText("Placed one").waitFor();
    await info.getByText("Draft").waitFor();
    await info.getByRole("link", { name: "Open report" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("gives a viewer read-only pages and shows data as text", async (t) => {
    if (await lacks(t, env, { ...REPORTS, resource: [...REPORTS.resource, "roles"] })) return;
    const id = await newReport(XSS);
    const pageId = (await ok("GET", "report_pages?report=" + id)).items[0].id;
    await ok("PATCH", "report_pages/" + pageId, { title: XSS, blocks: [{ type: "heading", text: XSS }] });
    const admin = await openPage(env.browser, env.server);
    await withToken(admin.page, env.admin, "/reports");
    await admin.page.getByText(XSS).first().waitFor();
    await admin.page.goto("/#/reports/" + id);
    await admin.page.locator(".rep-page-btn", { hasText: XSS }).waitFor();
    await admin.page.locator(".fold-sum", { hasText: XSS }).waitFor();
    assert.equal(await admin.page.locator(".page img").count(), 0);
    assert.equal(await admin.page.evaluate(() => window.__x), undefined);
    await clean(admin.page);
    await admin.context.close();

    await ok("POST", "roles", { name: "report reader", perms: ["*:read"] });
    await ok("POST", "users", { email: "report.reader@example.com", name: "Reader", roles: ["report reader"], password: "a long enough password" });
    const token = await apiLogin(env.server, "report.reader@example.com", "a long enough password");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/reports/" + id);
    await page.locator(".rep-preview-frame").waitFor();
    for (const name of ["Save page", "Publish", "Share"]) assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
    assert.equal(await page.getByRole("combobox", { name: "Add a block" }).count(), 0);
    await clean(page);
    await context.close();
  });

  it("passes axe in light and dark, reaches the block controls by keyboard and reads Arabic", async (t) => {
    if (await lacks(t, env, { ...REPORTS, command: [...REPORTS.command, "reports.public"] })) return;
    mkdirSync(SHOTS, { recursive: true });
    const id = await newReport("Looked at");
    const pageId = (await ok("GET", "report_pages?report=" + id)).items[0].id;
    await ok("PATCH", "report_pages/" + pageId, { blocks: [{ type: "heading", text: "One" }, { type: "table", columns: ["A", "B"], rows: [["1", "2"]] }] });
    await ok("POST", `reports/${id}/actions/publish`);
    const token = (await ok("POST", `reports/${id}/actions/share`)).share_token;
    const found = [];
    for (const [theme, init] of [["light", () => { try { localStorage.setItem("vuo.theme", "light"); } catch { /* a sandboxed frame */ } }], ["dark", () => { try { localStorage.setItem("vuo.theme", "dark"); } catch { /* a sandboxed frame */ } }]]) {
      const { context, page } = await openPage(env.browser, env.server, { init });
      await withToken(page, env.admin, "/reports");
      await page.locator("tbody tr").first().waitFor();
      for (const v of await axe(page)) found.push(theme + " list: " + v);
      await page.goto("/#/reports/" + id);
      await page.locator(".rep-preview-frame").waitFor();
      await page.locator(".rep-main .fold").nth(1).locator(".fold-toggle").click();
      await page.getByLabel("Rows").waitFor();
      for (const v of await axe(page)) found.push(theme + " editor: " + v);
      await page.screenshot({ path: join(SHOTS, theme + "-editor.png"), fullPage: true });
      await page.getByRole("button", { name: "Share" }).click();
      await page.getByRole("dialog", { name: "Share with a link" }).getByText("This report has a public link.").waitFor();
      for (const v of await axe(page)) found.push(theme + " share: " + v);
      await page.keyboard.press("Escape");
      await page.goto("/#/p/report/" + token);
      await page.locator(".rep-preview-frame").waitFor();
      for (const v of await axe(page)) found.push(theme + " public: " + v);
      await clean(page);
      await context.close();
    }
    assert.deepEqual(found, []);

    // The keyboard: Tab walks a card's head, up, down and delete in order; Enter folds it.
    const { context, page } = await openPage(env.browser, env.server);
    await editor(page, id);
    const first = page.locator(".rep-main .fold").first();
    await first.locator(".fold-toggle").focus();
    const order = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.textContent));
    }
    assert.deepEqual(order, ["Move this block down", "Delete this block", await page.locator(".rep-main .fold").nth(1).locator(".fold-toggle").textContent()]);
    await first.locator(".fold-toggle").focus();
    await page.keyboard.press("Enter");
    assert.equal(await first.locator(".fold-toggle").getAttribute("aria-expanded"), "true");
    await page.keyboard.press(" ");
    assert.equal(await first.locator(".fold-toggle").getAttribute("aria-expanded"), "false");
    await context.close();

    const ar = await openPage(env.browser, env.server, { init: () => { try { localStorage.setItem("vuo.lang", "ar"); } catch { /* a sandboxed frame */ } } });
    await withToken(ar.page, env.admin, "/reports/" + id);
    await ar.page.locator(".rep-preview-frame").waitFor();
    assert.equal(await ar.page.evaluate(() => document.documentElement.dir), "rtl");
    for (const english of ["Save page", "Pages", "Preview", "Report details (title, place, tags)"]) assert.equal(await ar.page.getByText(english, { exact: true }).count(), 0, english);
    await ar.page.screenshot({ path: join(SHOTS, "arabic-editor.png"), fullPage: true });
    await clean(ar.page);
    await ar.context.close();
  });
});
