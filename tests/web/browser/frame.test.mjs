// The page frame, sign-in, the router's guards, the frame's menus, language and themes, in chromium.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, apiLogin, api, withToken, insertDocs, ADMIN, lacks } from "./kit.mjs";

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'";

const env = useServer();

describe("page frame", () => {
  it("serves the frame with the policy, the styles and the fonts", async () => {
    const r = await fetch(env.server.base + "/");
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "text/html; charset=utf-8");
    assert.equal(r.headers.get("content-security-policy"), POLICY);
    const html = await r.text();
    assert.match(html, /<div id="app"><p class="boot">Loading Vuo Zurur…<\/p><\/div>/);
    assert.equal((html.match(/<script/g) || []).length, 1);
    const css = await (await fetch(env.server.base + "/app.css")).text();
    assert.match(css, /^@import url\("\/css\/fonts.css"\);/);
    assert.match(css, /@import url\("\/css\/rtl.css"\);\s*(@import url\("\/js\/map\/map.css"\);\s*)?$/);
    const font = await fetch(env.server.base + "/fonts/geist-latin-wght.woff2");
    assert.equal(font.headers.get("content-type"), "font/woff2");
    const lic = await fetch(env.server.base + "/fonts/LICENSE-geist.txt");
    assert.equal(lic.headers.get("content-type"), "text/plain; charset=utf-8");
  });
});

describe("sign-in", () => {
  it("signs in as a new user would, with requests only to this server", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/");
    await page.waitForSelector("input[type=email]");
    assert.equal(new URL(page.url()).hash, "#/signin");
    const text = await page.textContent("body");
    // The line under the name is the installation's tagline, when one is set.
    const tagline = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      return Vuo.state.settings["app.tagline"] || "Welcome back.";
    });
    for (const want of ["Vuo Zurur", tagline, "Forgot your password?"]) assert.ok(text.includes(want), want);
    assert.equal(await page.getAttribute("a[href='#/forgot']", "href"), "#/forgot");
    const signup = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      return Vuo.hasCommand("access.signup") && Vuo.state.meta?.sign_in?.signup === true;
    });
    assert.equal(text.includes("Create an account"), signup);

    await page.fill("input[type=email]", ADMIN.email);
    await page.fill("input[type=password]", "not the password");
    await page.press("input[type=password]", "Enter");
    await page.getByText("wrong email or password").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.token")), null);

    await page.fill("input[type=password]", ADMIN.password);
    await page.press("input[type=password]", "Enter");
    await page.getByRole("heading", { name: "Welcome back, Administrator" }).waitFor();
    assert.equal(new URL(page.url()).hash, "#/");
    assert.match(await page.evaluate(() => localStorage.getItem("vuo.token")), /^vuo_[0-9a-f]{64}$/);
    assert.ok((await page.textContent("body")).includes("Your latest work, and anything that needs you."));
    assert.equal(await page.title(), "Home · Vuo Zurur");
    for (const r of page.requests) {
      const u = new URL(r.url());
      assert.equal(u.origin, env.server.base, r.url());
      if (r.resourceType() === "font") assert.ok(u.pathname.startsWith("/fonts/"), u.pathname);
    }
    await clean(page);
    await context.close();
  });
});

describe("router", () => {
  it("sends a signed-out visitor to sign in and back", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/#/jobs?status=failed");
    await page.waitForSelector("input[type=email]");
    assert.equal(new URL(page.url()).hash, "#/signin?next=%2Fjobs");
    await page.fill("input[type=email]", ADMIN.email);
    await page.fill("input[type=password]", ADMIN.password);
    await page.press("input[type=password]", "Enter");
    await page.waitForSelector(".topbar");
    await page.getByRole("heading", { name: "Jobs", exact: true }).waitFor();
    assert.equal(new URL(page.url()).hash, "#/jobs");
    await clean(page);
    await context.close();
  });

  it("keeps next inside the app", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    for (const [next, want] of [["https://evil.example", "#/"], ["//evil.example", "#//evil.example"]]) {
      const { context, page } = await openPage(env.browser, env.server);
      await page.goto("/#/signin?next=" + encodeURIComponent(next));
      await page.fill("input[type=email]", ADMIN.email);
      await page.fill("input[type=password]", ADMIN.password);
      await page.press("input[type=password]", "Enter");
      await page.waitForSelector(".topbar");
      const u = new URL(page.url());
      assert.equal(u.origin, env.server.base);
      assert.equal(u.hash, want);
      await clean(page);
      await context.close();
    }
  });

  it("shows a missing page and asks before leaving unsaved changes", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/users/%E0");
    await page.getByText("That page does not exist").waitFor();
    const text = await page.textContent(".page");
    assert.ok(text.includes("The address may be mistyped, or the page has moved."));
    assert.ok(text.includes("Go to the start page"));

    await page.goto("/#/roles/new");
    await page.waitForSelector("form input");
    await page.locator("form input[type=text]").first().fill("Changed");
    const asked = [];
    page.on("dialog", (d) => {
      asked.push(d.message());
      d.dismiss();
    });
    await page.evaluate(() => { location.hash = "#/"; });
    await page.waitForTimeout(300);
    assert.deepEqual(asked, ["You have unsaved changes. Leave this page without saving?"]);
    assert.equal(new URL(page.url()).hash, "#/roles/new");
    assert.equal(await page.locator("form input[type=text]").first().inputValue(), "Changed");
    await page.evaluate(() => { location.hash = "#/users"; });
    await page.waitForTimeout(300);
    assert.equal(asked.length, 2);
    assert.equal(new URL(page.url()).hash, "#/roles/new");
    await clean(page);
    await context.close();
  });

  it("starts the next page before the old one goes, with the title it sets meanwhile, and follows where it sends", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/jobs");
    await page.locator(".page .page-header").first().waitFor();
    const seen = await page.evaluate(async () => {
      const { Vuo } = await import("/js/core/vuo.js");
      const old = document.querySelector(".page");
      const shown = (text) => new Promise((resolve) => {
        const check = () => {
          if (document.querySelector(".page p.probe")?.textContent !== text) return false;
          observer.disconnect();
          resolve();
          return true;
        };
        const observer = new MutationObserver(check);
        observer.observe(document.body, { childList: true, subtree: true });
        check();
      });
      const probe = (text) => Object.assign(document.createElement("p"), { className: "probe", textContent: text });
      let oldAtStart = null;
      Vuo.route("/probe", { title: "Probe", render: (ctx) => {
        oldAtStart = old.isConnected;
        ctx.setTitle("Probe, named by itself");
        return probe("Probe page");
      } });
      Vuo.route("/probe-away", { title: "Away", render: () => {
        Vuo.go("/probe-later", { replace: true });
        return probe("Never shown");
      } });
      Vuo.route("/probe-later", { title: "Later", render: () => probe("Sent here") });
      location.hash = "#/probe";
      await shown("Probe page");
      const first = { oldAtStart, oldGone: !old.isConnected, title: document.title };
      location.hash = "#/probe-away";
      await shown("Sent here");
      await new Promise((r) => setTimeout(r, 100));
      return { first, hash: location.hash, pages: document.querySelectorAll(".page").length, never: document.body.textContent.includes("Never shown"), title: document.title };
    });
    assert.equal(seen.first.oldAtStart, true, "the page starts while the old one is still shown");
    assert.equal(seen.first.oldGone, true);
    assert.match(seen.first.title, /^Probe, named by itself · /);
    assert.equal(seen.hash, "#/probe-later");
    assert.equal(seen.pages, 1);
    assert.equal(seen.never, false);
    assert.match(seen.title, /^Later · /);
    await clean(page);
    await context.close();
  });

  it("moves the focus to each page it draws unless the person chose something else meanwhile", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "marketplace.browse"], resource: "listings" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/");
    const go = (hash) => page.evaluate((h) => { location.hash = h; }, hash);
    const onPage = (hash) => page.waitForFunction((h) => location.hash === h && document.activeElement === document.querySelector(".outlet > .page"), hash);
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // From nothing in particular, from the search box, and from a sidebar entry: the drawn page takes the focus.
    await go("#/users");
    await onPage("#/users");
    await page.keyboard.press("Control+k");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Search");
    await go("#/roles");
    await onPage("#/roles");
    await page.locator(".sidebar .nav-link", { hasText: "Users" }).click();
    await onPage("#/users");
    // Tab goes on from the page itself.
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.querySelector(".outlet").contains(document.activeElement)), "the next stop is inside the page");

    // The search box focused while a page is still loading keeps the focus once the page is drawn.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/js/pages-work/marketplace.js", async (route) => { await held; await route.continue(); });
    await go("#/marketplace");
    await page.locator(".outlet .page-loading").waitFor();
    await page.keyboard.press("Control+k");
    release();
    await page.locator(".mk-browse").waitFor();
    await frames();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Search");
    await page.unroute("**/js/pages-work/marketplace.js");
    // A page left before it is drawn never takes the focus from the one after it.
    await go("#/roles");
    await go("#/users");
    await onPage("#/users");
    await frames();
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector(".outlet > .page")), true);
    await clean(page);
    await context.close();
  });
});

describe("frame", () => {
  it("keeps the current sidebar entry in view without moving it when it is seen already", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server, { viewport: { width: 1280, height: 420 } });
    await withToken(page, token, "/");
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const place = () => page.evaluate(() => {
      const side = document.querySelector(".sidebar");
      const box = side.getBoundingClientRect();
      const a = side.querySelector(".nav-link.is-current").getBoundingClientRect();
      return { inView: a.top >= box.top - 1 && a.bottom <= box.bottom + 1, scrollTop: side.scrollTop };
    });
    const links = await page.$$eval(".sidebar .nav-link", (els) => els.map((e) => e.dataset.route));
    const last = links[links.length - 1];
    const second = links[1];
    const cases = [
      ["the last entry, below the fold", last, (now, before) => now > before],
      ["home, above it again", "/", (now, before) => now < before],
      ["an entry already in view", second, (now, before) => now === before],
    ];
    assert.ok(await page.evaluate(() => document.querySelector(".sidebar").scrollHeight > document.querySelector(".sidebar").clientHeight), "the sidebar scrolls");
    let before = (await place()).scrollTop;
    for (const [name, route, moved] of cases) {
      await page.evaluate((r) => { location.hash = "#" + r; }, route);
      await page.waitForFunction((r) => document.querySelector(".sidebar .nav-link.is-current")?.dataset.route === r, route);
      await frames();
      const p = await place();
      assert.ok(p.inView, name + ": in view");
      assert.ok(moved(p.scrollTop, before), name + ": scrolled from " + before + " to " + p.scrollTop);
      before = p.scrollTop;
    }
    await clean(page);
    await context.close();
  });

  it("lays out the sidebar, folds it and slides it in", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/");
    const first = await page.locator(".sidebar .nav-link").first().textContent();
    assert.equal(first.trim(), "Home");
    const sections = await page.$$eval(".sidebar .nav-section", (els) => els.map((e) => e.dataset.section));
    const order = ["data", "imagery", "label", "models", "maps", "activity", "admin"];
    assert.deepEqual(sections, order.filter((s) => sections.includes(s)));
    const inSection = async (id) => page.$$eval(`.sidebar .nav-section[data-section=${id}] .nav-link`, (els) => els.map((e) => e.textContent.trim()));
    assert.ok((await inSection("activity")).includes("Jobs"));
    for (const l of ["Users", "Roles", "Administration"]) assert.ok((await inSection("admin")).includes(l), l);
    const routes = await page.$$eval(".sidebar .nav-link", (els) => els.map((e) => e.dataset.route));
    for (const r of ["/files", "/api_tokens", "/uploads", "/mfa_factors"]) assert.ok(!routes.includes(r), r);

    const users = await (await fetch(env.server.base + "/api/v1/users?limit=1", { headers: { Authorization: "Bearer " + token } })).json();
    await page.goto("/#/users/" + users.items[0].id);
    await page.waitForSelector(".crumbs");
    assert.equal((await page.textContent(".crumbs li:first-child")).trim(), "Users");
    assert.equal((await page.textContent(".sidebar .nav-link.is-current")).trim(), "Users");

    await page.click(".menu-btn");
    assert.equal(await page.evaluate(() => document.body.classList.contains("nav-collapsed")), true);
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.sidebar")), "collapsed");
    await page.click(".menu-btn");
    await page.setViewportSize({ width: 800, height: 860 });
    await page.click(".menu-btn");
    assert.equal(await page.evaluate(() => document.body.classList.contains("nav-open")), true);
    await page.evaluate(() => { location.hash = "#/roles"; });
    await page.waitForFunction(() => !document.body.classList.contains("nav-open"));
    await clean(page);
    await context.close();
  });

  it("searches pages at once and documents after a pause", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/");
    const searches = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/v1/search") searches.push(r.url()); });
    await page.keyboard.press("Control+k");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Search");
    await page.keyboard.type("u");
    await page.getByText("Go to").waitFor();
    await page.waitForTimeout(400);
    assert.equal(searches.length, 0);
    await page.keyboard.type("s");
    await page.waitForTimeout(100);
    assert.equal(searches.length, 0, "nothing before 200 ms");
    await page.getByText("Results").waitFor();
    assert.equal(searches.length, 1);
    assert.equal(new URL(searches[0]).searchParams.get("limit"), "8");
    // A page opened from the sidebar still takes the focus once drawn.
    await page.locator(".sidebar .nav-link", { hasText: "Roles" }).click();
    await page.waitForFunction(() => document.activeElement?.classList.contains("page") && location.hash === "#/roles");
    await clean(page);
    await context.close();
  });

  it("counts a full bell as 99+", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami", resource: "notifications" })) return;
    const me = (await api(env.server, env.admin, "POST", "commands/auth.whoami", {})).data;
    const rows = Array.from({ length: 150 }, (_, i) => ({ user: me.user.id, level: "info", title: "Note " + i, body: "", link: null, read: false }));
    insertDocs(env.server, "notifications", rows, { org: me.user.org });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    const bell = page.locator(".topbar .bell");
    await page.locator(".bell-count", { hasText: "99+" }).waitFor();
    assert.equal(await bell.getAttribute("aria-label"), "Notifications, 150 unread");
    await clean(page);
    await context.close();
  });

  it("shows a notification's markup as text in the bell and on the notifications page", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami", resource: "notifications" })) return;
    const me = (await api(env.server, env.admin, "POST", "commands/auth.whoami", {})).data;
    const markup = '<b>bold</b><img src=x onerror="window.__x=1">';
    insertDocs(env.server, "notifications", [{ user: me.user.id, level: "info", title: markup, body: markup, link: null, read: false }], { org: me.user.org });
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, env.admin, "/");
    await page.click(".topbar .bell");
    const item = page.locator(".bell-panel .bell-item").first();
    await item.waitFor();
    assert.equal(await item.locator(".bell-title").textContent(), markup);
    assert.equal(await page.locator(".bell-panel b, .bell-panel img").count(), 0);
    await page.evaluate(() => { location.hash = "#/notifications"; });
    await page.locator(".page", { hasText: "bold</b>" }).first().waitFor();
    assert.equal(await page.locator(".page b, .page img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });

  it("offers the account menu and signs out", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await withToken(page, token, "/");
    await page.click(".account-btn");
    const text = await page.textContent(".topbar .menu-list");
    for (const want of ["Your profile", "Match my device", "Light", "Dark", "Sign out"]) assert.ok(text.includes(want), want);
    assert.equal(await page.getAttribute(".account-btn .avatar", "data-initials"), "A");
    await page.getByRole("menuitemradio", { name: "Dark" }).click();
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(6, 8, 19)");
    await page.click(".account-btn");
    await page.getByRole("menuitemradio", { name: "Match my device" }).click();
    assert.equal(await page.getAttribute("html", "data-theme"), null);
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.theme")), null);
    await page.click(".account-btn");
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await page.waitForSelector("input[type=email]");
    assert.equal(new URL(page.url()).hash, "#/signin");
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.token")), null);
    await clean(page);
    await context.close();
  });
});

describe("language", () => {
  it("turns the page Arabic and right to left, and back", async (t) => {
    if (await lacks(t, env, { command: "auth.whoami" })) return;
    const token = await apiLogin(env.server);
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/favicon.svg");
    await page.evaluate((t) => { localStorage.setItem("vuo.token", t); localStorage.setItem("vuo.lang", "ar"); }, token);
    await page.goto("/");
    await page.waitForSelector(".sidebar .nav-link");
    assert.equal(await page.getAttribute("html", "lang"), "ar");
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    const home = await page.locator(".sidebar .nav-link").first().textContent();
    assert.equal(home.trim(), "الرئيسية");
    await page.evaluate(() => {
      const c = document.createElement("code");
      c.id = "kept";
      c.textContent = "Home";
      const p = document.createElement("p");
      p.id = "unknown";
      p.textContent = "A phrase nobody wrote down";
      document.querySelector(".page").append(c, p);
    });
    await page.waitForTimeout(200);
    assert.equal(await page.textContent("#kept"), "Home");
    assert.equal(await page.textContent("#unknown"), "A phrase nobody wrote down");
    await Promise.all([page.waitForEvent("load"), page.click(".btn-lang")]);
    await page.waitForSelector(".topbar");
    assert.equal(await page.getAttribute("html", "dir"), "ltr");
    await clean(page);
    await context.close();
  });
});
