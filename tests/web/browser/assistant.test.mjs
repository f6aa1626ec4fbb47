// The assistant page, the AI dock and the engine card against the real server, whose language model is a
// small stand-in on loopback speaking the OpenAI chat form, scripted by the newest question.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import { startServer, launch, apiLogin, openPage, clean, api, withToken, lacks, insertDocs } from "./kit.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const LONG = { timeout: 20000 };
const ASK = { command: "assistant.ask" };
const HOSTILE = '<img src=x onerror="window.__x=1">';

// What the stand-in answers: per question, the calls it makes first (one per turn), then its text and a wait.
const SCRIPT = {
  "Say hello": { text: "Hello there." },
  "Look around": { calls: [["vuo_overview", {}]], text: "All looked at.", hold: 4000 },
  "Hold on": { text: "Finally done.", hold: 6000 },
  "Add Bar roads": { calls: [["vuo_create", { resource: "sources", data: { name: "Bar roads" } }]], text: "I asked to add it." },
  "Show the jobs": { calls: [["vuo_show", { path: "/jobs" }]], text: "Here are the jobs." },
  "Show the planted": { calls: [["vuo_show", { path: "/sso?token=vuo_planted" }]], text: "Shown." },
  "Links please": { text: "**Bold** [x](javascript:alert(1)) [s](#/sso?token=x) [m](#/maps/new)" },
  "Hostile": { text: HOSTILE },
};

function standIn() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", async () => {
      let msg = {};
      try {
        msg = JSON.parse(body);
      } catch {
        /* answered with plain text below */
      }
      requests.push({ path: req.url, body: msg });
      const messages = Array.isArray(msg.messages) ? msg.messages : [];
      let lastUser = -1;
      messages.forEach((m, i) => { if (m.role === "user") lastUser = i; });
      const question = lastUser >= 0 ? String(messages[lastUser].content ?? "") : "";
      const turns = messages.slice(lastUser + 1).filter((m) => m.role === "assistant").length;
      const key = Object.keys(SCRIPT).find((k) => question.includes(k));
      const step = key ? SCRIPT[key] : { text: "pong" };
      const calls = step.calls || [];
      const reply = { role: "assistant", content: null };
      if (turns < calls.length) {
        const [name, args] = calls[turns];
        reply.tool_calls = [{ id: "call_" + turns, type: "function", function: { name, arguments: JSON.stringify(args) } }];
      } else {
        if (step.hold) await new Promise((r) => setTimeout(r, step.hold));
        reply.content = step.text;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ id: "x", object: "chat.completion", model: "fake", choices: [{ index: 0, message: reply, finish_reason: reply.tool_calls ? "tool_calls" : "stop" }], usage: { prompt_tokens: 1, completion_tokens: 1 } }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests, port: server.address().port })));
}

const env = {};
before(async () => {
  env.llm = await standIn();
  env.server = await startServer({ env: { VUO_LLM_PROVIDER: "openai", VUO_LLM_URL: `http://127.0.0.1:${env.llm.port}/v1`, VUO_LLM_MODEL: "fake" } });
  env.browser = await launch();
  env.admin = await apiLogin(env.server);
});
after(async () => {
  await env.browser?.close();
  await env.server?.stop();
  env.llm?.server.close();
});

// The bodies of the commands the page sent, parsed.
function sent(page, command) {
  return page.requests.filter((r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/v1/commands/" + command).map((r) => JSON.parse(r.postData() || "{}"));
}

async function person(role, email) {
  const password = "a long enough password";
  const r = await api(env.server, env.admin, "POST", "users", { email, name: role, roles: [role], password });
  assert.equal(r.status, 201, JSON.stringify(r.data));
  return apiLogin(env.server, email, password);
}

async function openAssistant(path = "/assistant", token = env.admin, options) {
  const { context, page } = await openPage(env.browser, env.server, options);
  await withToken(page, token, path);
  return { context, page };
}

const profiles = async () => (await api(env.server, env.admin, "GET", "llm_profiles?limit=50")).data.items;
const byName = async (name) => (await profiles()).find((p) => p.name === name);

async function ask(page, text) {
  const box = page.getByRole("textbox", { name: "Ask the assistant" });
  await box.fill(text);
  await box.press("Enter");
}

// The last assistant bubble once it is finished.
async function finished(page, scope = page) {
  await page.waitForFunction(() => {
    const all = [...document.querySelectorAll(".agent-bubble.is-assistant")];
    const last = all[all.length - 1];
    return last && last.dataset.status && last.dataset.status !== "working" && last.dataset.status !== "stopping";
  }, null, LONG);
  return scope.locator(".agent-bubble.is-assistant").last();
}

describe("registration", () => {
  it("serves the five files as scripts, lists the page once and hides the chat lists", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const r = await fetch(env.server.base + "/js/pages-work/agent-lib.js");
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "text/javascript; charset=utf-8");
    for (const f of ["assistant.js", "dock.js", "agent.js", "connect.js"]) assert.equal((await fetch(env.server.base + "/js/pages-work/" + f)).status, 200, f);
    const { context, page } = await openAssistant("/");
    const links = await page.locator(".sidebar .nav-link").evaluateAll((all) => all.map((a) => [a.textContent.trim(), a.getAttribute("href")]));
    assert.deepEqual(links.filter(([, href]) => href === "#/assistant"), [["Assistant", "#/assistant"]], JSON.stringify(links));
    for (const route of ["/conversations", "/chat_messages", "/knowledge_chunks"]) assert.equal(await page.locator(`.sidebar a[href="#${route}"]`).count(), 0, route);
    await clean(page);
    await context.close();

    const viewer = await person("viewer", "viewer@example.com");
    const v = await openAssistant("/assistant", viewer);
    await v.page.getByText("Ask about your data in plain words. The assistant only sees what you are allowed to see.").waitFor(LONG);
    await clean(v.page);
    await v.context.close();
  });

  it("has no page and no button without the asking command", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openPage(env.browser, env.server);
    await page.route("**/api/v1/meta", async (r) => {
      const res = await r.fetch();
      const meta = await res.json();
      meta.commands = meta.commands.filter((c) => c.name !== "assistant.ask");
      await r.fulfill({ response: res, json: meta });
    });
    await withToken(page, env.admin, "/assistant");
    await page.getByText("That page does not exist").waitFor(LONG);
    assert.equal(await page.locator(".topbar button", { hasText: "Assistant" }).count(), 0);
    await clean(page);
    await context.close();
  });
});

describe("asking on the page", () => {
  it("sends the trimmed question, shows it working, then the answer, and asks on in the same chat", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openAssistant();
    await page.getByText("Ask about your data in plain words. The assistant only sees what you are allowed to see.").waitFor(LONG);
    for (const q of ["What can you do?", "Put circles around my palm trees on a map", "Find palm trees in Al Ain with my model", "Show my failed jobs", "Check that the app is healthy"]) {
      assert.equal(await page.getByRole("button", { name: q }).count(), 1, q);
    }
    const box = page.getByRole("textbox", { name: "Ask the assistant" });
    await box.press("Enter");
    await box.fill("one");
    await box.press("Shift+Enter");
    assert.equal(await box.inputValue(), "one\n");
    await box.fill("");
    assert.equal(sent(page, "assistant.ask").length, 0);
    await box.fill("  Say hello  ");
    await box.press("Enter");
    await page.locator(".agent-bubble.is-user", { hasText: "Say hello" }).waitFor(LONG);
    const first = sent(page, "assistant.ask");
    assert.deepEqual(first, [{ background: true, context: { page: "assistant" }, message: "Say hello" }]);
    await (await finished(page)).getByText("Hello there.").waitFor(LONG);
    await ask(page, "Say hello again");
    await page.waitForFunction(() => document.querySelectorAll(".agent-bubble.is-assistant").length === 2 && document.querySelector(".agent-bubble.is-assistant:last-child")?.dataset.status === "done", null, LONG);
    const second = sent(page, "assistant.ask")[1];
    assert.ok(second.conversation, JSON.stringify(second));
    await page.locator(".agent-chat-link").first().filter({ hasText: "Say hello" }).waitFor(LONG);
    await clean(page);
    await context.close();
  });
});

describe("live steps and stopping", () => {
  it("shows the steps as they happen, reads about once a second and stops when asked", async (t) => {
    if (await lacks(t, env, { command: ["assistant.ask", "assistant.stop"] })) return;
    const { context, page } = await openAssistant();
    await page.getByRole("textbox", { name: "Ask the assistant" }).waitFor(LONG);
    const reads = () => page.requests.filter((r) => r.method() === "GET" && /\/api\/v1\/chat_messages\/[^/?]+$/.test(new URL(r.url()).pathname)).length;
    await ask(page, "Look around");
    await page.getByText("Working… step 1").waitFor(LONG);
    const working = page.locator(".agent-bubble.is-assistant").last();
    await working.locator(".agent-step.is-done", { hasText: "Look at what exists" }).waitFor();
    assert.equal(await working.getByRole("button", { name: "Stop" }).count(), 1);
    const before = reads();
    await page.waitForTimeout(4000);
    const done = await finished(page);
    const during = reads() - before;
    assert.ok(during >= 2 && during <= 6, "reads while working: " + during);
    await done.getByText("All looked at.").waitFor();
    assert.equal(await done.locator(".agent-chips-head").textContent(), "Steps:");
    const chip = done.locator(".agent-chip", { hasText: "Look at what exists" });
    assert.equal(await chip.count(), 1);
    assert.ok((await chip.getAttribute("title")).length > 0);
    const after = reads();
    await page.waitForTimeout(1500);
    assert.equal(reads(), after, "no reads after the end");

    await ask(page, "Hold on");
    const held = page.locator(".agent-bubble.is-assistant").last();
    await held.getByRole("button", { name: "Stop" }).waitFor(LONG);
    const id = await held.getAttribute("data-id");
    await held.getByRole("button", { name: "Stop" }).click();
    await page.getByText("Stopping…").first().waitFor();
    assert.deepEqual(sent(page, "assistant.stop"), [{ message: id }]);
    const stopped = await finished(page);
    assert.equal(await stopped.getByRole("button", { name: "Stop" }).count(), 0);
    await clean(page);
    await context.close();
  });

  it("draws a working answer of an opened chat from its read and keeps that bubble while nothing changes", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openAssistant();
    const chat = await chatWith("Still working", [
      { role: "user", content: "look", status: "done", at: "2026-05-03T00:00:00Z" },
      { role: "assistant", content: "", status: "working", at: "2026-05-03T00:00:01Z", tool_calls: [
        { name: "vuo_list", arguments: { resource: "sources" } },
      ] },
    ]);
    const reads = () => page.requests.filter((r) => r.method() === "GET" && /\/api\/v1\/chat_messages\/[^/?]+$/.test(new URL(r.url()).pathname)).length;
    // The answer's own reads wait until its first drawing is marked, so a read that redraws it cannot come first.
    let release;
    const marked = new Promise((r) => { release = r; });
    await page.route("**/api/v1/chat_messages/*", async (route) => { await marked; await route.continue(); });
    await page.goto("/#/assistant?c=" + chat);
    const bubble = page.locator(".agent-bubble[data-status=working]");
    await bubble.waitFor(LONG);
    // The step it had when the chat was read shows with the bubble's first drawing.
    assert.equal(await bubble.locator(".agent-step").count(), 1);
    await bubble.evaluate((el) => { el.dataset.first = "1"; });
    const from = reads();
    release();
    await page.waitForTimeout(3500);
    assert.ok(reads() - from >= 2, "reads while working: " + (reads() - from));
    assert.equal(await page.locator(".agent-bubble[data-status=working][data-first='1']").count(), 1);
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await clean(page);
    await context.close();
  });

  it("follows an answer again after a reload, and shows a long chat's newest answer last", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openAssistant();
    const answer = page.waitForResponse((r) => r.url().endsWith("/commands/assistant.ask"));
    await ask(page, "Hold on");
    const { conversation } = await (await answer).json();
    await page.reload();
    await page.goto("/#/assistant?c=" + conversation);
    await page.getByText("Working on it…").or(page.getByText(/^Working… step/)).first().waitFor(LONG);
    await (await finished(page)).getByText("Finally done.").waitFor(LONG);

    const rows = [];
    for (let i = 0; i < 250; i++) {
      const at = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace(".000", "");
      rows.push({ role: i % 2 ? "assistant" : "user", content: i % 2 ? "Answer " + i : "Question " + i, status: "done", at });
    }
    const chat = await chatWith("Long chat", rows);
    await page.goto("/#/assistant?c=" + chat);
    await page.locator(".agent-bubble").last().getByText("Answer 249").waitFor(LONG);
    await clean(page);
    await context.close();
  });
});

// A chat made through the API, with rows written into it with sqlite3 as the administrator's.
async function chatWith(title, rows) {
  const made = await api(env.server, env.admin, "POST", "conversations", { title });
  assert.equal(made.status, 201, JSON.stringify(made.data));
  const user = made.data.user;
  insertDocs(env.server, "chat_messages", rows.map((r) => ({ conversation: made.data.id, user, ...r })), { org: made.data.org ?? null });
  return made.data.id;
}

describe("held changes", () => {
  it("leaves a card to press again when the decision failed, and the thread read again keeps its bubbles", async (t) => {
    if (await lacks(t, env, { command: ["assistant.ask", "assistant.decide"] })) return;
    const chat = await chatWith("Refused decision", [
      { role: "user", content: "add one", status: "done", at: "2026-05-02T00:00:00Z" },
      { role: "assistant", content: "Waiting for you.", status: "done", at: "2026-05-02T00:00:01Z", tool_calls: [
        { name: "vuo_create", arguments: { resource: "sources", data: { name: "Never made" } }, pending: true },
      ] },
    ]);
    const { context, page } = await openAssistant("/assistant?c=" + chat);
    const card = page.locator(".agent-approval");
    await card.waitFor(LONG);
    await page.route("**/api/v1/commands/assistant.decide", (r) => r.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ error: { code: "busy", message: "The server is busy." } }) }));
    await page.evaluate(() => document.querySelectorAll(".agent-thread .agent-bubble").forEach((n) => { n.__first = true; }));
    const thread = page.waitForResponse((r) => r.url().includes("/api/v1/chat_messages?"), LONG);
    await card.getByRole("button", { name: "Approve" }).click();
    await page.getByText("The server is busy.").waitFor(LONG);
    await thread;
    await page.waitForFunction(() => !document.querySelector(".agent-approval button:disabled"), null, LONG);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".agent-thread .agent-bubble")].map((n) => n.__first === true)), [true, true]);
    assert.equal(await card.getByRole("button", { name: "Reject" }).isEnabled(), true);
    await clean(page);
    await context.close();
  });

  it("approves one change and rejects another, each press sent once", async (t) => {
    if (await lacks(t, env, { command: ["assistant.ask", "assistant.decide"] })) return;
    const model = await byName("Default model");
    const set = await api(env.server, env.admin, "PATCH", "llm_profiles/" + model.id, { allow_writes: true, ask_before: "every_change" });
    assert.equal(set.status, 200, JSON.stringify(set.data));
    try {
      const { context, page } = await openAssistant();
      await ask(page, "Add Bar roads");
      let done = await finished(page);
      const card = done.locator(".agent-approval");
      await card.getByText("Create in sources").waitFor(LONG);
      assert.equal(await card.locator("pre").textContent(), '{\n  "name": "Bar roads"\n}');
      const id = await done.getAttribute("data-id");
      await page.evaluate(() => {
        // Both buttons must be off before the answer comes back.
        const seen = [];
        window.__decide = seen;
        const [a, r] = document.querySelectorAll(".agent-approval button");
        a.addEventListener("click", () => queueMicrotask(() => seen.push([a.disabled, r.disabled])));
      });
      await card.getByRole("button", { name: "Approve" }).click();
      assert.deepEqual(await page.evaluate(() => window.__decide), [[true, true]]);
      await page.getByText("Approved. The assistant carries on.").waitFor(LONG);
      assert.deepEqual(sent(page, "assistant.decide"), [{ approve: true, continue: true, index: 0, message: id }]);
      await page.waitForFunction(() => [...document.querySelectorAll(".agent-chip")].some((c) => c.textContent === "Create in sources"), null, LONG);
      done = await finished(page);
      const sources = (await api(env.server, env.admin, "GET", "sources?limit=50")).data.items.filter((s) => s.name === "Bar roads");
      assert.equal(sources.length, 1);

      await ask(page, "Add Bar roads");
      await page.waitForFunction(() => document.querySelectorAll(".agent-approval").length === 1 && document.querySelector(".agent-bubble.is-assistant:last-child .agent-approval"), null, LONG);
      await page.locator(".agent-bubble.is-assistant").last().getByRole("button", { name: "Reject" }).click();
      await page.getByText("Rejected.", { exact: true }).waitFor(LONG);
      const chip = page.locator(".agent-chip", { hasText: "Create in sources (rejected)" });
      await chip.waitFor(LONG);
      const colours = await chip.evaluate((c) => [getComputedStyle(c).color, getComputedStyle(document.body).getPropertyValue("--warning")]);
      const probe = await page.evaluate((w) => { const d = document.createElement("span"); d.style.color = w; document.body.append(d); const c = getComputedStyle(d).color; d.remove(); return c; }, colours[1].trim());
      assert.equal(colours[0], probe);
      await clean(page);
      await context.close();
    } finally {
      await api(env.server, env.admin, "PATCH", "llm_profiles/" + model.id, { allow_writes: false });
    }
  });
});

describe("text from data and the pages an answer opens", () => {
  it("shows hostile text literally in the list, bubble, chip and approval card", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const calls = [
      { name: "vuo_list", arguments: { resource: "sources", q: HOSTILE }, ok: true, preview: HOSTILE },
      { name: "vuo_create", arguments: { resource: "sources", data: { name: HOSTILE } }, pending: true },
    ];
    const chat = await chatWith(HOSTILE, [
      { role: "user", content: HOSTILE, status: "done", at: "2026-02-01T00:00:00Z" },
      { role: "assistant", content: HOSTILE, status: "done", at: "2026-02-01T00:00:01Z", tool_calls: calls },
    ]);
    const { context, page } = await openAssistant("/assistant?c=" + chat);
    const bubble = page.locator(".agent-bubble.is-assistant").last();
    await bubble.locator(".agent-approval").waitFor(LONG);
    assert.ok((await page.locator(".agent-chat-link").allTextContents()).includes(HOSTILE));
    assert.equal(await bubble.locator(".agent-md").textContent(), HOSTILE);
    assert.equal(await bubble.locator(".agent-chip").textContent(), `Look for "${HOSTILE}" in sources`);
    assert.ok((await bubble.locator(".agent-approval pre").textContent()).includes('<img src=x onerror=\\"window.__x=1\\">'));
    assert.equal(await page.locator("main img, .agent-page img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await clean(page);
    await context.close();
  });

  it("offers only pages of this app that are not sign-in screens, and the dock opens them at once", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const chat = await chatWith("Pages", [
      { role: "user", content: "pages", status: "done", at: "2026-03-01T00:00:00Z" },
      { role: "assistant", content: "Here.", status: "done", at: "2026-03-01T00:00:01Z", tool_calls: [
        { name: "vuo_show", arguments: { path: "/maps/new" }, ok: true },
        { name: "vuo_show", arguments: { path: "//evil.example/x" }, ok: true },
        { name: "vuo_show", arguments: { path: "/sso?token=vuo_planted" }, ok: true },
        { name: "vuo_create", arguments: { resource: "jobs", data: {} }, ok: true, opens: "/jobs/j1" },
        { name: "vuo_show", arguments: { path: "/sources" }, ok: false },
      ] },
    ]);
    const { context, page } = await openAssistant("/assistant?c=" + chat);
    const bubble = page.locator(".agent-bubble.is-assistant").last();
    await bubble.getByText("Here.").waitFor(LONG);
    assert.deepEqual(await bubble.locator(".agent-actions a").allTextContents(), ["Open the map", "Open the job"]);

    await page.goto("/#/files");
    await page.waitForFunction(() => document.title.startsWith("Files"), null, LONG);
    const token = await page.evaluate(() => localStorage.getItem("vuo.token"));
    await page.locator(".topbar button", { hasText: "Assistant" }).click();
    const box = page.getByRole("textbox", { name: "Ask the AI" });
    await box.waitFor(LONG);
    const moves = [];
    await page.exposeFunction("__moved", (h) => moves.push(h));
    await page.evaluate(() => addEventListener("hashchange", () => window.__moved(location.hash)));
    await box.fill("Show the jobs");
    await box.press("Enter");
    await page.waitForFunction(() => location.hash === "#/jobs", null, LONG);
    await page.waitForFunction(() => !document.querySelector(".agent-dock .agent-bubble[data-status=working]"), null, LONG);
    await box.fill("Show the planted");
    await box.press("Enter");
    await page.locator(".agent-dock .agent-bubble").last().getByText("Shown.").waitFor(LONG);
    await page.waitForTimeout(500);
    assert.deepEqual(moves, ["#/jobs"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("vuo.token")), token);
    await clean(page);
    await context.close();
  });
});

describe("answers drawn", () => {
  it("draws the helper's table and app links, keeps unsafe links as text", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openAssistant();
    const pick = page.getByRole("combobox", { name: "Model" });
    await pick.waitFor(LONG);
    const offline = await byName("Offline helper");
    await pick.selectOption(offline.id);
    await ask(page, "How are my jobs doing?");
    const done = await finished(page);
    await done.locator("table").waitFor(LONG);
    assert.equal(sent(page, "assistant.ask")[0].profile, offline.id);
    assert.deepEqual(await done.locator("th").allTextContents(), ["Status", "Jobs"]);
    const first = await done.locator("tbody tr td:first-child").allTextContents();
    for (const row of ["Queued", "Running", "Failed in the last day"]) assert.ok(first.includes(row), first.join(","));
    const jobs = done.getByRole("link", { name: "Jobs" });
    assert.equal(await jobs.getAttribute("href"), "#/jobs");
    assert.equal(await jobs.getAttribute("target"), null);

    // A chat keeps the engine it began with: the stand-in answers in a new one.
    await pick.selectOption("");
    await page.getByRole("button", { name: "New chat" }).click();
    await ask(page, "Links please");
    const links = await finished(page);
    await links.locator("strong", { hasText: "Bold" }).waitFor(LONG);
    assert.deepEqual(await links.locator("a").evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute("href")])), [["m", "#/maps/new"]]);
    assert.match(await links.locator(".agent-md").textContent(), /x s m$/);
    // Other callers of the Markdown draw as before: no table, no app links.
    const plain = await page.evaluate(async () => {
      const { markdown } = await import("/js/core/markdown.js");
      const d = document.createElement("div");
      d.append(markdown("| a |\n| --- |\n| b |\n\n[m](#/maps/new)"));
      return [d.querySelectorAll("table").length, d.querySelectorAll("a").length];
    });
    assert.deepEqual(plain, [0, 0]);
    await clean(page);
    await context.close();
  });
});

describe("the model line and the engine card", () => {
  it("names the engine, offers the profiles, and falls back for a person who cannot read them", async (t) => {
    if (await lacks(t, env, { command: ASK.command, resource: "llm_profiles" })) return;
    const { context, page } = await openAssistant();
    await page.getByText("Answering with: Default model").waitFor(LONG);
    assert.deepEqual(await page.getByRole("combobox", { name: "Model" }).locator("option").allTextContents(), ["Default", "Default model", "Offline helper"]);
    await clean(page);
    await context.close();

    const editor = await person("editor", "editor@example.com");
    const e = await openAssistant("/assistant", editor);
    await e.page.getByText("Answering with the default helper for your organization.").waitFor(LONG);
    assert.equal(await e.page.getByText("AI engine").count(), 0);
    await clean(e.page);
    await e.context.close();

    const bare = await startServer();
    try {
      const token = await apiLogin(bare);
      const { context: c2, page: p2 } = await openPage(env.browser, bare);
      await withToken(p2, token, "/assistant");
      await p2.getByText("Answering with: Offline helper (built-in helper, no language model)").waitFor(LONG);
      const card = p2.locator(".engine-card");
      await card.getByText("Built-in helper").waitFor(LONG);
      await card.locator(".badge", { hasText: "No AI model" }).waitFor();
      assert.equal(await card.getByRole("button", { name: "Test it" }).count(), 0);
      assert.equal(await card.getByRole("button", { name: "Set up a daily health check" }).count(), 0);
      await clean(p2);
      await c2.close();
    } finally {
      await bare.stop();
    }
  });

  it("shows the compact card, tests the model and sets up the health check once", async (t) => {
    if (await lacks(t, env, { command: ["assistant.ask", "assistant.test_profile"], resource: ["llm_profiles", "scheduled_tasks"] })) return;
    const { context, page } = await openAssistant();
    const card = page.locator(".engine-card");
    await card.getByText("The model the agent thinks with. Both choices run the same agent, tools and approvals.").waitFor(LONG);
    await card.getByText("Default model", { exact: true }).waitFor(LONG);
    await card.locator(".badge", { hasText: "On this computer" }).waitFor();
    await card.getByText("fake", { exact: true }).waitFor();
    await card.getByText("Your data does not leave this computer. It can only read.").waitFor();
    assert.equal(await card.getByRole("link", { name: "Change the engine" }).getAttribute("href"), "#/settings");
    const model = await byName("Default model");
    await card.getByRole("button", { name: "Test it" }).click();
    await page.getByText("It answered: pong").waitFor(LONG);
    assert.deepEqual(sent(page, "assistant.test_profile"), [{ profile: model.id }]);

    const created = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/v1/scheduled_tasks");
    await card.getByRole("button", { name: "Set up a daily health check" }).click();
    const res = await created;
    assert.equal(res.status(), 201);
    const look = page.requests.find((r) => r.method() === "GET" && new URL(r.url()).pathname === "/api/v1/scheduled_tasks");
    const q = new URL(look.url()).searchParams;
    assert.deepEqual([q.get("q"), q.get("limit")], ["Daily AI health check", "5"]);
    assert.deepEqual(JSON.parse(res.request().postData()), {
      args: { context: { page: "scheduled health check" }, message: "Check the health of the system: look at system.stats, system.integrity and the jobs that failed in the last day. Reply with a short report in plain words. If something needs fixing, propose the fix as a change for me to approve. If all is well, say so in one line." },
      at: "07:00", description: "The AI checks the system and the failed jobs, and proposes fixes for you to approve.", enabled: true, name: "Daily AI health check", repeat: "daily", run: "command", target: "assistant.ask",
    });
    await page.getByText("Done. Every morning at 07:00 the AI checks the system and tells you if something needs your approval.").waitFor(LONG);
    await card.getByRole("button", { name: "Set up a daily health check" }).click();
    await page.getByText("The daily health check is already set up. See Scheduled tasks.").waitFor(LONG);
    await clean(page);
    await context.close();
  });
});

describe("knowledge documents and chats", () => {
  it("adds, refuses a PDF, deletes a document, and deletes a chat", async (t) => {
    if (await lacks(t, env, { command: ASK.command, resource: "knowledge_docs" })) return;
    const { context, page } = await openAssistant();
    await page.getByText("No documents yet").waitFor(LONG);
    await page.getByRole("button", { name: "Add a document" }).click();
    const drawer = page.locator(".dialog, [role=dialog]").last();
    await drawer.getByLabel("Title").fill("Palm care");
    await drawer.getByLabel("Text").fill("Palm groves need water every week in summer.");
    const tags = drawer.getByLabel("Tags");
    await tags.fill("palms");
    await tags.press("Enter");
    await drawer.getByRole("button", { name: "Add" }).click();
    await page.getByText("Added.").waitFor(LONG);
    await page.getByRole("cell", { name: "Palm care", exact: true }).waitFor(LONG);
    const docs = (await api(env.server, env.admin, "GET", "knowledge_docs")).data.items;
    assert.equal(docs.length, 1);
    assert.deepEqual([docs[0].title, docs[0].text, docs[0].tags], ["Palm care", "Palm groves need water every week in summer.", ["palms"]]);

    await page.getByRole("button", { name: "Add a document" }).click();
    const again = page.locator(".dialog, [role=dialog]").last();
    await again.getByLabel("Title").fill("A PDF");
    await again.locator("input[type=file]").setInputFiles({ name: "a.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4\n%âãÏÓ\n1 0 obj\n") });
    await page.waitForTimeout(1500);
    await again.getByRole("button", { name: "Add" }).click();
    const refusal = page.getByText("This kind of file cannot be read yet. Paste its text instead.");
    await refusal.first().waitFor(LONG);
    assert.ok(await refusal.first().evaluate((el) => !!el.closest(".form-banner, .field-error, .toast.tone-danger")), "drawn as an error");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: 'Delete "Palm care"' }).click();
    const ask2 = page.locator("[role=dialog]").last();
    await ask2.getByText('Delete "Palm care"').waitFor();
    await ask2.getByRole("button", { name: "Delete" }).click();
    await page.getByText("No documents yet").waitFor(LONG);
    assert.ok(page.requests.some((r) => r.method() === "DELETE" && new URL(r.url()).pathname === "/api/v1/knowledge_docs/" + docs[0].id));

    const chat = await chatWith("To delete", [{ role: "user", content: "bye", status: "done", at: "2026-04-01T00:00:00Z" }]);
    await page.goto("/#/assistant?c=" + chat);
    await page.locator(".agent-bubble.is-user", { hasText: "bye" }).waitFor(LONG);
    await page.getByRole("button", { name: "Delete this chat" }).click();
    const confirm = page.locator("[role=dialog]").last();
    await confirm.getByText("Delete this chat?").waitFor();
    await confirm.getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => !document.querySelector(".agent-bubble"), null, LONG);
    assert.equal((await api(env.server, env.admin, "GET", "conversations/" + chat)).status, 404);
    await clean(page);
    await context.close();
  });
});

// A reload, done once the page groups have registered (the dock listens from then on).
async function reloaded(page) {
  await page.reload();
  await page.waitForSelector(".sidebar .nav-link");
}

describe("the dock", () => {
  it("opens beside a page, asks with the page's context, keeps its chat for the tab and closes with Escape", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openAssistant("/jobs");
    await page.waitForFunction(() => document.title.startsWith("Jobs"), null, LONG);
    const button = page.locator(".topbar button", { hasText: "Assistant" });
    await button.click();
    const dock = page.getByRole("dialog", { name: "AI" });
    await dock.waitFor(LONG);
    const box = dock.getByRole("textbox", { name: "Ask the AI" });
    await page.waitForFunction(() => document.body.classList.contains("agent-open") && document.activeElement?.getAttribute("aria-label") === "Ask the AI", null, LONG);
    const intro = "I can find things on the map, draw circles around them, train and run models, and look after the app. I ask before big steps such as training or deleting.";
    await dock.getByText(intro).waitFor();
    for (const name of ["New chat", "Close", "What needs my attention?", "Put circles around my palm trees on a map", "Find palm trees in Al Ain with my model", "Check that the app is healthy"]) {
      assert.equal(await dock.getByRole("button", { name, exact: true }).count(), 1, name);
    }
    const title = await page.title();
    await box.fill("hi");
    await box.press("Enter");
    await dock.locator(".agent-bubble.is-assistant[data-status=done]").getByText("pong").waitFor(LONG);
    assert.deepEqual(sent(page, "assistant.ask"), [{ background: true, context: { page: "/jobs", title }, message: "hi" }]);
    const chat = await page.evaluate(() => sessionStorage.getItem("vuo.dock.chat"));
    assert.ok(chat);
    await box.fill("Hold on");
    await box.press("Enter");
    await dock.getByRole("button", { name: "Stop" }).waitFor(LONG);
    await box.fill("not now");
    await box.press("Enter");
    await page.waitForTimeout(500);
    assert.equal(sent(page, "assistant.ask").length, 2);
    await dock.getByRole("button", { name: "Stop" }).click();
    await page.waitForFunction(() => !document.querySelector(".agent-dock .agent-bubble[data-status=working], .agent-dock .agent-bubble[data-status=stopping]"), null, LONG);

    await reloaded(page);
    await page.locator(".topbar button", { hasText: "Assistant" }).click();
    await dock.locator(".agent-bubble.is-user", { hasText: "hi" }).waitFor(LONG);
    assert.equal((await api(env.server, env.admin, "DELETE", "conversations/" + chat)).status < 300, true);
    await reloaded(page);
    await page.locator(".topbar button", { hasText: "Assistant" }).click();
    await dock.getByText(intro).waitFor(LONG);
    await page.waitForFunction(() => sessionStorage.getItem("vuo.dock.chat") === null, null, LONG);
    assert.equal(await dock.locator(".agent-bubble").count(), 0);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.body.classList.contains("agent-open"), null, LONG);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), "Assistant");
    await clean(page);
    await context.close();
  });
});

// The tab's chat read ahead: a reload with the key set, until the page has read that chat's messages and
// listens to the live events.
async function readAhead(page, chat) {
  await page.evaluate((c) => sessionStorage.setItem("vuo.dock.chat", c), chat);
  const read = page.waitForResponse((r) => r.url().includes("/api/v1/chat_messages?") && r.url().includes(encodeURIComponent(chat)), LONG);
  const live = page.waitForResponse((r) => r.url().includes("/api/v1/stream?"), LONG);
  await reloaded(page);
  await Promise.all([read, live]);
}

// Records, from now on, the ids of the dock's bubbles after every change, and marks the nodes first drawn.
const watchDock = (page) => page.evaluate(() => {
  window.__dockDraws = [];
  new MutationObserver(() => {
    const all = [...document.querySelectorAll(".agent-dock .agent-bubble")];
    if (!all.length) return;
    if (!window.__dockDraws.length) all.forEach((n) => { n.__first = true; });
    window.__dockDraws.push(all.map((n) => n.dataset.id || ""));
  }).observe(document.body, { childList: true, subtree: true });
});

describe("the dock's chat read ahead", () => {
  const at = (s) => "2026-06-01T00:00:0" + s + "Z";

  it("draws the copy read while the page was idle, then the message that came after it, keeping the others", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const ids = [randomUUID(), randomUUID(), randomUUID()];
    const chat = await chatWith("Read ahead", [
      { id: ids[0], role: "user", content: "Before", status: "done", at: at(1) },
      { id: ids[1], role: "assistant", content: "An **early** answer.", status: "done", at: at(2), tool_calls: [{ name: "vuo_overview", arguments: {}, ok: true }] },
    ]);
    const { context, page } = await openAssistant("/jobs");
    await readAhead(page, chat);
    // Written straight into the store, so no live event tells the page: only the read on opening finds it.
    insertDocs(env.server, "chat_messages", [{ id: ids[2], conversation: chat, user: (await api(env.server, env.admin, "GET", "conversations/" + chat)).data.user, role: "assistant", content: "Arrived later\n\n" + Array.from({ length: 30 }, (_, i) => "Line " + i + " of a long answer.").join("\n\n"), status: "done", at: at(3) }], { org: null });
    await watchDock(page);
    await page.locator(".topbar button", { hasText: "Assistant" }).click();
    const dock = page.getByRole("dialog", { name: "AI" });
    await dock.locator(".agent-bubble").getByText("Arrived later").waitFor(LONG);
    const draws = await page.evaluate(() => window.__dockDraws);
    assert.deepEqual(draws[0], ids.slice(0, 2), "the copy is drawn first");
    assert.deepEqual(draws[draws.length - 1], ids);
    const kept = await page.evaluate(() => [...document.querySelectorAll(".agent-dock .agent-bubble")].map((n) => n.__first === true));
    assert.deepEqual(kept, [true, true, false], "the bubbles of unchanged messages keep their nodes");
    assert.equal(await dock.locator("strong", { hasText: "early" }).count(), 1);
    // The newest message, taller than a bubble not yet drawn, ends in view at the bottom of the dock.
    const seen = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const body = document.querySelector(".agent-dock-body").getBoundingClientRect();
      const last = [...document.querySelectorAll(".agent-dock .agent-bubble")].pop().getBoundingClientRect();
      return { tall: last.height > body.height, ends: last.bottom <= body.bottom + 1 && last.bottom > body.bottom - 40 };
    });
    assert.deepEqual(seen, { tall: true, ends: true });
    await clean(page);
    await context.close();
  });

  it("never shows a chat deleted after it was read ahead, nor one deleted before", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const rows = [{ role: "user", content: "Gone soon", status: "done", at: at(1) }];
    const { context, page } = await openAssistant("/jobs");
    const dock = page.getByRole("dialog", { name: "AI" });
    const intro = "I can find things on the map, draw circles around them, train and run models, and look after the app. I ask before big steps such as training or deleting.";
    // Deleted after the read ahead: the page hears of it and forgets the chat before the dock opens (a copy
    // would be drawn at once by the click).
    const after = await chatWith("Deleted after", rows);
    await readAhead(page, after);
    assert.ok((await api(env.server, env.admin, "DELETE", "conversations/" + after)).status < 300);
    await page.waitForFunction(() => sessionStorage.getItem("vuo.dock.chat") === null, null, LONG);
    await watchDock(page);
    await page.locator(".topbar button", { hasText: "Assistant" }).click();
    await dock.getByText(intro).waitFor(LONG);
    assert.deepEqual(await page.evaluate(() => window.__dockDraws), []);
    // Deleted before the page loaded: the read ahead finds it gone and forgets it.
    const before = await chatWith("Deleted before", rows);
    await page.evaluate((c) => sessionStorage.setItem("vuo.dock.chat", c), before);
    assert.ok((await api(env.server, env.admin, "DELETE", "conversations/" + before)).status < 300);
    await reloaded(page);
    await page.waitForFunction(() => sessionStorage.getItem("vuo.dock.chat") === null, null, LONG);
    await watchDock(page);
    await page.locator(".topbar button", { hasText: "Assistant" }).click();
    await dock.getByText(intro).waitFor(LONG);
    assert.deepEqual(await page.evaluate(() => window.__dockDraws), []);
    await clean(page);
    await context.close();
  });
});

async function axeViolations(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id + " (" + v.impact + "): " + v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | "));
  });
}

describe("keyboard, looks and Arabic", () => {
  const held = async () => chatWith("Held", [
    { role: "user", content: "add", status: "done", at: "2026-05-01T00:00:00Z" },
    { role: "assistant", content: "Waiting for you.", status: "done", at: "2026-05-01T00:00:01Z", tool_calls: [
      { name: "vuo_overview", arguments: {}, ok: true, preview: "All of it." },
      { name: "vuo_create", arguments: { resource: "sources", data: { name: "Held one" } }, pending: true },
    ] },
  ]);

  it("reaches every control of a thread with an approval by Tab and works them with the keys", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const chat = await held();
    const { context, page } = await openAssistant("/assistant?c=" + chat);
    await page.locator(".agent-approval").waitFor(LONG);
    await page.locator(".engine-card .btn").first().waitFor(LONG);
    const seen = new Set();
    await page.locator(".agent-page").focus().catch(() => {});
    await page.evaluate(() => document.querySelector(".agent-side")?.querySelector("a,button")?.focus());
    seen.add(await page.evaluate(() => document.activeElement?.textContent.trim()));
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press("Tab");
      seen.add(await page.evaluate(() => {
        const a = document.activeElement;
        return (a?.getAttribute("aria-label") || a?.textContent || "").trim();
      }));
    }
    for (const want of ["Ask the assistant", "Send", "Approve", "Reject", "Look at what exists", "New chat", "Test it", "Set up a daily health check", "Change the engine"]) assert.ok(seen.has(want), want + " in " + [...seen].join(" | "));
    const reject = page.getByRole("button", { name: "Reject" });
    await reject.focus();
    await page.keyboard.press("Enter");
    await page.getByText("Rejected.", { exact: true }).waitFor(LONG);
    await clean(page);
    await context.close();
  });

  for (const [look, init] of [["light", () => localStorage.setItem("vuo.theme", "light")], ["dark", () => localStorage.setItem("vuo.theme", "dark")]]) {
    it("finds no serious WCAG 2.1 violation on the page, the settings and the dock in " + look, async (t) => {
      if (await lacks(t, env, ASK)) return;
      const chat = await held();
      const { context, page } = await openAssistant("/assistant?c=" + chat, env.admin, { init });
      await page.locator(".agent-approval").waitFor(LONG);
      await page.locator(".engine-card .btn").first().waitFor(LONG);
      const found = (await axeViolations(page)).map((v) => "page: " + v);
      await page.goto("/#/settings");
      await page.locator(".engine-card .engine-switch").waitFor(LONG);
      found.push(...(await axeViolations(page)).map((v) => "settings: " + v));
      await page.evaluate((c) => sessionStorage.setItem("vuo.dock.chat", c), chat);
      await page.locator(".topbar button", { hasText: "Assistant" }).click();
      await page.getByRole("dialog", { name: "AI" }).locator(".agent-waiting", { hasText: "1 waiting" }).waitFor(LONG);
      await page.locator(".agent-dock .agent-approval").waitFor(LONG);
      found.push(...(await axeViolations(page)).map((v) => "dock: " + v));
      assert.deepEqual(found, []);
      await clean(page);
      await context.close();
    });
  }

  it("speaks Arabic, composed texts included", async (t) => {
    if (await lacks(t, env, ASK)) return;
    const { context, page } = await openAssistant("/assistant", env.admin, { init: () => localStorage.setItem("vuo.lang", "ar") });
    await page.waitForFunction(() => document.documentElement.dir === "rtl", null, LONG);
    await page.locator(".agent-intro").waitFor(LONG);
    await page.waitForTimeout(500);
    assert.doesNotMatch(await page.locator(".agent-intro").textContent(), /[A-Za-z]{3}/);
    const out = await page.evaluate(async () => {
      const i18n = await import("/js/core/i18n.js");
      const dict = await i18n.loadTables();
      return ["Working… step 3", "2 waiting", "13 steps, the last ones:", 'Look for "roads" in sources', "Answering with: Default model", "It answered: pong"].map((s) => [s, i18n.translate(s, dict)]);
    });
    for (const [from, to] of out) {
      assert.notEqual(to, from, from);
      assert.match(to, /[\u0600-\u06FF]/, from);
    }
    await clean(page);
    await context.close();
  });
});

// Last in the file: these switch the engine the other checks ask.
describe("choosing the engine on the settings page", () => {
  it("switches to a model on this computer, keeps it from an owner, and saves Claude with its key", async (t) => {
    if (await lacks(t, env, { command: ["assistant.set_engine", "assistant.ask"], resource: "llm_profiles" })) return;
    const address = `http://127.0.0.1:${env.llm.port}/v1`;
    const { context, page } = await openAssistant("/settings");
    const card = page.locator(".engine-card");
    await card.locator(".engine-switch").waitFor(LONG);
    await card.getByLabel("On this computer").check();
    await card.getByLabel("Server address").fill(address);
    await card.getByLabel("Model name").fill("fake");
    await card.getByRole("button", { name: "Use this engine" }).click();
    await page.getByText("Connected. The assistant now uses Local model (Ollama) (fake).").waitFor(LONG);
    assert.deepEqual(sent(page, "assistant.set_engine"), [{ base_url: address, engine: "local", model: "fake" }]);
    await card.locator(".engine-name", { hasText: "Local model (Ollama)" }).waitFor(LONG);

    const org = await api(env.server, env.admin, "POST", "organizations", { name: "Palm Co", slug: "palm-co" });
    assert.equal(org.status, 201, JSON.stringify(org.data));
    const password = "a long enough password";
    assert.equal((await api(env.server, env.admin, "POST", "users", { email: "owner@palm.example.com", name: "Owner", roles: ["owner"], password, org: org.data.id })).status, 201);
    const owner = await apiLogin(env.server, "owner@palm.example.com", password);
    const o = await openAssistant("/settings", owner);
    const ownCard = o.page.locator(".engine-card");
    await ownCard.locator(".engine-switch").waitFor(LONG);
    await ownCard.getByLabel("On this computer").check();
    await ownCard.getByText("Only the operator of this app can choose a model on this computer.").waitFor();
    assert.equal(await ownCard.getByRole("button", { name: "Use this engine" }).isDisabled(), true);
    const refused = await api(env.server, owner, "POST", "commands/assistant.set_engine", { engine: "local" });
    assert.equal(refused.status, 403);
    assert.match(JSON.stringify(refused.data), /Only the operator of this app can use a model on this computer or network\. Ask them, or use Claude\./);
    await clean(o.page);
    await o.context.close();

    const me = (await api(env.server, env.admin, "POST", "commands/auth.whoami", {})).data;
    const made = await api(env.server, env.admin, "POST", "llm_profiles", { name: "Claude (Anthropic)", provider: "anthropic", base_url: "http://10.0.0.9:9", model: "claude-sonnet-5-5", api_key: "sk-test-1", enabled: true, default: false, org: me.organization?.id });
    assert.equal(made.status, 201, JSON.stringify(made.data));
    await reloaded(page);
    await card.locator(".engine-switch").waitFor(LONG);
    await card.getByLabel("Claude (Anthropic)").check();
    await card.getByLabel("Model", { exact: true }).selectOption("claude-haiku-5-5");
    const key = card.getByLabel("Key");
    await key.fill("sk-test-2");
    await card.getByRole("button", { name: "Use this engine" }).click();
    const warn = page.locator(".toast.tone-warning", { hasText: "Saved, but the model did not answer: The language model could not be reached." });
    await warn.waitFor({ timeout: 60000 });
    assert.deepEqual(sent(page, "assistant.set_engine").at(-1), { api_key: "sk-test-2", engine: "claude", model: "claude-haiku-5-5" });
    await card.locator(".engine-name", { hasText: "Claude (Anthropic)" }).waitFor(LONG);
    await card.locator(".badge", { hasText: "Cloud" }).waitFor();
    assert.equal(await card.getByLabel("Claude (Anthropic)").isChecked(), true);
    await card.getByText("Saved. Paste a new key only to change it.").first().waitFor();
    assert.equal(await card.getByLabel("Key").inputValue(), "");
    const stored = (await api(env.server, env.admin, "GET", "llm_profiles/" + made.data.id)).data;
    assert.equal(stored.api_key, "********");
    await page.goto("/#/assistant");
    await page.getByText("Answering with: Claude (Anthropic)").waitFor(LONG);
    await clean(page);
    await context.close();
  });
});
