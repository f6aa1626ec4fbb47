// Timings of the assistant pages: opening a chat of 200 messages beside the page's own read of the same rows,
// opening the dock on a 100-message chat beside a drawer of the same nodes, and the reads and redraws while an
// answer stays "working" for 20 s; medians of 5, with the decoded size of the assistant's five files.
// A chat counts as drawn once its newest message is. The dock and the drawer beside it are timed to the end of
// the frame that shows them (a task queued from that frame's animation callback runs after its layout and
// paint); the thread, beside a read that draws nothing, to the moment its last bubble is in the page, and to
// its painted frame as well.
// Run after a Release build: VUO_BINARY=build/release/vuo node bench/web/assistant-pages.mjs   (never run by ctest)
import { statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { randomUUID } from "node:crypto";
import { startServer, launch, apiLogin, api, insertDocs } from "../../tests/web/browser/kit.mjs";

const RUNS = Number(process.env.BENCH_RUNS) || 5;
process.env.VUO_BINARY = process.env.VUO_BINARY || "build/release/vuo";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const GROUP = fileURLToPath(new URL("../../web/js/pages-work/", import.meta.url));
const FILES = ["assistant.js", "dock.js", "agent.js", "agent-lib.js", "connect.js"];

// About 1,500 characters of Markdown with a table.
function answerText(i) {
  const rows = Array.from({ length: 8 }, (_, r) => `| Row ${r} | ${i * r} | ok |`).join("\n");
  const para = ("Answer " + i + " looks at **sources**, [jobs](#/jobs) and maps. ").repeat(14);
  return para + "\n\n| Name | Count | State |\n| --- | --- | --- |\n" + rows + "\n\nSee all in [Jobs](#/jobs).";
}

const steps = () => Array.from({ length: 12 }, (_, k) => ({ name: "vuo_list", arguments: { resource: "sources", q: "roads " + k }, ok: true, preview: "Found " + k + " sources." }));

// Returns the chat's id and its newest message's.
async function chat(server, token, title, n, { working = false } = {}) {
  const made = await api(server, token, "POST", "conversations", { title });
  const rows = [];
  for (let i = 0; i < n; i++) {
    const at = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace(".000", "");
    const assistant = i % 2 === 1;
    const last = working && i === n - 1;
    rows.push({ id: randomUUID(), conversation: made.data.id, user: made.data.user, role: assistant ? "assistant" : "user", content: assistant ? (last ? "" : answerText(i)) : "Question " + i, status: last ? "working" : "done", at, ...(assistant ? { tool_calls: last ? [] : steps() } : {}) });
  }
  insertDocs(server, "chat_messages", rows, { org: made.data.org ?? null });
  return { id: made.data.id, newest: rows[rows.length - 1].id };
}

async function signedIn(browser, server, token) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(server.base + "/favicon.svg");
  await page.evaluate((t) => localStorage.setItem("vuo.token", t), token);
  await page.goto(server.base + "/#/jobs");
  await page.locator(".sidebar .nav-link").first().waitFor();
  return { context, page };
}

// From the route change to all 200 bubbles in the page, the newest last, and to the frame showing them. `fresh` (a small chat) reloads
// the tab and opens that chat first: the page's code is loaded but nothing of the measured chat was drawn.
async function threadOpen(page, { id, newest }, { fresh = null } = {}) {
  if (fresh) {
    await page.goto(page.url().replace(/#.*$/, "") + "#/jobs");
    await page.reload();
    await page.locator(".sidebar .nav-link").first().waitFor();
    await page.evaluate((cid) => { location.hash = "#/assistant?c=" + cid; }, fresh.id);
    await page.locator(`.agent-bubble[data-id="${fresh.newest}"]`).waitFor();
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.waitForTimeout(500);
  } else {
    await page.evaluate(() => { location.hash = "#/jobs"; });
    await page.waitForTimeout(200);
  }
  return page.evaluate(([cid, last]) => new Promise((resolve) => {
    const t = performance.now();
    const observer = new MutationObserver(() => {
      const all = document.querySelectorAll(".agent-thread .agent-bubble");
      if (all.length === 200 && all[199].dataset.id === last) {
        observer.disconnect();
        const dom = performance.now() - t;
        requestAnimationFrame(() => setTimeout(() => resolve({ dom, frame: performance.now() - t })));
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
    location.hash = "#/assistant?c=" + cid;
  }), [id, newest]);
}

async function threadRead(page, id) {
  return page.evaluate(async (cid) => {
    const { Vuo } = await import("/js/core/vuo.js");
    const t = performance.now();
    await Vuo.api.list("chat_messages", { conversation: cid, sort: "-at", limit: 200 });
    return performance.now() - t;
  }, id);
}

// The tab's chat kept, the page reloaded, then the button's click to the frame showing the dock with its text
// box focused and the chat's 100 bubbles, the newest last. `settled` waits a second after the sidebar is drawn,
// as a person looks at the page before asking; without it the click comes as soon as the sidebar is there.
async function dockOpen(page, { id, newest }, { settled = true } = {}) {
  // Beside the jobs page: reloading the assistant page the thread runs left would draw its 200 bubbles during
  // the click and time that instead.
  await page.evaluate((cid) => { sessionStorage.setItem("vuo.dock.chat", cid); location.hash = "#/jobs"; }, id);
  await page.reload();
  await page.locator(".sidebar .nav-link").first().waitFor();
  if (settled) await page.waitForTimeout(1000);
  const ms = await page.evaluate((last) => new Promise((resolve) => {
    // The time from `t` to the end of the next frame.
    const after = (t0, done) => requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0)));
    const t = performance.now();
    const check = () => {
      const box = document.querySelector(".agent-dock .agent-input");
      const all = document.querySelectorAll(".agent-dock .agent-bubble");
      if (box && document.activeElement === box && all.length === 100 && all[99].dataset.id === last) {
        observer.disconnect();
        after(t, resolve);
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
    [...document.querySelectorAll(".topbar button")].find((b) => b.textContent.trim() === "Assistant").click();
  }), newest);
  return ms;
}

// The dock built and holding its chat: closed with Escape, then the button's click to the focused text box.
async function dockReopen(page) {
  await page.keyboard.press("Escape");
  return page.evaluate(() => new Promise((resolve) => {
    // The time from `t` to the end of the next frame.
    const after = (t0, done) => requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0)));
    const box = document.querySelector(".agent-dock .agent-input");
    const t = performance.now();
    box.addEventListener("focus", () => after(t, resolve), { once: true });
    [...document.querySelectorAll(".topbar button")].find((b) => b.textContent.trim() === "Assistant").click();
  }));
}

// The same 100 bubbles' worth of nodes in a drawer of the toolkit.
async function drawerOpen(page) {
  return page.evaluate(async () => {
    const { Vuo } = await import("/js/core/vuo.js");
    const nodes = [...document.querySelectorAll(".agent-dock .agent-bubble")].map((n) => n.cloneNode(true));
    document.querySelector(".agent-dock").hidden = true;
    document.body.classList.remove("agent-open");
    const t = performance.now();
    const box = document.createElement("textarea");
    const dlg = Vuo.ui.drawer({ title: "Same nodes", content: Vuo.util ? (() => { const d = document.createElement("div"); d.append(...nodes, box); return d; })() : null });
    box.focus();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    const ms = performance.now() - t;
    dlg.close();
    return ms;
  });
}

async function following(page, { id }) {
  let reads = 0;
  const count = (r) => { if (r.method() === "GET" && /\/api\/v1\/chat_messages\/[^/?]+$/.test(new URL(r.url()).pathname)) reads++; };
  page.on("request", count);
  await page.evaluate((cid) => { location.hash = "#/assistant?c=" + cid; }, id);
  await page.locator(".agent-bubble[data-status=working]").waitFor();
  await page.evaluate(() => {
    window.__redraws = 0;
    const thread = document.querySelector(".agent-thread");
    new MutationObserver((rs) => { for (const r of rs) if (r.type === "childList" && r.target === thread) window.__redraws++; }).observe(thread, { childList: true });
  });
  reads = 0;
  await page.waitForTimeout(20000);
  page.off("request", count);
  return { reads, redraws: await page.evaluate(() => window.__redraws) };
}

async function main() {
  const server = await startServer();
  const browser = await launch();
  try {
    const token = await apiLogin(server);
    const long = await chat(server, token, "Bench 200", 200);
    const dockChat = await chat(server, token, "Bench 100", 100);
    const held = await chat(server, token, "Bench working", 2, { working: true });
    const small = await chat(server, token, "Bench small", 2);
    const { context, page } = await signedIn(browser, server, token);
    const first = [];
    const firstRead = [];
    for (let i = 0; i < RUNS; i++) {
      first.push(await threadOpen(page, long, { fresh: small }));
      firstRead.push(await threadRead(page, long.id));
    }
    await threadOpen(page, long);
    const open = [];
    const read = [];
    for (let i = 0; i < RUNS; i++) {
      open.push(await threadOpen(page, long));
      read.push(await threadRead(page, long.id));
    }
    const dock = [];
    const early = [];
    const again = [];
    const drawer = [];
    for (let i = 0; i < RUNS; i++) {
      dock.push(await dockOpen(page, dockChat));
      again.push(await dockReopen(page));
      drawer.push(await drawerOpen(page));
      early.push(await dockOpen(page, dockChat, { settled: false }));
    }
    const follow = await following(page, held);
    await context.close();
    const line = (name, a, b, goal) => {
      const ratio = median(a) / median(b);
      console.log(`${name.padEnd(30)} ${median(a).toFixed(1).padStart(8)} ms  beside ${median(b).toFixed(1).padStart(8)} ms  ratio ${ratio.toFixed(2)} (goal ${goal}: ${ratio <= goal ? "met" : "missed"})`);
    };
    console.log(`medians of ${RUNS}`);
    const dom = (xs) => xs.map((x) => x.dom);
    const painted = (xs) => xs.map((x) => x.frame);
    line("thread of 200, first in the tab", dom(first), firstRead, 4);
    line("thread of 200 opened again", dom(open), read, 4);
    line("  the same to the painted frame", painted(first), firstRead, 4);
    line("  again, to the painted frame", painted(open), read, 4);
    line("dock first open, page settled", dock, drawer, 2);
    line("dock first open, at once", early, drawer, 2);
    line("dock reopened, holding 100", again, drawer, 2);
    console.log(`following 20 s of a working answer: ${follow.reads} reads (about 20), ${follow.redraws} redraws (goal 0)`);
    const bytes = FILES.reduce((s, n) => s + statSync(join(GROUP, n)).size, 0);
    console.log(`the five assistant files: ${(bytes / 1024).toFixed(1)} KiB decoded (budget 70 KiB: ${bytes <= 70 * 1024 ? "within" : "over"})`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
