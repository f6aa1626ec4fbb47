// The assistant's message bubbles, live steps and approval cards, shared by its page and the dock; asking and
// following an answer as it works.
import { h, replace } from "../core/dom.js";
import { markdown } from "../core/markdown.js";
import { safe } from "./kit.js";
import * as L from "./agent-lib.js";

// The app paths an answer may open or link to: safe characters only and never a public route (a sign-in
// screen would sign this browser into whoever's token the link carries).
// The routes are all registered before any page draws, so each path's answer is kept: a long chat names the
// same few paths thousands of times.
const known = new Map();
export function appPath(Vuo) {
  return (path) => {
    if (typeof path !== "string") return null;
    if (known.has(path)) return known.get(path);
    const out = L.pagePath(path, (p) => {
      const req = Vuo.router.requirements(p);
      return !!(req && req.public);
    });
    if (known.size < 2000) known.set(path, out);
    return out;
  };
}

export function askAssistant(Vuo, { message, conversation, context, profile }) {
  const args = { message, background: true, context };
  if (conversation) args.conversation = conversation;
  if (profile) args.profile = profile;
  return Vuo.api.command("assistant.ask", args);
}

const wait = (ms, signal) => new Promise((resolve) => {
  const t = setTimeout(resolve, ms);
  signal?.addEventListener("abort", () => { clearTimeout(t); resolve(); }, { once: true });
});

// Reads the answer once a second while it works; returns the last message read, or null when a read failed.
// `drawn` is the message as already drawn, when it was read with its chat: the first read redraws only if it changed.
export async function followAnswer(Vuo, id, { signal, onChange, drawn = null } = {}) {
  let last = drawn;
  for (;;) {
    if (signal?.aborted) return last;
    let m;
    try {
      m = await Vuo.api.getOne("chat_messages", id, { signal });
    } catch {
      return null;
    }
    if (signal?.aborted) return last;
    if (onChange && L.needsRedraw(last, m)) onChange(m);
    last = m;
    if (!L.isFollowed(m)) return m;
    await wait(1000, signal);
  }
}

const STATE_TONE = { done: "success", failed: "danger", rejected: "warning", waiting: "info" };
const STATE_MARK = { done: "✓", failed: "✗", rejected: "–", waiting: "…" };

// Markdown of the assistant's answers: links into this app in the same tab, and tables. Each text is read
// once: the first drawing of it is kept as the model that later ones copy, so a chat opened again or drawn in
// the dock too costs a clone. Nothing changes these nodes once built, and the links depend only on the text,
// the routes being fixed once the pages are registered.
const answers = new Map();
const ANSWERS_KEPT = 400;
const ANSWER_KEPT_CHARS = 20000;

// The kept model of the text's nodes, built now if there is none.
function answerNode(Vuo, text) {
  const kept = answers.get(text);
  if (kept) {
    answers.delete(text);
    answers.set(text, kept);
    return kept;
  }
  const ok = appPath(Vuo);
  const el = h("div", { class: "agent-md" }, markdown(text, { tables: true, appLinks: (p) => ok(p) !== null }));
  if (text.length <= ANSWER_KEPT_CHARS) {
    answers.set(text, el);
    if (answers.size > ANSWERS_KEPT) answers.delete(answers.keys().next().value);
  }
  return el;
}

// A model not yet drawn anywhere (just built, or prepared while idle) is drawn itself; any other use is a copy.
function answerText(Vuo, text) {
  const el = answerNode(Vuo, String(text));
  return el.parentNode ? el.cloneNode(true) : el;
}

const idle = (fn) => (typeof requestIdleCallback === "function" ? requestIdleCallback(fn, { timeout: 2000 }) : setTimeout(() => fn({ timeRemaining: () => 8 }), 50));

// Reads the answers of these messages while the page is idle, newest first, a few at a time.
export function prepareAnswers(Vuo, rows) {
  const todo = (Array.isArray(rows) ? rows : []).filter((m) => m && m.role === "assistant" && m.content && !L.isFollowed(m)).map((m) => String(m.content)).reverse();
  const step = (deadline) => {
    while (todo.length && deadline.timeRemaining() > 2) answerNode(Vuo, todo.shift());
    if (todo.length) idle(step);
  };
  if (todo.length) idle(step);
}

// The newest `limit` messages of a chat, oldest first, without the tools' own records.
export async function readChat(Vuo, id, limit, signal) {
  const answer = await Vuo.api.list("chat_messages", { conversation: id, sort: "-at", limit }, { signal });
  return (answer?.items || []).filter((m) => m && m.role !== "tool").reverse();
}

function stepsWhileWorking(calls) {
  const list = (Array.isArray(calls) ? calls : []).slice(-8);
  if (!list.length) return null;
  return h("ul", { class: "agent-steps" }, list.map((c) => {
    const state = L.stepState(c);
    return h("li", { class: ["agent-step", "is-" + state] }, h("span", { class: "agent-mark", "aria-hidden": "true" }, STATE_MARK[state]),
      h("span", null, L.stepWords(c)), h("span", { class: "sr-only" }, " (" + state + ")"));
  }));
}

function chips(calls) {
  const { heading, chips: list } = L.stepChips(calls);
  if (!list.length) return null;
  return h("div", { class: "agent-chips" }, h("span", { class: "agent-chips-head muted" }, heading), list.map(chip));
}

// One node and its text per chip, set directly: a long chat holds thousands of them.
function chip(c) {
  const el = document.createElement("span");
  el.className = "chip agent-chip is-" + c.state + (c.state !== "done" ? " tone-" + STATE_TONE[c.state] : "");
  if (c.hint) el.title = c.hint;
  el.tabIndex = 0;
  el.textContent = c.label;
  return el;
}

function approvalCard(Vuo, message, call, index, options) {
  const approve = Vuo.ui.button({ label: "Approve", variant: "primary", small: true });
  const reject = Vuo.ui.button({ label: "Reject", small: true });
  const decide = async (yes) => {
    // Both are disabled before the request, so a second decision on the same call cannot be sent.
    approve.disabled = true;
    reject.disabled = true;
    let answer;
    try {
      answer = await Vuo.api.command("assistant.decide", { message: message.id, index, approve: yes, continue: true });
    } catch (e) {
      // Nothing was decided: the card stays as it was, since an unchanged message keeps its nodes.
      approve.disabled = false;
      reject.disabled = false;
      Vuo.ui.toast((e && e.message) || "Something went wrong. Please try again.", "danger");
      options.onDecided?.(null);
      return;
    }
    const run = answer && typeof answer.run === "string" && answer.run ? answer.run : null;
    Vuo.ui.toast(!yes ? "Rejected." : run ? "Approved. The assistant carries on." : "Done.", "success");
    options.onDecided?.(run);
  };
  approve.addEventListener("click", () => decide(true));
  reject.addEventListener("click", () => decide(false));
  return h("div", { class: "agent-approval", role: "group", "aria-label": L.callWords(call) },
    h("p", { class: "agent-approval-what" }, L.callWords(call)),
    h("pre", { class: "agent-approval-details" }, L.approvalDetails(call)),
    h("div", { class: "agent-approval-actions" }, approve, reject));
}

// One message. `options`: onOpen(path) for page buttons, onDecided(run) after an approval, onStop().
export function bubble(Vuo, message, options = {}) {
  const m = message || {};
  if (m.role === "user") return h("div", { class: "agent-bubble is-user", "data-id": m.id || null }, h("p", { class: "agent-user-text" }, String(m.content ?? "")));
  const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
  const box = h("div", { class: ["agent-bubble", "is-assistant", m.status === "failed" && "is-failed"], "data-id": m.id || null, "data-status": m.status || null });
  if (L.isFollowed(m)) {
    const done = calls.length;
    box.append(h("p", { class: "agent-working", role: "status" }, done ? "Working… step " + done : "Working on it…"));
    const steps = stepsWhileWorking(calls);
    if (steps) box.append(steps);
    if (m.status === "stopping") box.append(h("p", { class: "muted" }, "Stopping…"));
    else if (m.id) {
      const stop = Vuo.ui.button({ label: "Stop", small: true, icon: "x" });
      stop.addEventListener("click", async () => {
        stop.disabled = true;
        stop.replaceWith(h("span", { class: "muted", role: "status" }, "Stopping…"));
        await safe(() => Vuo.api.command("assistant.stop", { message: m.id }));
        options.onStop?.();
      });
      box.append(h("div", { class: "agent-actions" }, stop));
    }
    return box;
  }
  if (m.content) box.append(answerText(Vuo, m.content));
  if (m.status === "failed" && m.error) box.append(h("p", { class: "work-bad" }, String(m.error)));
  const pages = L.pagesOf(calls, appPath(Vuo));
  if (pages.length) {
    box.append(h("div", { class: "agent-actions" }, pages.map((p) => Vuo.ui.button({ label: L.pageLabel(p), small: true, variant: "secondary", href: "#" + p }))));
  }
  const c = chips(calls);
  if (c) box.append(c);
  calls.forEach((call, i) => {
    if (call && call.pending === true) box.append(approvalCard(Vuo, m, call, i, options));
  });
  return box;
}

// Puts `nodes` in `list` in order: nodes already in place stay, the others go in by runs of one fragment, and
// the rest is removed.
function settle(list, nodes) {
  let at = list.firstChild;
  let run = null;
  const flush = () => {
    if (run) list.insertBefore(run, at);
    run = null;
  };
  const keep = new Set(nodes);
  const drop = () => {
    while (at && !keep.has(at)) {
      const next = at.nextSibling;
      list.removeChild(at);
      at = next;
    }
  };
  for (const n of nodes) {
    drop();
    if (n === at) {
      flush();
      at = at.nextSibling;
      continue;
    }
    (run ||= document.createDocumentFragment()).appendChild(n);
  }
  flush();
  while (at) {
    const next = at.nextSibling;
    list.removeChild(at);
    at = next;
  }
}

// The person's text and "Working on it…" while the question is sent.
export function pendingBubbles(Vuo, text) {
  return [bubble(Vuo, { role: "user", content: text }), bubble(Vuo, { role: "assistant", status: "working" })];
}

// A conversation's thread: reading it, asking in it, following the answer at its end and deciding on held
// changes. `limit` is how many of the newest messages are read; `openPages` opens what a followed answer showed.
export function thread(Vuo, { limit = 200, context, profile, openPages = false, signal, onChange, onWaiting, onDrawn } = {}) {
  const list = h("div", { class: "agent-thread", "aria-live": "polite" });
  const state = { conversation: null, following: false, seq: 0 };
  const ok = appPath(Vuo);
  const opened = new Set();

  const open = (message) => {
    if (!openPages || !message) return;
    for (const p of L.pagesOf(message.tool_calls, ok)) {
      if (opened.has(message.id + " " + p)) continue;
      opened.add(message.id + " " + p);
      Vuo.go(p);
      return;
    }
  };
  const options = () => ({ onDecided: (run) => (run ? follow(run) : safe(load, state.conversation)), onStop: () => {} });

  // The drawn bubbles by message id with what they were drawn from: a message read again unchanged keeps its
  // nodes, and only what changed is built and put in place.
  let drawn = new Map();
  const same = (a, b) => a.role === b.role && a.status === b.status && a.content === b.content && a.error === b.error &&
    JSON.stringify(a.tool_calls) === JSON.stringify(b.tool_calls);
  const draw = (rows) => {
    const next = new Map();
    const nodes = [];
    for (const m of rows) {
      if (L.isFollowed(m)) continue;
      const had = m.id ? drawn.get(m.id) : null;
      const node = had && same(had.m, m) ? had.node : bubble(Vuo, m, options());
      if (m.id && !next.has(m.id)) next.set(m.id, { m, node });
      nodes.push(node);
    }
    // The answer being followed stays at the end while the rest is read again.
    if (state.following && state.followed) nodes.push(state.followed);
    drawn = next;
    settle(list, nodes);
    onDrawn?.("read");
  };

  const clear = () => {
    drawn = new Map();
    replace(list, null);
    onWaiting?.(0);
  };

  async function load(id) {
    const seq = ++state.seq;
    if ((id || null) !== state.conversation) drawn = new Map();
    state.conversation = id || null;
    onChange?.(state.conversation);
    if (!id) {
      clear();
      return [];
    }
    const rows = await readChat(Vuo, id, limit, signal);
    if (seq !== state.seq || state.conversation !== id || signal?.aborted) return [];
    draw(rows);
    onWaiting?.(L.waitingCount(rows));
    const working = rows.find((m) => m.role === "assistant" && L.isFollowed(m));
    if (working && !state.following) follow(working.id, { opens: false, from: working });
    return rows;
  }

  // Draws rows read earlier, without reading or following; a load of the same chat under way still lands.
  function show(id, rows) {
    if (id !== state.conversation) drawn = new Map();
    state.conversation = id;
    onChange?.(id);
    draw(rows);
    onWaiting?.(L.waitingCount(rows));
  }

  // `from` is the answer as just read with the chat: it is drawn as it is and not drawn again until it changes.
  async function follow(id, { opens = true, from = null } = {}) {
    state.following = true;
    let el = bubble(Vuo, from || { id, role: "assistant", status: "working" }, options());
    state.followed = el;
    list.append(el);
    const last = await followAnswer(Vuo, id, {
      signal,
      drawn: from,
      onChange: (m) => {
        const next = bubble(Vuo, m, options());
        el.replaceWith(next);
        el = next;
        state.followed = el;
      },
    });
    state.following = false;
    state.followed = null;
    if (signal?.aborted) return;
    await safe(load, state.conversation);
    if (opens && last) open(last);
  }

  async function ask(text) {
    const message = String(text ?? "").trim();
    if (!message || state.following) return false;
    state.following = true;
    const shown = pendingBubbles(Vuo, message);
    list.append(...shown);
    onDrawn?.("asked");
    let answer;
    try {
      answer = await askAssistant(Vuo, { message, conversation: state.conversation, context: typeof context === "function" ? context() : context, profile: typeof profile === "function" ? profile() : profile });
    } catch (e) {
      state.following = false;
      shown.forEach((n) => n.remove());
      Vuo.ui.toast((e && e.message) || "Something went wrong. Please try again.", "danger");
      return false;
    }
    state.following = false;
    if (answer?.conversation && answer.conversation !== state.conversation) {
      state.conversation = answer.conversation;
      onChange?.(state.conversation);
    }
    if (answer?.background && answer.message?.id) {
      shown[1].remove();
      state.following = true;
      follow(answer.message.id);
    } else {
      const rows = await safe(load, state.conversation);
      const got = (rows || []).find((m) => m.id === answer?.message?.id);
      if (got) open(got);
    }
    return true;
  }

  return { el: list, load, show, ask, state, get following() { return state.following; } };
}
