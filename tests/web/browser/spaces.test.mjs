// The team space pages against the real server: the list, a space's things and people, leaving, archiving,
// and the discussion with its checks, pins and others' posts arriving while one types.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, api, withToken, lacks } from "./kit.mjs";

const env = useServer();
const PASSWORD = "a long enough password 1";
const fx = {};

const ok = (r) => {
  assert.ok(r.status >= 200 && r.status < 300, JSON.stringify(r.data));
  return r.data;
};

async function person(email, name, roles) {
  const u = ok(await api(env.server, env.admin, "POST", "users", { email, name, password: PASSWORD, roles }));
  const token = ok(await api(env.server, null, "POST", "auth/login", { email, password: PASSWORD })).token;
  return { ...u, token };
}

async function fixtures() {
  if (fx.m) return;
  fx.m = await person("m@example.com", "Mia Member", ["editor"]);
  fx.s = await person("s@example.com", "Sam Stranger", ["viewer"]);
  fx.roads = ok(await api(env.server, env.admin, "POST", "sources", { name: "Roads" }));
}

describe("team spaces", () => {
  it("makes a space, adds a thing and a person, and lets a member leave", async (t) => {
    if (await lacks(t, env, { resource: "spaces", command: ["spaces.mine", "spaces.items"] })) return;
    await fixtures();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/spaces");
    await page.getByText("No team spaces yet", { exact: true }).waitFor();
    await page.getByText("Make a space to work on one subject together.", { exact: true }).waitFor();
    await page.locator(".page-header").getByRole("button", { name: "New space" }).click();
    const dlg = page.getByRole("dialog", { name: "New space" });
    await dlg.getByRole("button", { name: "Create space" }).click();
    await dlg.getByText("Give the space a name.", { exact: true }).waitFor();
    await dlg.getByLabel("Name").fill("Site A");
    await dlg.getByRole("button", { name: "Create space" }).click();
    await page.waitForFunction(() => /^#\/spaces\/[^/]+$/.test(location.hash));
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice("#/spaces/".length));
    fx.space = id;
    await page.getByRole("heading", { name: "Site A", level: 1 }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Leave this space" }).count(), 0);

    // A thing: the search waits a quarter second and asks the kind's list.
    await page.getByRole("button", { name: "Add a thing" }).click();
    const add = page.getByRole("dialog", { name: "Add a thing" });
    await add.getByLabel("Kind").selectOption({ label: "Data source" });
    await add.getByLabel("Note (optional)").fill("main roads");
    const asked = page.waitForRequest((r) => r.url().includes("/api/v1/sources?") && r.url().includes("q=Roa"));
    await add.getByLabel("Search").pressSequentially("Roa");
    const url = new URL((await asked).url());
    assert.equal(url.searchParams.get("limit"), "20");
    const actionUrl = (name) => (r) => r.method() === "POST" && r.url().endsWith(`/api/v1/spaces/${id}/actions/${name}`);
    const added = page.waitForRequest(actionUrl("add_item"));
    await add.getByRole("button", { name: "Add Roads" }).click();
    assert.deepEqual((await added).postDataJSON(), { kind: "sources", id: fx.roads.id, note: "main roads" });
    await add.getByText("Already added", { exact: true }).waitFor();
    await add.getByRole("button", { name: "Done" }).click();
    const group = page.locator(".sp-group", { has: page.getByRole("heading", { name: "Data source" }) });
    assert.equal(await group.getByRole("link", { name: "Roads" }).getAttribute("href"), "#/sources/" + fx.roads.id);

    // A person: none chosen is refused; M joins as a viewer.
    await page.getByRole("button", { name: "Add a person" }).click();
    const who = page.getByRole("dialog", { name: "Add a person" });
    await who.getByRole("button", { name: "Add", exact: true }).click();
    await who.getByText("Choose a person first.", { exact: true }).waitFor();
    await who.getByLabel("Person").selectOption({ label: "Mia Member" });
    const member = page.waitForRequest(actionUrl("add_member"));
    await who.getByRole("button", { name: "Add", exact: true }).click();
    assert.deepEqual((await member).postDataJSON(), { user: fx.m.id, role: "viewer" });
    await page.locator(".sp-person", { hasText: "Mia Member" }).getByText("Viewer", { exact: true }).waitFor();

    const removed = page.waitForRequest(actionUrl("remove_item"));
    await group.getByRole("button", { name: "Remove Roads" }).click();
    assert.deepEqual((await removed).postDataJSON(), { kind: "sources", id: fx.roads.id });
    await page.getByText("Add the data, maps and reports this team uses.", { exact: true }).waitFor();

    await clean(page);

    // M may leave; leaving returns to the list.
    const m = await openPage(env.browser, env.server);
    await withToken(m.page, fx.m.token, "/spaces/" + id);
    await m.page.getByRole("button", { name: "Leave this space" }).click();
    const leave = m.page.getByRole("dialog", { name: "Leave this space?" });
    await leave.getByText("You will no longer see it in your list.", { exact: true }).waitFor();
    const left = m.page.waitForRequest((r) => r.url().endsWith(`/spaces/${id}/actions/leave`));
    await leave.getByRole("button", { name: "Leave" }).click();
    await left;
    await m.page.waitForFunction(() => location.hash === "#/spaces");
    await clean(m.page);
    await m.context.close();
    await page.goto("/#/spaces");
    await page.getByText("1 member · 0 things · last activity just now", { exact: true }).waitFor();

    // Archived: no post box.
    await page.goto("/#/spaces/" + id);
    await page.getByRole("button", { name: "Archive" }).click();
    await page.getByText("This space is archived. Restore it to post.", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Restore" }).click();
    await page.getByRole("button", { name: "Post" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("posts within the limit in characters, pins, deletes, and keeps typed text as others post", async (t) => {
    if (await lacks(t, env, { resource: ["spaces", "zuzor_posts"], command: ["spaces.mine", "spaces.items"] })) return;
    await fixtures();
    const space = ok(await api(env.server, env.admin, "POST", "spaces", { name: "Talk" }));
    ok(await api(env.server, env.admin, "POST", `spaces/${space.id}/actions/add_member`, { user: fx.m.id, role: "viewer" }));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/spaces/" + space.id);
    const box = page.getByLabel("Write a message");
    const post = page.getByRole("button", { name: "Post" });
    const creates = () => page.requests.filter((r) => r.method() === "POST" && r.url().endsWith("/api/v1/zuzor_posts"));
    await post.click();
    await page.getByText("Write something before you post.", { exact: true }).waitFor();
    for (const text of ["a".repeat(5001), "é".repeat(5001)]) {
      await box.fill(text);
      await post.click();
      await page.getByText("A message can be at most 5,000 characters.", { exact: true }).waitFor();
    }
    assert.equal(creates().length, 0);
    for (const text of ["  " + "é".repeat(5000) + " ", "😀".repeat(5000)]) {
      await box.fill(text);
      await post.click();
      await page.waitForFunction((n) => document.querySelectorAll(".sp-post").length === n, creates().length);
    }
    assert.deepEqual(creates().map((r) => r.postDataJSON()), [{ zuzor: space.id, body: "é".repeat(5000) }, { zuzor: space.id, body: "😀".repeat(5000) }]);

    const first = page.locator(".sp-post").first();
    await first.getByRole("button", { name: "Pin" }).click();
    await page.getByText("1 message is pinned.", { exact: true }).waitFor();
    const stored = ok(await api(env.server, env.admin, "GET", "zuzor_posts?zuzor=" + space.id + "&sort=created_at")).items;
    assert.equal(stored[0].pinned, true);
    await page.locator(".sp-post").nth(1).getByRole("button", { name: "Delete" }).click();
    const del = page.getByRole("dialog", { name: "Delete this message?" });
    await del.getByText("This cannot be undone.", { exact: true }).waitFor();
    await del.getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".sp-post").length === 1);

    // M posts through the API while the administrator types: the post shows, the text and focus stay.
    await page.waitForTimeout(2500); // the event stream starts two seconds after the page
    await box.fill("half a thought");
    await box.focus();
    ok(await api(env.server, fx.m.token, "POST", "zuzor_posts", { zuzor: space.id, body: "from Mia" }));
    await page.locator(".sp-post", { hasText: "from Mia" }).waitFor();
    assert.equal(await box.inputValue(), "half a thought");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Write a message");

    // Deleting the space elsewhere sends the page back to the list.
    ok(await api(env.server, env.admin, "DELETE", "spaces/" + space.id));
    await page.getByText("This space was deleted.", { exact: true }).waitFor();
    await page.waitForFunction(() => location.hash === "#/spaces");
    await clean(page);
    await context.close();
  });

  it("shows the newest 500 messages of a longer discussion, oldest of them first", async (t) => {
    if (await lacks(t, env, { resource: ["spaces", "zuzor_posts"], command: ["spaces.mine", "spaces.items"] })) return;
    const space = ok(await api(env.server, env.admin, "POST", "spaces", { name: "Long talk" }));
    for (let n = 1; n <= 501; n += 1) ok(await api(env.server, env.admin, "POST", "zuzor_posts", { zuzor: space.id, body: "message " + n }));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/spaces/" + space.id);
    await page.locator(".sp-post").first().waitFor();
    const bodies = await page.$$eval(".sp-post", (els) => els.map((e) => (e.textContent.match(/message \d+/) || [""])[0]));
    assert.equal(bodies.length, 500);
    assert.equal(bodies[0], "message 2");
    assert.equal(bodies[499], "message 501");
    await clean(page);
    await context.close();
  });

  it("tells a stranger only people in the space can post", async (t) => {
    if (await lacks(t, env, { resource: "spaces", command: ["spaces.mine", "spaces.items"] })) return;
    await fixtures();
    const space = ok(await api(env.server, env.admin, "POST", "spaces", { name: "Closed" }));
    const canRead = (await api(env.server, fx.s.token, "GET", "spaces/" + space.id)).status === 200;
    if (!canRead) return t.skip("strangers do not see this space on this server");
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, fx.s.token, "/spaces/" + space.id);
    await page.getByText("Only people in this space can post.", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Archive" }).count(), 0);
    await clean(page);
    await context.close();
  });
});
