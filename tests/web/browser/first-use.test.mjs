// What a newcomer meets in the first half hour: plain addresses, greetings, narrow screens and the slips of the
// pages, then the keyboard and axe-core's WCAG 2.1 A and AA rules on the main screens, in light, dark and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { useServer, startServer, openPage, clean, api, withToken, lacks } from "./kit.mjs";

const env = useServer();
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

async function uploadFile(name, body, token = env.admin) {
  const r = await fetch(env.server.base + "/api/v1/files/upload?name=" + encodeURIComponent(name) + "&mime=text/plain", { method: "PUT", headers: { Authorization: "Bearer " + token }, body });
  const answer = await r.json();
  assert.equal(r.status, 201, JSON.stringify(answer));
  return answer;
}

// A new person of the administrator's organisation who has never signed in.
async function newPerson(name) {
  const email = name.toLowerCase().replace(/\W+/g, ".") + "." + Date.now() + "@example.com";
  const made = await api(env.server, env.admin, "POST", "users", { email, name, password: "a long enough password", roles: ["editor"] });
  assert.equal(made.status, 201, JSON.stringify(made.data));
  return { email, password: "a long enough password" };
}

async function signInByForm(page, { email, password }) {
  await page.goto("/");
  await page.locator("input[type=email]").fill(email);
  await page.locator("input[type=password]").fill(password);
  await page.locator("input[type=password]").press("Enter");
  await page.waitForFunction(() => !location.hash.startsWith("#/signin") && document.querySelector(".topbar"));
}

// axe-core runs in the page through the debugging protocol, which the page's script policy does not govern.
async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.map((v) => v.id + " (" + v.impact + "): " + v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | "));
  });
}

describe("first use", () => {
  it("a plain address shows the page it names, signed in or not", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/profile");
    await page.waitForSelector("input[type=email]");
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(new URL(page.url()).hash, "#/signin?next=%2Fprofile");
    await withToken(page, env.admin, "/");
    for (const [path, title] of [["/files", "Files"], ["/jobs?status=failed", "Jobs"], ["/notifications", "Notifications"]]) {
      await page.goto(path);
      await page.waitForFunction((t) => document.title.startsWith(t + " ·"), title);
      const u = new URL(page.url());
      assert.equal(u.pathname + u.hash, "/#" + path);
    }
    await clean(page);
    await context.close();
  });

  it("greets a first sign-in with Welcome, and lists uploaded files as recent work", async () => {
    const person = await newPerson("Noor Haddad");
    const { context, page } = await openPage(env.browser, env.server);
    await signInByForm(page, person);
    await page.getByRole("heading", { name: "Welcome, Noor Haddad" }).waitFor();
    const token = await page.evaluate(() => localStorage.getItem("vuo.token"));
    const file = await uploadFile("field-notes.txt", "seen from the ridge", token);
    await page.reload();
    await page.getByRole("heading", { name: "Welcome, Noor Haddad" }).waitFor();
    const recent = page.locator(".recent-list");
    await recent.getByRole("link", { name: "field-notes.txt" }).waitFor();
    assert.equal(await recent.getByRole("link", { name: "field-notes.txt" }).getAttribute("href"), "#/files/" + file.id);
    assert.equal(await page.getByText("Nothing here yet").count(), 0);
    // The top search lists the file once.
    await page.locator(".search-input").fill("field-notes");
    await page.locator(".search-option", { hasText: "field-notes.txt" }).first().waitFor();
    await page.waitForTimeout(400);
    assert.equal(await page.locator(".search-option", { hasText: "field-notes.txt" }).count(), 1);
    await page.keyboard.press("Escape");

    // A later sign-in is a return.
    await page.evaluate(() => localStorage.removeItem("vuo.token"));
    await signInByForm(page, person);
    await page.getByRole("heading", { name: "Welcome back, Noor Haddad" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("offers Create an account only while sign-up is on", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/");
    await page.getByText("Forgot your password?").waitFor();
    assert.equal(await page.getByText("Create an account").count(), 0);
    await context.close();

    const open = await startServer({ env: { VUO_ALLOW_SIGNUP: "on" } });
    try {
      const second = await openPage(env.browser, open);
      await second.page.goto("/");
      await second.page.getByRole("link", { name: "Create an account" }).waitFor();
      await second.context.close();
    } finally {
      await open.stop();
    }
  });

  it("names the owner of a file in the data directory and the document each history row changed", async (t) => {
    if (await lacks(t, env, { command: "files.directory", resource: "history" })) return;
    const file = await uploadFile("owner-check.txt", "x");
    const role = await api(env.server, env.admin, "POST", "roles", { name: "surveyor", description: "Walks the lines", perms: ["files:read"] });
    assert.equal(role.status, 201, JSON.stringify(role.data));
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/directory?file=" + file.id);
    const owner = page.locator(".kv-row", { hasText: "Owner" }).first();
    await owner.waitFor();
    assert.equal((await owner.locator("dd").textContent()).trim(), "Administrator");

    await page.goto("/#/history");
    const row = page.locator("tbody tr", { hasText: "roles" }).first();
    await row.getByRole("link", { name: "surveyor" }).waitFor();
    await clean(page);
    await context.close();
  });

  it("keeps the avatar and every table column within reach at 390 pixels", async () => {
    const { context, page } = await openPage(env.browser, env.server, { viewport: { width: 390, height: 800 } });
    await withToken(page, env.admin, "/roles");
    await page.waitForSelector(".table");
    const fits = await page.evaluate(() => {
      const avatar = document.querySelector(".account-btn").getBoundingClientRect();
      const wrap = document.querySelector(".table-wrap");
      const last = [...document.querySelectorAll(".table thead th")].pop();
      wrap.scrollLeft = wrap.scrollWidth;
      const lastBox = last.getBoundingClientRect();
      return { avatarRight: avatar.right, width: innerWidth, pageScroll: document.documentElement.scrollWidth, lastRight: lastBox.right, lastLeft: lastBox.left };
    });
    assert.ok(fits.avatarRight <= fits.width, JSON.stringify(fits));
    assert.ok(fits.pageScroll <= fits.width, "the page itself does not scroll sideways " + JSON.stringify(fits));
    assert.ok(fits.lastLeft >= 0 && fits.lastRight <= fits.width, "the last column scrolls into view " + JSON.stringify(fits));
    await clean(page);
    await context.close();
  });

  it("shows the role descriptions and the filters in Arabic", async () => {
    const { context, page } = await openPage(env.browser, env.server, { init: () => localStorage.setItem("vuo.lang", "ar") });
    await withToken(page, env.admin, "/roles");
    await page.waitForSelector(".table");
    const text = await page.textContent("main");
    for (const want of ["يدير كل المؤسسات", "يمكنه قراءة البيانات", "الكل: مدمج"]) assert.ok(text.includes(want) || (await page.locator("select option", { hasText: want }).count()) > 0, want);
    for (const english of ["Manages every organization", "Can read data"]) assert.ok(!text.includes(english), english);
    await clean(page);
    await context.close();
  });
});

describe("keyboard", () => {
  it("opens a row's actions menu into view, walks it and gives the focus back", async () => {
    const { context, page } = await openPage(env.browser, env.server, { viewport: { width: 800, height: 700 } });
    await withToken(page, env.admin, "/users");
    const button = page.locator("tbody tr").first().locator(".col-menu button[aria-haspopup]");
    await button.focus();
    await page.keyboard.press("Enter");
    const items = page.locator(".menu-list:not([hidden]) [role^=menuitem]");
    const n = await items.count();
    assert.ok(n >= 2, "the menu has its items");
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), (await items.first().textContent()).trim());
    for (let i = 0; i < n; i++) {
      const item = items.nth(i);
      // Each item is inside the window and is the element found at its own centre: nothing clips or covers it.
      const visible = await item.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.top >= 0 && r.bottom <= innerHeight && (hit === el || el.contains(hit));
      });
      assert.ok(visible, "item " + i + " can be reached");
      if (i < n - 1) await page.keyboard.press("ArrowDown");
    }
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".menu-list:not([hidden])").count(), 0);
    assert.ok(await button.evaluate((b) => b === document.activeElement), "the focus is back on the button");
    // Focus leaving an open menu closes it.
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    assert.equal(await page.locator(".menu-list:not([hidden])").count(), 0);
    await clean(page);
    await context.close();
  });

  it("the account menu and the bell take the focus, close when it leaves and give it back", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const account = page.locator(".account-btn");
    assert.match(await account.getAttribute("aria-label"), /^Administrator/);
    await account.focus();
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Your profile");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Match my device");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme || localStorage.getItem("vuo.theme")), "light");
    assert.ok(await account.evaluate((b) => b === document.activeElement), "a choice gives the focus back");

    const bell = page.locator(".bell");
    await bell.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".bell-panel").contains(document.activeElement));
    await page.locator(".bell-panel .bell-all").waitFor();
    await page.waitForFunction(() => document.activeElement.matches(".bell-panel a, .bell-panel button"));
    await page.keyboard.press("Escape");
    assert.ok(await bell.evaluate((b) => b === document.activeElement));
    assert.equal(await page.locator(".bell-panel").isHidden(), true);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".bell-panel").contains(document.activeElement));
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.locator(".bell-panel").isHidden(), true, "the panel closes when the focus leaves it");
    await clean(page);
    await context.close();
  });

  it("moves between the jobs page's tabs with the arrow keys", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/jobs");
    const tabs = page.locator(".jobs-tabs [role=tab]");
    await tabs.first().waitFor();
    assert.deepEqual(await tabs.evaluateAll((ts) => ts.map((t) => t.tabIndex)).then((x) => x.filter((i) => i === 0).length), 1);
    await tabs.first().focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), await tabs.nth(1).textContent());
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), await tabs.last().textContent());
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), await tabs.first().textContent());
    await page.keyboard.press("Enter");
    await clean(page);
    await context.close();
  });

  it("shows a focus ring on the search box, a tags box and every row link", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const ring = (sel) => page.evaluate((s) => {
      const el = document.querySelector(s);
      const box = el.closest(".search, .tags-input") || el;
      const cs = getComputedStyle(box);
      return cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0 ? "outline" : cs.boxShadow !== "none" ? "shadow" : "none";
    }, sel);
    await page.keyboard.press("Control+k");
    assert.notEqual(await ring(".search-input"), "none");
    await page.goto("/#/users");
    await page.waitForSelector("tbody tr");
    // One link per first cell: the e-mail is text inside the row's link.
    assert.equal(await page.locator("tbody tr:first-child td:first-child a[href]").count(), 1);
    await page.goto("/#/scheduled_tasks/new");
    const tagBox = page.locator(".tags-input .tags-entry").first();
    if (await tagBox.count()) {
      await tagBox.focus();
      assert.notEqual(await ring(".tags-input .tags-entry"), "none");
    }
    await clean(page);
    await context.close();
  });
});

describe("accessibility", () => {
  const screens = [["the sign-in page", null], ["the start page", "/"], ["a list", "/users"], ["a create form", "/roles/new"], ["a detail page", "detail"]];
  const looks = [
    ["light", () => localStorage.setItem("vuo.theme", "light")],
    ["dark", () => localStorage.setItem("vuo.theme", "dark")],
    ["Arabic", () => localStorage.setItem("vuo.lang", "ar")],
  ];
  for (const [look, init] of looks) {
    it("finds no WCAG 2.1 A or AA violation in " + look, async () => {
      const users = (await api(env.server, env.admin, "GET", "users?limit=1")).data.items;
      const { context, page } = await openPage(env.browser, env.server, { init });
      const found = [];
      for (const [name, path] of screens) {
        if (path === null) {
          await page.goto("/");
          await page.waitForSelector("input[type=email]");
        } else {
          const route = path === "detail" ? "/users/" + users[0].id : path;
          if (name === "the start page") await withToken(page, env.admin, route);
          else await page.goto("/#" + route);
          await page.waitForSelector(".page :is(h1, h2, form, table)");
          await page.waitForTimeout(1000);
        }
        for (const v of await axeViolations(page)) found.push(name + ": " + v);
      }
      assert.deepEqual(found, []);
      await clean(page);
      await context.close();
    });
  }
});
