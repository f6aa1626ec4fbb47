// The card browser drawn in the real page: loading, paging, search, sort, filters, empty and failed answers, the star.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean } from "./kit.mjs";

const env = useServer();

// A browser over "maps" whose every `load` waits until the test answers it; calls are kept in window.__calls.
async function mount(page) {
  await page.evaluate(async () => {
    const { createBrowser, card, thumb, starButton } = await import("/js/core/browse.js");
    window.__calls = [];
    window.__answer = (i, a) => window.__calls[i].done(a);
    window.__fail = (i, message) => window.__calls[i].fail(new Error(message));
    const b = createBrowser({
      noun: "maps",
      chips: [{ kind: "state", id: "active", label: "Active" }, { kind: "state", id: "archived", label: "Archived" }, { kind: "flag", id: "mine", label: "Mine" }],
      create: { label: "New map", text: "Start from a blank map", href: "#/maps/new" },
      load: (args) => new Promise((done, fail) => window.__calls.push({ args, done, fail })),
      renderCard: (it) => card({ href: "#/maps/" + it.id, title: it.name, thumb: thumb({ id: it.id }),
        star: starButton({ on: false, name: it.name, onToggle: () => Promise.reject(new Error("favourites are down")) }) }),
    });
    b.el.id = "browser";
    document.body.replaceChildren(b.el);
  });
}

const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.args));
const items = (from, n) => Array.from({ length: n }, (_, i) => ({ id: "map-" + (from + i), name: "Map " + (from + i) }));
const text = (page, sel) => page.locator(sel).first().textContent();

describe("card browser", () => {
  let context, page;
  before(async () => {
    ({ context, page } = await openPage(env.browser, env.server));
    await page.goto("/");
    await page.waitForSelector("input[type=email]");
  });
  after(() => context.close());

  it("loads, pages and draws only the newest answer", async () => {
    await mount(page);
    assert.equal(await page.locator(".browse-grid > .bcard-create").count(), 1);
    assert.equal(await page.locator(".browse-grid > .skel-card").count(), 6);
    assert.deepEqual(await calls(page), [{ state: "active", sort: "updated", dir: "desc", limit: 24, offset: 0 }]);
    await page.evaluate((a) => window.__answer(0, a), { items: items(0, 24), total: 60 });
    await page.locator(".browse-grid > article.bcard").nth(23).waitFor();
    assert.equal(await page.locator(".browse-grid > *").count(), 25);
    assert.equal(await text(page, ".pager-range"), "1 to 24 of 60 · page 1 of 3");
    assert.equal(await page.getByRole("button", { name: "Previous" }).isDisabled(), true);

    await page.getByRole("button", { name: "Next" }).click();
    assert.equal((await calls(page))[1].offset, 24);
    await page.getByRole("button", { name: "Next" }).waitFor({ state: "detached" });
    await page.evaluate(() => window.__answer(1, { items: [{ id: "map-24", name: "Map 24" }], total: 60 }));
    await page.getByText("25 to 25 of 60 · page 2 of 3").waitFor();

    // A slow earlier answer arriving after a newer one changes nothing.
    await page.selectOption("select[aria-label=Sort]", "name");
    await page.selectOption("select[aria-label=Sort]", "created");
    const asked = await calls(page);
    assert.deepEqual([asked[2].sort, asked[2].dir, asked[2].offset], ["name", "asc", 0]);
    assert.deepEqual([asked[3].sort, asked[3].dir], ["created", "desc"]);
    await page.evaluate(() => window.__answer(3, { items: [{ id: "new", name: "Newest answer" }], total: 1 }));
    await page.getByText("Newest answer").waitFor();
    await page.evaluate(() => window.__answer(2, { items: [{ id: "old", name: "Older answer" }], total: 1 }));
    await page.waitForTimeout(100);
    assert.equal(await page.getByText("Older answer").count(), 0);
    assert.equal(await text(page, ".pager-range"), "1 in all");
    await clean(page);
  });

  it("searches after a pause, sorts with its natural direction and clears filters", async () => {
    await mount(page);
    await page.evaluate(() => window.__answer(0, { items: [], total: 0 }));
    await page.getByText("No maps yet").waitFor();
    assert.ok((await text(page, "#browser")).includes("When there are maps, they appear here."));

    const box = page.getByRole("searchbox", { name: "Search maps" });
    await box.click();
    await page.keyboard.type("pal");
    await page.waitForTimeout(150);
    assert.equal((await calls(page)).length, 1, "nothing before 300 ms");
    await page.waitForFunction(() => window.__calls.length === 2);
    assert.deepEqual((await calls(page))[1], { state: "active", sort: "updated", dir: "desc", limit: 24, offset: 0, q: "pal" });
    await page.keyboard.type("m");
    await page.waitForFunction(() => window.__calls.length === 3);
    assert.equal((await calls(page))[2].q, "palm", "typing goes on in the same box");
    assert.equal(await box.inputValue(), "palm");

    await page.selectOption("select[aria-label=Sort]", "name");
    const dir = page.locator(".sort-bar button");
    assert.equal((await dir.textContent()).trim(), "A to Z");
    assert.equal(await dir.getAttribute("title"), "Direction: A to Z. Press to reverse.");
    await dir.click();
    assert.equal((await page.locator(".sort-bar button").textContent()).trim(), "Z to A");
    assert.equal((await calls(page)).at(-1).dir, "desc");

    assert.equal(await page.getByRole("button", { name: "Clear", exact: true }).count(), 0);
    await page.getByRole("button", { name: "Mine" }).click();
    assert.equal(await page.getByRole("button", { name: "Mine" }).getAttribute("aria-pressed"), "true");
    assert.equal((await calls(page)).at(-1).mine, true);
    const n = (await calls(page)).length;
    await page.evaluate((i) => window.__answer(i, { items: [], total: 0 }), n - 1);
    await page.getByText("No maps match").waitFor();
    assert.ok((await text(page, "#browser")).includes("Try other words, or clear the filters."));
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    const cleared = (await calls(page)).at(-1);
    assert.deepEqual([cleared.mine, cleared.q, cleared.sort, cleared.dir], [undefined, "palm", "name", "desc"]);
    assert.equal(await page.getByRole("button", { name: "Mine" }).getAttribute("aria-pressed"), "false");
    await clean(page);
  });

  it("shows a failed load, and puts a star back when saving it fails", async () => {
    await mount(page);
    await page.evaluate(() => window.__fail(0, "the list is down"));
    await page.locator(".toast", { hasText: "the list is down" }).waitFor();
    await page.locator("#browser .error-panel").waitFor();
    await page.locator("#browser .error-panel").getByRole("button", { name: "Try again" }).click();
    assert.equal((await calls(page)).length, 2);
    await page.evaluate(() => window.__answer(1, { items: [{ id: "a", name: "Alpha" }, { id: "b", name: "Beta" }, { id: "a", name: "Alpha again" }], total: 3 }));
    const star = page.getByRole("button", { name: "Favorite: Alpha", exact: true });
    assert.equal(await star.getAttribute("title"), "Add to favorites");
    await star.click();
    await page.locator(".toast", { hasText: "favourites are down" }).waitFor();
    assert.equal(await star.getAttribute("aria-pressed"), "false");
    assert.equal(await star.getAttribute("title"), "Add to favorites");
    // The artwork comes from the id: the same id draws the same picture, another id another one.
    const art = await page.$$eval("#browser .bthumb svg.contours", (els) => els.map((e) => e.innerHTML));
    assert.equal(art.length, 3);
    assert.equal(art[0], art[2]);
    assert.notEqual(art[0], art[1]);
    await clean(page);
  });
});
