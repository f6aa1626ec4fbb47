// The toolkit and the API client inside the real page.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useServer, openPage, clean, apiLogin, withToken, lacks } from "./kit.mjs";

const env = useServer();

async function signedOutPage() {
  const opened = await openPage(env.browser, env.server);
  await opened.page.goto("/");
  await opened.page.waitForSelector("input[type=email]");
  return opened;
}

describe("toolkit", () => {
  it("builds elements, keeps Tab in a modal and gives focus back", async () => {
    const { context, page } = await signedOutPage();
    const built = await page.evaluate(async () => {
      const { h } = await import("/js/core/dom.js");
      const b = h("b", { class: ["btn", false, "btn-sm"] }, 0, false);
      return [b.className, b.textContent, b.childNodes.length];
    });
    assert.deepEqual(built, ["btn btn-sm", "0", 1]);
    await page.evaluate(async () => {
      const { ui } = await import("/js/core/ui.js");
      const opener = ui.button({ label: "Opener" });
      opener.id = "opener";
      document.body.append(opener);
      opener.focus();
      window.__closed = null;
      ui.modal({ title: "Test", content: [ui.h("input", { id: "one" }), ui.h("input", { id: "two" })], actions: [ui.button({ label: "Last", class: "last" })], onClose: (r) => { window.__closed = r ?? "closed"; } });
    });
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
    assert.equal(await focused(), "one");
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => !!document.activeElement.closest(".modal")), "focus stays in the dialog");
    }
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.__closed), "closed");
    assert.equal(await focused(), "opener");
    await clean(page);
    await context.close();
  });

  it("times toasts, leaves an empty secret out and strips nothing that says something", async () => {
    const { context, page } = await signedOutPage();
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.evaluate(async () => {
      const { ui } = await import("/js/core/ui.js");
      ui.toast("plain");
      ui.toast("bad", "danger");
    });
    await page.clock.runFor(4400);
    assert.equal(await page.locator(".toast").count(), 2);
    await page.clock.runFor(200);
    assert.deepEqual(await page.$$eval(".toast", (els) => els.map((e) => e.textContent.trim())), ["bad"]);
    await page.clock.runFor(3500);
    assert.equal(await page.locator(".toast").count(), 0);
    const values = await page.evaluate(async () => {
      const { ui } = await import("/js/core/ui.js");
      const f = ui.form([{ name: "name", kind: "text" }, { name: "key", kind: "secret" }], { name: "n", key: "********" }, { editing: true });
      return [f.getValues(), f.el.querySelector("input[type=password]").value, f.el.querySelector("input[type=password]").placeholder];
    });
    assert.deepEqual(values, [{ name: "n" }, "", "Leave empty to keep it as it is"]);
    await context.close();

    const second = await signedOutPage();
    const p2 = second.page;
    await p2.route("**/api/v1/things?*", (route) => {
      const status = new URL(route.request().url()).searchParams.get("status");
      const all = p2.__statuses;
      const total = status ? all.filter((s) => s === status).length : all.length;
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ items: [], total, limit: 1, offset: 0 }) });
    });
    const strip = async (statuses) => {
      p2.__statuses = statuses;
      return p2.evaluate(async () => {
        const { ui } = await import("/js/core/ui.js");
        const res = { name: "things", title: "Things", fields: [{ name: "status", kind: "enum", values: ["ready", "failed", "running"] }] };
        const el = await ui.statusStrip(res);
        return el ? [...el.querySelectorAll(".glance-cell")].map((c) => [c.textContent, c.classList.contains("is-warn")]) : null;
      });
    };
    assert.equal(await strip(["ready", "ready"]), null);
    assert.deepEqual(await strip(["failed", "failed"]), [["2All things", false], ["2Failed", true]]);
    await clean(p2);
    await second.context.close();
  });

  it("renders Markdown as nodes only", async () => {
    const { context, page } = await signedOutPage();
    const out = await page.evaluate(async () => {
      const { markdown } = await import("/js/core/markdown.js");
      const box = document.createElement("div");
      box.append(markdown("> > > > > > deep\n\n[x](javascript:alert(1)) and [y](https://example.com)\n\n<img src=x onerror=\"window.__x=1\">"));
      document.body.append(box);
      let depth = 0;
      for (let n = box.querySelector("blockquote"); n; n = n.querySelector(":scope > blockquote")) depth++;
      const links = [...box.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.rel]);
      return { depth, deepest: box.querySelectorAll("blockquote")[4].textContent, links, imgs: box.querySelectorAll("img").length, text: box.textContent };
    });
    assert.equal(out.depth, 5);
    assert.match(out.deepest, /deep/);
    assert.deepEqual(out.links, [["y", "https://example.com", "noopener noreferrer"]]);
    assert.ok(out.text.includes("x and y"));
    assert.equal(out.imgs, 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });
});

describe("API client", () => {
  it("turns failures into VuoErrors", async () => {
    const { context, page } = await signedOutPage();
    await page.route("**/api/v1/fail502", (r) => r.fulfill({ status: 502, contentType: "text/plain", body: "bad gateway" }));
    await page.route("**/api/v1/fail500", (r) => r.fulfill({ status: 500, body: "" }));
    await page.route("**/api/v1/refused", (r) => r.abort("connectionrefused"));
    const errs = await page.evaluate(async () => {
      const { api } = await import("/js/core/api.js");
      const out = [];
      for (const p of ["fail502", "fail500", "refused"]) {
        try {
          await api.get(p);
        } catch (e) {
          out.push([e.name, e.message, e.code, e.status]);
        }
      }
      return out;
    });
    assert.deepEqual(errs, [["VuoError", "bad gateway", "error", 502], ["VuoError", "Something went wrong (500).", "error", 500],
      ["VuoError", "Cannot reach the server. Check your connection and try again.", "network", 0]]);
    await context.close();
  });

  it("drops a refused saved token at start without a reload", async () => {
    const { context, page } = await openPage(env.browser, env.server);
    await page.goto("/favicon.svg");
    await page.evaluate(() => localStorage.setItem("vuo.token", "vuo_" + "0".repeat(64)));
    let loads = 0;
    page.on("load", () => loads++);
    await page.goto("/");
    await page.waitForSelector("input[type=email]");
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.token")), null);
    assert.equal(loads, 1, "no second reload");
    await clean(page);
    await context.close();
  });

  it("reloads into sign-in with the way back when the session ends", async (t) => {
    if (await lacks(t, env, { command: ["auth.whoami", "auth.logout"] })) return;
    const { context, page } = await openPage(env.browser, env.server);
    const token = await apiLogin(env.server);
    await withToken(page, token, "/roles");
    await fetch(env.server.base + "/api/v1/commands/auth.logout", { method: "POST", headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" }, body: "{}" });
    await Promise.all([page.waitForEvent("load"), page.evaluate(async () => {
      const { api } = await import("/js/core/api.js");
      await api.get("roles").catch(() => {});
    })]);
    await page.waitForSelector("input[type=email]");
    assert.equal(new URL(page.url()).hash, "#/signin?next=" + encodeURIComponent("/roles"));
    await clean(page);
    await context.close();
  });

  it("retries the live stream after 1, 2, 4, 8, 16, 30 and 30 seconds", async () => {
    const { context, page } = await signedOutPage();
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const tickets = [];
    await page.route("**/api/v1/stream-ticket", (r) => {
      tickets.push(Date.now());
      r.fulfill({ status: 503, contentType: "application/json", body: '{"error":{"code":"unavailable","message":"down"}}' });
    });
    await page.evaluate(async () => {
      const { api } = await import("/js/core/api.js");
      window.__stop = api.stream("", () => {});
    });
    const counts = [];
    // The page schedules each retry when it has read the refusal, in real time: wait for that, however
    // loaded the machine, before the paused clock moves on.
    const settled = async (n) => {
      for (let waited = 0; tickets.length < n && waited < 10000; waited += 20) await page.waitForTimeout(20);
      await page.waitForTimeout(250);
    };
    await settled(1);
    for (const step of [1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
      await page.clock.runFor(step - 10);
      await page.waitForTimeout(50);
      const before = tickets.length;
      await page.clock.runFor(20);
      await settled(before + 1);
      counts.push([before, tickets.length]);
    }
    assert.deepEqual(counts, [[1, 2], [2, 3], [3, 4], [4, 5], [5, 6], [6, 7], [7, 8]]);
    await page.evaluate(() => window.__stop());
    await context.close();
  });
});
