// The marketplace pages against the real server: browsing as another organization, asking for access, the
// seller's listings and incoming requests, and offering something.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, api, withToken, lacks, insertDocs } from "./kit.mjs";

const env = useServer({ env: { VUO_BILLING: "1" } });
const BLUE = { email: "blue@example.com", password: "a long enough password 1" };
const fx = {};

const sent = (page, name) => page.requests.filter((r) => r.url().endsWith("/api/v1/commands/" + name)).map((r) => r.postDataJSON());
const ok = (r) => {
  assert.ok(r.status >= 200 && r.status < 300, JSON.stringify(r.data));
  return r.data;
};

// A's two published listings, and "Blue Team" with its owner, made through the API.
async function fixtures() {
  if (fx.blue) return;
  const a = env.admin;
  fx.orgName = ok(await api(env.server, a, "POST", "commands/auth.whoami", {})).organization.name;
  const org = ok(await api(env.server, a, "POST", "organizations", { name: "Blue Team", slug: "blue-team" }));
  ok(await api(env.server, a, "POST", "users", { ...BLUE, name: "Bo Blue", org: org.id, roles: ["owner"] }));
  ok(await api(env.server, a, "POST", "commands/credits.grant", { units: 50, reason: "test", org: org.id }));
  fx.blueOrg = org.id;
  fx.blue = ok(await api(env.server, null, "POST", "auth/login", BLUE)).token;
  fx.source = ok(await api(env.server, a, "POST", "sources", { name: "Roads data" }));
  fx.rivers = ok(await api(env.server, a, "POST", "sources", { name: "Rivers data" }));
  fx.l1 = ok(await api(env.server, a, "POST", "listings", { title: "Roads", asset_kind: "source", asset_id: fx.source.id, price_credits: 5, tags: ["roads", "harbour"],
    description: "Every road.\nEvery lane.", terms: "Use inside your team." }));
  fx.l3 = ok(await api(env.server, a, "POST", "listings", { title: "Atlas", asset_kind: "application", link_url: "https://apps.example/atlas", tags: ["maps", "harbour"] }));
  for (const l of [fx.l1, fx.l3]) ok(await api(env.server, a, "POST", `listings/${l.id}/actions/publish`, {}));
}

const cards = (page) => page.locator(".mk-grid .bcard");

describe("marketplace", () => {
  // The first check needs a folder with no listings: the fixtures come after it.
  it("says nothing is published yet on a fresh folder", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.browse", "marketplace.facets"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/marketplace");
    for (const text of ["Nothing here yet", "No one has published anything yet. Be the first to offer something."]) await page.getByText(text, { exact: true }).waitFor();
    assert.equal(await page.locator(".empty").getByRole("link", { name: "Offer something" }).getAttribute("href"), "#/marketplace/create");
    await clean(page);
    await context.close();
  });

  it("browses, filters by facet and kind, and clears filters keeping the sort", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.browse", "marketplace.facets"] })) return;
    await fixtures();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, fx.blue, "/marketplace");
    await cards(page).nth(1).waitFor();
    assert.equal(await cards(page).count(), 2);
    assert.deepEqual(sent(page, "marketplace.browse")[0], { sort: "newest", limit: 24, offset: 0 });
    assert.deepEqual(sent(page, "marketplace.facets")[0], {});
    const text = await page.locator(".mk-grid").innerText();
    for (const want of ["5.00 credits", "Free", fx.orgName]) assert.ok(text.includes(want), want);
    assert.equal(await page.getByRole("button", { name: /^Ask for access/ }).count(), 2);
    const panel = page.locator(".mk-filters");
    for (const want of [fx.orgName + " (2)", "Data source (1)", "Application (1)", "harbour (2)"]) await panel.getByRole("button", { name: want, exact: true }).waitFor();

    const browses = () => sent(page, "marketplace.browse");
    await panel.getByRole("button", { name: "roads (1)", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll(".mk-grid .bcard").length === 1);
    assert.equal(browses().at(-1).tag, "roads");
    assert.equal(await panel.getByRole("button", { name: "roads (1)", exact: true }).getAttribute("aria-pressed"), "true");
    await panel.getByRole("button", { name: "roads (1)", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll(".mk-grid .bcard").length === 2);
    assert.deepEqual(browses().at(-1), { sort: "newest", limit: 24, offset: 0 });

    await page.getByRole("tab", { name: "Applications" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".mk-grid .bcard").length === 1);
    assert.equal(browses().at(-1).asset_kind, "application");
    await page.getByRole("tab", { name: "All products" }).click();

    await page.getByLabel("Sort").selectOption("name");
    await page.getByRole("searchbox", { name: "Search the marketplace" }).fill("zzz");
    for (const want of ["Nothing matches", "Try other words, or clear the filters."]) await page.getByText(want, { exact: true }).waitFor();
    await page.getByRole("button", { name: "Clear filters" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".mk-grid .bcard").length === 2);
    assert.deepEqual(browses().at(-1), { sort: "name", limit: 24, offset: 0 });
    await clean(page);
    await context.close();
  });

  it("pulses its placeholder cards as one while the listings are on the way", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.browse", "marketplace.facets"] })) return;
    await fixtures();
    const { context, page } = await openPage(env.browser, env.server);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/api/v1/commands/marketplace.browse", async (route) => { await held; await route.continue(); });
    await withToken(page, fx.blue, "/marketplace");
    await page.locator(".mk-grid > .skel-card").nth(7).waitFor();
    // One running animation on the grid, none on the cards: the grid fades them all at once.
    const pulse = () => page.evaluate(() => {
      const grid = document.querySelector(".mk-grid");
      const names = (el) => el.getAnimations().map((a) => a.animationName + " " + a.playState);
      return { grid: names(grid), cards: [...grid.querySelectorAll(".skel-card")].flatMap(names) };
    });
    assert.deepEqual(await pulse(), { grid: ["shimmer running"], cards: [] });
    release();
    await cards(page).nth(1).waitFor();
    await page.waitForFunction(() => document.querySelector(".mk-grid").getAnimations().length === 0);
    assert.equal(await page.locator(".mk-grid > .skel-card").count(), 0);
    await page.unroute("**/api/v1/commands/marketplace.browse");
    await clean(page);
    await context.close();
  });

  it("opens the details, asks for access, and cancels a request", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.listing", "marketplace.request_access", "marketplace.cancel_request"] })) return;
    await fixtures();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, fx.blue, "/marketplace");
    const roads = cards(page).filter({ hasText: "Roads" });
    await roads.getByRole("button", { name: "Roads", exact: true }).click();
    const details = page.getByRole("dialog");
    await details.getByText("From " + fx.orgName, { exact: true }).waitFor();
    await details.getByText("Terms of use", { exact: true }).waitFor();
    assert.equal(await details.locator(".work-pre").first().innerText(), "Every road.\nEvery lane.");
    for (const tag of ["roads", "harbour"]) await details.locator(".mk-tags").getByText(tag, { exact: true }).waitFor();
    assert.equal(await details.getByText("Open the application").count(), 0);
    await details.getByRole("button", { name: "Ask for access" }).click();
    const ask = page.getByRole("dialog", { name: "Ask for access to \"Roads\"" });
    await ask.getByText(`If ${fx.orgName} agrees, 5.00 credits are taken from your organization and you get your own copy.`, { exact: true }).waitFor();
    await ask.locator("textarea").fill("please");
    await ask.getByRole("button", { name: "Send request" }).click();
    await page.getByText("Request sent. You will be told when the seller decides.", { exact: true }).waitFor();
    assert.deepEqual(sent(page, "marketplace.request_access"), [{ listing: fx.l1.id, message: "please" }]);
    await roads.getByText("Request sent", { exact: true }).waitFor();

    // A second request, for the application, is cancelled from "My requests".
    await cards(page).filter({ hasText: "Atlas" }).getByRole("button", { name: "Ask for access: Atlas" }).click();
    await page.getByRole("dialog").getByText(`If ${fx.orgName} agrees, you get your own copy for free.`, { exact: true }).waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Send request" }).click();
    await cards(page).filter({ hasText: "Atlas" }).getByText("Request sent", { exact: true }).waitFor();
    await page.goto("/#/marketplace/mine");
    const mine = page.locator("table", { has: page.locator("caption", { hasText: "My requests" }) });
    const atlas = mine.locator("tr", { hasText: "Atlas" });
    await atlas.getByText("pending", { exact: true }).waitFor();
    await mine.locator("tr", { hasText: "Roads" }).getByText("pending", { exact: true }).waitFor();
    await atlas.getByRole("button", { name: "Cancel: Atlas" }).click();
    await atlas.getByText("cancelled", { exact: true }).waitFor();
    const request = ok(await api(env.server, fx.blue, "GET", "subscription_requests?listing=" + fx.l3.id)).items[0];
    assert.deepEqual(sent(page, "marketplace.cancel_request"), [{ request: request.id }]);
    await clean(page);
    await context.close();
  });

  it("lets the seller publish, feature and decide, and shows a refusal", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.incoming", "marketplace.decide", "marketplace.request_access"] })) return;
    await fixtures();
    // Blue asks for Roads again if the check before did not run.
    const pending = ok(await api(env.server, fx.blue, "GET", "subscription_requests?listing=" + fx.l1.id)).items.filter((r) => r.status === "pending");
    if (!pending.length) ok(await api(env.server, fx.blue, "POST", "commands/marketplace.request_access", { listing: fx.l1.id, message: "please" }));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/marketplace/mine");
    const listings = page.locator("table", { has: page.locator("caption", { hasText: "My listings" }) });
    const roads = listings.locator("tbody tr", { hasText: "Roads" });
    await roads.getByText("Published", { exact: true }).waitFor();
    const cells = (await roads.locator("td").allInnerTexts()).map((s) => s.trim());
    assert.equal(cells[4], "0");
    await roads.getByRole("button", { name: "Unpublish: Roads" }).waitFor();
    await roads.getByRole("button", { name: "Feature: Roads" }).waitFor();
    assert.equal(await roads.getByRole("link", { name: "Edit: Roads" }).getAttribute("href"), "#/listings/" + fx.l1.id);

    const incoming = page.locator("table", { has: page.locator("caption", { hasText: "Requests for my listings" }) });
    const row = incoming.locator("tbody tr", { hasText: "Roads" }).filter({ hasText: "pending" });
    await row.waitFor();
    const got = (await row.locator("td").allInnerTexts()).map((s) => s.trim());
    assert.deepEqual(got.slice(0, 4), ["Roads", "Blue Team", "please", "5.00 credits"]);

    // The price is raised after the request: the server refuses and the row stays pending.
    ok(await api(env.server, env.admin, "PATCH", "listings/" + fx.l1.id, { price_credits: 6 }));
    await row.getByRole("button", { name: "Approve: Roads" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Approve" }).click();
    await page.locator(".toast.tone-danger", { hasText: "The price went up after this request was made. Ask the buyer to send a new request." }).waitFor();
    ok(await api(env.server, env.admin, "PATCH", "listings/" + fx.l1.id, { price_credits: 5 }));
    await page.reload();
    await row.waitFor();

    await row.getByRole("button", { name: "Approve: Roads" }).click();
    const dlg = page.getByRole("dialog", { name: "Approve this request?" });
    await dlg.getByText(`Blue Team gets a copy of "Roads" and 5.00 credits move to your organization.`, { exact: true }).waitFor();
    await dlg.getByRole("button", { name: "Approve" }).click();
    await page.getByText("Approved. The buyer now has a copy.", { exact: true }).waitFor();
    const request = sent(page, "marketplace.decide").at(-1);
    assert.equal(request.approve, true);
    assert.equal(request.note, "");

    // A rejection, of a new request for Atlas.
    ok(await api(env.server, fx.blue, "POST", "commands/marketplace.request_access", { listing: fx.l3.id, message: "again" }));
    await page.reload();
    const atlas = incoming.locator("tbody tr", { hasText: "Atlas" }).filter({ hasText: "pending" });
    await atlas.getByRole("button", { name: "Reject: Atlas" }).click();
    const reject = page.getByRole("dialog", { name: "Turn this request down" });
    await reject.getByRole("button", { name: "Back" }).waitFor();
    await reject.locator("textarea").fill("not now");
    await reject.getByRole("button", { name: "Reject request" }).click();
    await page.getByText("Request rejected.", { exact: true }).waitFor();
    assert.deepEqual({ ...sent(page, "marketplace.decide").at(-1), request: null }, { request: null, approve: false, note: "not now" });

    await roads.getByRole("button", { name: "Unpublish: Roads" }).click();
    await roads.getByText("Not published", { exact: true }).waitFor();
    await roads.getByRole("button", { name: "Publish: Roads" }).click();
    await roads.getByText("Published", { exact: true }).waitFor();
    await clean(page);
    await context.close();
  });

  it("offers a source, refuses incomplete offers, and shows an application's address only when safe", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.listing"] })) return;
    await fixtures();
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/marketplace/create");
    const kind = page.getByLabel("What are you offering?");
    await kind.waitFor();
    const kinds = await kind.locator("option").allInnerTexts();
    assert.ok(kinds.includes("Application") && kinds.includes("Data source"), kinds.join());
    const creates = () => page.requests.filter((r) => r.method() === "POST" && r.url().endsWith("/api/v1/listings"));
    await kind.selectOption("application");
    await page.getByLabel("Title").fill("Viewer");
    await page.getByRole("button", { name: "Create listing" }).click();
    await page.getByText("An application needs the web address where it can be opened.", { exact: true }).waitFor();
    await kind.selectOption("source");
    await page.getByRole("button", { name: "Create listing" }).click();
    await page.getByText("Choose which item you want to offer.", { exact: true }).waitFor();
    assert.equal(creates().length, 0);
    await page.getByLabel("Which one?").selectOption({ label: "Rivers data" });
    await page.getByLabel("Title").fill("Rivers");
    await page.getByLabel("Price in credits").fill("2");
    await page.getByRole("button", { name: "Create listing" }).click();
    await page.getByText("Listing created. Publish it when you are ready.", { exact: true }).waitFor();
    await page.waitForFunction(() => location.hash === "#/marketplace/mine");
    const doc = creates()[0].postDataJSON();
    assert.equal(doc.asset_kind, "source");
    assert.equal(doc.asset_id, fx.rivers.id);
    assert.equal(doc.price_credits, 2);
    assert.equal(doc.visibility, "draft");
    const rivers = page.locator("tbody tr", { hasText: "Rivers" }).first();
    await rivers.getByRole("button", { name: "Publish: Rivers" }).click();
    await rivers.getByText("Published", { exact: true }).waitFor();
    await clean(page);

    // An application listing stored with a script address never offers to open it.
    const bad = "bad-app-listing";
    insertDocs(env.server, "listings", [{ id: bad, title: "Trap", asset_kind: "application", link_url: "javascript:alert(1)", visibility: "public", price_credits: 0, published_at: new Date().toISOString() }],
      { org: (await api(env.server, env.admin, "POST", "commands/auth.whoami", {})).data.organization.id });
    const blue = await openPage(env.browser, env.server);
    await withToken(blue.page, fx.blue, "/marketplace");
    await cards(blue.page).filter({ hasText: "Trap" }).getByRole("button", { name: "Trap", exact: true }).click();
    await blue.page.getByRole("dialog").getByText("Ask for access", { exact: true }).waitFor();
    assert.equal(await blue.page.getByText("Open the application").count(), 0);
    await blue.page.keyboard.press("Escape");

    // Once approved, the real address opens in a new tab without the opener.
    const req = ok(await api(env.server, fx.blue, "POST", "commands/marketplace.request_access", { listing: fx.l3.id }));
    const id = req.id || req.request?.id || ok(await api(env.server, fx.blue, "GET", "subscription_requests?listing=" + fx.l3.id)).items.find((r) => r.status === "pending").id;
    ok(await api(env.server, env.admin, "POST", "commands/marketplace.decide", { request: id, approve: true, note: "" }));
    await blue.page.reload();
    await cards(blue.page).filter({ hasText: "Atlas" }).getByRole("button", { name: "Atlas", exact: true }).click();
    const link = blue.page.getByRole("link", { name: "Open the application" });
    await link.waitFor();
    assert.equal(await link.getAttribute("href"), "https://apps.example/atlas");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.equal(await link.getAttribute("rel"), "noopener noreferrer");
    await cards(blue.page).filter({ hasText: "Atlas" }).first().waitFor();
    await clean(blue.page);
    await blue.context.close();
    await context.close();
  });

  it("draws the grid of the last visit at once, then only what the listings read again change", async (t) => {
    if (await lacks(t, env, { resource: "listings", command: ["marketplace.browse", "marketplace.facets"] })) return;
    await fixtures();
    // Roads gets a cover: every read makes it a new link, which alone redraws no card.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
    const up = await fetch(env.server.base + "/api/v1/files/upload?name=cover.png&mime=image/png", { method: "PUT", headers: { Authorization: "Bearer " + env.admin }, body: png });
    const cover = JSON.parse(await up.text());
    ok(await api(env.server, env.admin, "PATCH", "listings/" + fx.l1.id, { cover: cover.id }));

    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, fx.blue, "/marketplace");
    const roads = () => cards(page).filter({ hasText: "Roads" });
    await roads().locator(".bthumb img").waitFor({ state: "attached" });
    const before = await cards(page).count();
    const panel = page.locator(".mk-filters");
    const harbour = async () => Number((await panel.getByRole("button", { name: /^harbour \(\d+\)$/ }).innerText()).match(/\d+/)[0]);
    await panel.getByRole("button", { name: /^harbour / }).waitFor();
    const tagged = await harbour();

    // The browse answer is held on each return: what shows meanwhile comes from the last visit.
    let hold = null;
    await page.route("**/api/v1/commands/marketplace.browse", async (route) => {
      if (hold) await hold.promise;
      await route.continue().catch(() => {});
    });
    const holdNext = () => {
      let release;
      const promise = new Promise((r) => { release = r; });
      hold = { promise, release };
      return hold;
    };
    const comeBack = async () => {
      await page.evaluate(() => { location.hash = "#/jobs"; });
      await page.waitForFunction(() => !document.querySelector(".mk-grid"));
      await page.evaluate(() => { location.hash = "#/marketplace"; });
    };
    const settled = async (answered) => {
      await answered;
      await page.waitForTimeout(300);
    };
    const browsed = () => page.waitForResponse((r) => r.url().endsWith("/api/v1/commands/marketplace.browse"));

    // Nothing changed: the cards drawn at once stay the same nodes; only the cover link is the new one.
    let h = holdNext();
    await comeBack();
    await cards(page).nth(before - 1).waitFor();
    assert.equal(await page.locator(".mk-grid .skel-card").count(), 0);
    assert.equal(await harbour(), tagged);
    const oldLink = await roads().locator(".bthumb img").getAttribute("src");
    await page.evaluate(() => document.querySelectorAll(".mk-grid .bcard").forEach((c) => { c.dataset.kept = "yes"; }));
    let answered = browsed();
    h.release();
    await settled(answered);
    assert.equal(await page.locator(".mk-grid .bcard:not([data-kept])").count(), 0, "no card is built again");
    const newLink = await roads().locator(".bthumb img").getAttribute("src");
    assert.match(newLink, /^\/dl\//);
    assert.notEqual(newLink, oldLink);

    // Meanwhile a listing is published and Roads' summary changes: the grid and the filters follow the new answer.
    const canals = ok(await api(env.server, env.admin, "POST", "listings", { title: "Canals", asset_kind: "application", link_url: "https://apps.example/canals", tags: ["harbour"] }));
    ok(await api(env.server, env.admin, "POST", `listings/${canals.id}/actions/publish`, {}));
    ok(await api(env.server, env.admin, "PATCH", "listings/" + fx.l1.id, { summary: "Every road, every lane." }));
    h = holdNext();
    await comeBack();
    await cards(page).nth(before - 1).waitFor();
    assert.equal(await cards(page).filter({ hasText: "Canals" }).count(), 0, "the last visit's grid shows while the answer is held");
    answered = browsed();
    h.release();
    await cards(page).filter({ hasText: "Canals" }).waitFor();
    await roads().getByText("Every road, every lane.", { exact: true }).waitFor();
    assert.equal(await cards(page).count(), before + 1);
    await panel.getByRole("button", { name: `harbour (${tagged + 1})`, exact: true }).waitFor();
    await settled(answered);

    // A read that fails on a return visit shows what it shows on a first one, not the old grid.
    await page.unroute("**/api/v1/commands/marketplace.browse");
    hold = null;
    await page.route("**/api/v1/commands/marketplace.browse", (route) => route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ error: { code: "unavailable", message: "The marketplace is resting." } }) }));
    await comeBack();
    await page.locator(".mk-grid").getByText("The marketplace is resting.").waitFor();
    assert.equal(await cards(page).count(), 0);
    await page.unroute("**/api/v1/commands/marketplace.browse");
    await clean(page);
    await context.close();
  });
});
