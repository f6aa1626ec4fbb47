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

  // Each text node is written between quotes, so where one text ends and the next begins shows too.
  it("draws each Markdown form as the same nodes", async () => {
    const { context, page } = await signedOutPage();
    const md = [
    ["plain lines join into one paragraph","one\ntwo  \n  three","","<p>'one two three'</p>"],
    ["blank lines split paragraphs, CRLF and CR read as breaks","a\r\n\r\nb\rc\n\n\n","","<p>'a'</p><p>'b c'</p>"],
    ["empty text","","",""],
    ["missing text",null,"",""],
    ["code, strong, em and nesting","`a*b*` and **bold *no* `x`** and *it **no*** end","","<p><code>'a*b*'</code>' and *'<em>'bold '</em>'no'<em>' '<code>'x'</code></em><em>' and '</em>'it '<strong>'no'</strong>'* end'</p>"],
    ["unclosed marks stay text","**open and *half and `tick and [link](","","<p>'*'<em>'open and '</em>'half and `tick and [link]('</p>"],
    ["safe, mail and unsafe links","[w](https://e.com/a_(b)) [m](MAILTO:x@y.z) [j](javascript:alert(1)) [d](data:x) [](http://e.com) [s]( https://t.com )","","<p><a href=\"https://e.com/a_(b)\" target=\"_blank\" rel=\"noopener noreferrer\">'w'</a>' '<a href=\"MAILTO:x@y.z\" target=\"_blank\" rel=\"noopener noreferrer\">'m'</a>' ''j'' ''d'' '<a href=\"http://e.com\" target=\"_blank\" rel=\"noopener noreferrer\">''</a>' [s]( https://t.com )'</p>"],
    ["app links refused without the option","[m](#/maps/new) [n](#/nope)","","<p>'m'' ''n'</p>"],
    ["app links let through by the option","[m](#/maps/new) [n](#/nope) [**b**](#/maps/new) [](#/maps/new)","app","<p><a href=\"#/maps/new\">'m'</a>' ''n'' '<a href=\"#/maps/new\">'**b**'</a>' '<a href=\"#/maps/new\">''</a></p>"],
    ["headings one to seven marks","# one\n## two\n### three\n#### four\n##### five\n###### six\n####### seven\n#no space\n# **b** [l](https://e.com)","","<h2>'one'</h2><h3>'two'</h3><h4>'three'</h4><h5>'four'</h5><h6>'five'</h6><h6>'six'</h6><p>'####### seven #no space'</p><h2><strong>'b'</strong>' '<a href=\"https://e.com\" target=\"_blank\" rel=\"noopener noreferrer\">'l'</a></h2>"],
    ["rules and dashes","---\n-----   \n--\n- --","","<hr></hr><hr></hr><p>'--'</p><ul><li>'--'</li></ul>"],
    ["fences, empty and unclosed","```js\nlet a = `x` **y**\n\n  kept\n```\n```\n```\ntext\n```\nnever closed","","<pre class=\"code\"><code>'let a = `x` **y**\\n\\n  kept'</code></pre><pre class=\"code\"><code>''</code></pre><p>'text'</p><pre class=\"code\"><code>'never closed'</code></pre>"],
    ["quotes nest to five, deeper stays text","> a\n>> b\n> > > c\n> > > > > > > d\n>\n> e\n\nafter","","<blockquote><p>'a'</p><blockquote><p>'b'</p><blockquote><p>'c'</p><blockquote><blockquote><p>'>> d'</p></blockquote></blockquote></blockquote></blockquote><p>'e'</p></blockquote><p>'after'</p>"],
    ["quote lines with and without space",">a\n   > b *c*\n> > x\n> y","","<blockquote><p>'a b '<em>'c'</em></p><blockquote><p>'x'</p></blockquote><p>'y'</p></blockquote>"],
    ["lists keep their first kind","- a\n* b\n1. c\n\n2) d\n3. e **f**\n- g\n\n-nolist\n1.nolist","","<ul><li>'a'</li><li>'b'</li><li>'c'</li></ul><ol><li>'d'</li><li>'e '<strong>'f'</strong></li><li>'g'</li></ol><p>'-nolist 1.nolist'</p>"],
    ["a paragraph stops at a block","text\n# head\ntext\n- item\ntext\n> q\ntext\n---\ntext\n```\ncode\n```","","<p>'text'</p><h2>'head'</h2><p>'text'</p><ul><li>'item'</li></ul><p>'text'</p><blockquote><p>'q'</p></blockquote><p>'text'</p><hr></hr><p>'text'</p><pre class=\"code\"><code>'code'</code></pre>"],
    ["tables drawn when asked","| A | *B* |\n|---|:--:|\n| 1 | [j](#/maps/new) |\n|2|`x`|\n| wide | row | extra |\nafter","tables","<table class=\"md-table\"><thead><tr><th scope=\"col\">'A'</th><th scope=\"col\"><em>'B'</em></th></tr></thead><tbody><tr><td>'1'</td><td><a href=\"#/maps/new\">'j'</a></td></tr><tr><td>'2'</td><td><code>'x'</code></td></tr><tr><td>'wide'</td><td>'row'</td><td>'extra'</td></tr></tbody></table><p>'after'</p>"],
    ["a table needs its divider and both ends","| a | b |\n| x | y |\n\n| a |\n|:|\n\n| a |\n| - |\n\n a | b\n --|--","tables","<p>'| a | b |'</p><p>'| x | y |'</p><p>'| a |'</p><p>'|:|'</p><table class=\"md-table\"><thead><tr><th scope=\"col\">'a'</th></tr></thead><tbody></tbody></table><p>'a | b --|--'</p>"],
    ["a header alone and rows that end the paragraph","para\n| h |\n| --- |\n\n| h |\n|---|","tables","<p>'para'</p><table class=\"md-table\"><thead><tr><th scope=\"col\">'h'</th></tr></thead><tbody></tbody></table><table class=\"md-table\"><thead><tr><th scope=\"col\">'h'</th></tr></thead><tbody></tbody></table>"],
    ["tables as text unless asked","| A | B |\n|---|---|\n| 1 | 2 |","","<p>'| A | B | |---|---| | 1 | 2 |'</p>"],
    ["html stays text","<img src=x onerror=\"x()\"> &amp; <b>b</b>","both","<p>'<img src=x onerror=\"x()\"> &amp; <b>b</b>'</p>"],
    ];
    const spans = [
    ["inline spans and links","a **b** `c` [d](https://e.com) [f](#/maps/new)","app","'a '<strong>'b'</strong>' '<code>'c'</code>' '<a href=\"https://e.com\" target=\"_blank\" rel=\"noopener noreferrer\">'d'</a>' '<a href=\"#/maps/new\">'f'</a>"],
    ["inline leaves block marks","# not a heading\n- or a list","app","'# not a heading\\n- or a list'"],
    ["inline of nothing",null,"",""],
    ];
    const got = await page.evaluate(async ([mdRows, spanRows]) => {
      const { markdown, inline } = await import("/js/core/markdown.js");
      const text = (d) => "'" + d.replace(/\\/g, "\\\\").replace(/\n/g, "\\n").replace(/'/g, "\\'") + "'";
      const shape = (n) => n.nodeType === Node.TEXT_NODE ? text(n.data) : n.nodeType === Node.DOCUMENT_FRAGMENT_NODE ? [...n.childNodes].map(shape).join("") :
        "<" + n.localName + [...n.attributes].map((a) => ` ${a.name}="${a.value}"`).join("") + ">" + [...n.childNodes].map(shape).join("") + "</" + n.localName + ">";
      const options = (k) => ({
        "": {},
        app: { appLinks: (p) => p === "/maps/new" },
        tables: { tables: true, appLinks: (p) => p === "/maps/new" },
        both: { tables: true, appLinks: () => true },
      })[k];
      return [mdRows.map(([, t, k]) => shape(markdown(t, options(k)))), spanRows.map(([, t, k]) => shape(inline(t, options(k))))];
    }, [md, spans]);
    md.forEach(([name, , , want], i) => assert.equal(got[0][i], want, name));
    spans.forEach(([name, , , want], i) => assert.equal(got[1][i], want, name));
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
