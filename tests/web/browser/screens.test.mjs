// The generic screens over real resources, rights from roles, and texts from data shown as text.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, apiLogin, api, withToken, lacks } from "./kit.mjs";

const env = useServer();

const toastText = (page) => page.locator(".toast").last().textContent();

describe("generic screens on roles", () => {
  it("creates, edits, lists live and deletes", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/roles/new");
    await page.waitForSelector("form");
    const labels = await page.$$eval("form .field-label", (els) => els.map((e) => e.textContent));
    assert.ok(!labels.some((l) => /superadmin|builtin/i.test(l)), labels.join(", "));
    const field = (label) => page.locator(".field", { has: page.locator(".field-label", { hasText: new RegExp("^" + label) }) });
    await field("Clearance").locator("input").fill("3.5");
    await page.getByRole("button", { name: /^Create / }).click();
    await field("Clearance").getByText("Enter a whole number.").waitFor();
    await field("Name").getByText("Name is required.").waitFor();
    await field("Clearance").locator("input").fill("");
    await field("Name").locator("input").fill("Analysts");
    await page.selectOption(".perm-add", "users:read");
    await page.getByRole("button", { name: /^Create / }).click();
    await page.waitForFunction(() => /^#\/roles\/[^/]+$/.test(location.hash) && !location.hash.endsWith("/new"));
    assert.equal(await toastText(page), "Role created.");
    const id = decodeURIComponent(new URL(page.url()).hash.split("/")[2]);
    const stored = await api(env.server, env.admin, "GET", "roles/" + encodeURIComponent(id));
    assert.deepEqual(stored.data.perms, ["users:read"]);

    const patches = [];
    page.on("request", (r) => { if (r.method() === "PATCH") patches.push(r.postDataJSON()); });
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByText("Nothing was changed.").waitFor();
    assert.equal(patches.length, 0);
    await field("Description").locator("textarea, input").first().fill("People who read");
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByText("Saved.").waitFor();
    assert.deepEqual(patches, [{ description: "People who read" }]);

    await page.goto("/#/roles");
    await page.waitForSelector("table");
    await page.waitForTimeout(3000);
    await api(env.server, env.admin, "POST", "roles", { name: "Made elsewhere", perms: [] });
    await page.getByRole("link", { name: "Made elsewhere" }).waitFor({ timeout: 2000 });

    await page.goto("/#/roles/" + encodeURIComponent(id));
    await page.getByRole("button", { name: "Delete" }).click();
    const q = await page.textContent(".modal");
    assert.match(q, /^Delete /);
    assert.ok(q.includes("This cannot be undone."));
    await page.locator(".modal .btn-danger").click();
    await page.waitForFunction(() => location.hash === "#/roles");
    assert.equal(await toastText(page), "Deleted.");
    await clean(page);
    await context.close();
  });

  it("offers no New button where nothing can be created", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const meta = (await api(env.server, env.admin, "GET", "meta")).data;
    const history = meta.resources.find((r) => r.name === "history");
    if (!history) return t.skip("no history resource in this catalogue");
    assert.equal(history.can_create, false);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/history");
    await page.waitForSelector(".page-header");
    assert.equal(await page.locator(".page-header .btn", { hasText: /^New/ }).count(), 0);
    await context.close();
  });
});

describe("users and administration", () => {
  it("invites, resets a password shown once, asks before ending sessions and lists the admin areas", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "auth.admin_reset_password"] })) return;
    const user = await api(env.server, env.admin, "POST", "users", { email: "kim@example.com", name: "Kim", roles: [], password: "a long enough password" });
    assert.equal(user.status, 201, JSON.stringify(user.data));
    const meta = (await api(env.server, env.admin, "GET", "meta")).data;
    const has = (n) => meta.resources.some((r) => r.name === n);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/users");
    await page.waitForSelector("table");
    const invite = page.getByRole("link", { name: "Invite someone" });
    if (has("invitations")) assert.equal(await invite.getAttribute("href"), "#/invitations/new");
    else assert.equal(await invite.count(), 0);

    await page.goto("/#/users/" + encodeURIComponent(user.data.id));
    await page.getByRole("button", { name: "Reset password" }).click();
    await page.locator(".modal .btn-primary").click();
    await page.getByText("The password for kim@example.com is changed and they were signed out.").waitFor();
    assert.ok((await page.textContent(".modal")).includes("This is shown only now."));
    const password = (await page.textContent(".modal .new-password")).trim();
    assert.ok(await apiLogin(env.server, "kim@example.com", password));
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".modal"));

    await page.getByRole("button", { name: "End all sessions" }).click();
    await page.locator(".modal .btn-danger", { hasText: "End all sessions" }).waitFor();
    await page.keyboard.press("Escape");

    await page.goto("/#/admin");
    await page.waitForSelector(".admin-grid");
    const cards = await page.$$eval(".admin-card strong", (els) => els.map((e) => e.textContent));
    const areas = ["users", "invitations", "roles", "organizations", "plans", "settings", "announcements", "pages", "sensitivity_levels",
      "price_rules", "credit_packs", "identity_providers", "contact_messages", "history", "outbox", "credit_ledger"];
    const want = areas.map((n) => meta.resources.find((r) => r.name === n)).filter(Boolean).map((r) => r.title);
    if (meta.commands.some((c) => c.name === "system.stats")) want.push("Data and backups");
    assert.deepEqual(cards, want);
    await clean(page);
    await context.close();
  });
});

describe("rights from roles", () => {
  it("grants what the server grants for a pattern without an action", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const made = await api(env.server, env.admin, "POST", "roles", { name: "people", perms: ["users", "roles:read"] });
    assert.equal(made.status, 201, JSON.stringify(made.data));
    const password = "a long enough password";
    const user = await api(env.server, env.admin, "POST", "users", { email: "pat@example.com", name: "Pat", roles: ["people"], password });
    assert.equal(user.status, 201, JSON.stringify(user.data));
    const token = await apiLogin(env.server, "pat@example.com", password);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/users");
    const nav = await page.$$eval(".sidebar .nav-link", (els) => els.map((e) => e.textContent.trim()));
    assert.ok(nav.includes("Users") && nav.includes("Roles"), nav.join(", "));
    await page.getByRole("link", { name: "New user" }).waitFor();
    await page.goto("/#/roles");
    await page.waitForSelector(".page-header");
    assert.equal(await page.getByRole("link", { name: "New role" }).count(), 0);
    await page.goto("/#/jobs");
    await page.getByText("You do not have access to this page").waitFor();
    await clean(page);
    await context.close();
  });
});

describe("texts from data", () => {
  const NAME = '<b>bold</b><img src=x onerror="window.__x=1">';
  it("shows markup in names as text on the list and the detail page", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const user = await api(env.server, env.admin, "POST", "users", { email: "mark@example.com", name: NAME, roles: [], password: "a long enough password" });
    assert.equal(user.status, 201, JSON.stringify(user.data));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/users");
    await page.getByText(NAME).first().waitFor();
    await page.goto("/#/users/" + encodeURIComponent(user.data.id));
    await page.locator("main").getByText(NAME, { exact: true }).first().waitFor();
    assert.equal(await page.locator("main b, main img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });
});

describe("settings", () => {
  it("lets an owner set the organization's name and shows it in the menu after a reload", async (t) => {
    if (await lacks(t, env, { command: ["system.public_settings", "system.setting"], resource: "settings" })) return;
    const org = await api(env.server, env.admin, "POST", "organizations", { name: "Team X", slug: "team-x" });
    assert.equal(org.status, 201, JSON.stringify(org.data));
    const password = "a long enough password";
    const owner = await api(env.server, env.admin, "POST", "users", { email: "owner@example.com", name: "Owen", roles: ["owner"], password, org: org.data.id });
    assert.equal(owner.status, 201, JSON.stringify(owner.data));
    const token = await apiLogin(env.server, "owner@example.com", password);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/settings");
    const name = page.getByLabel("Name", { exact: true });
    await name.waitFor();
    assert.equal(await name.inputValue(), "Vuo Zurur");
    const row = page.locator(".setting-row", { has: name });
    await name.fill("Team X Maps");
    await row.getByRole("button", { name: "Save" }).click();
    await row.getByText("Saved.").waitFor();

    await page.reload();
    await page.waitForFunction(() => document.querySelector(".brand-name")?.textContent === "Team X Maps");
    await name.waitFor();
    assert.equal(await page.getByLabel("Name", { exact: true }).count(), 1, "one row per key, the organization's own");
    assert.equal(await name.inputValue(), "Team X Maps");
    // The installation's name is unchanged for everyone else.
    const pub = await api(env.server, null, "POST", "commands/system.public_settings", {});
    assert.equal(pub.data["app.name"], "Vuo Zurur");
    await clean(page);
    await context.close();
  });

  it("shows the welcome text on the sign-in page", async (t) => {
    if (await lacks(t, env, { command: "system.public_settings" })) return;
    const pub = await api(env.server, null, "POST", "commands/system.public_settings", {});
    assert.equal(pub.status, 200, JSON.stringify(pub.data));
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/#/signin");
    await page.getByText(pub.data["app.welcome_text"], { exact: true }).waitFor();
    await page.locator(".signin-welcome").waitFor();
    await clean(page);
    await context.close();
  });
});
