// The AI dock: a chat beside any page, opened and closed from the top bar's Assistant button. It keeps its chat
// for the browser tab and opens at once the pages a followed answer asked to show.
import { h } from "../core/dom.js";
import { Vuo as App } from "../core/vuo.js";
import { loadStyles, safe } from "./kit.js";
import { prepareAnswers, readChat, thread } from "./agent.js";
import { composer, intro } from "./assistant.js";
import * as L from "./agent-lib.js";

const KEY = "vuo.dock.chat";
const EXAMPLES = ["What needs my attention?", "Put circles around my palm trees on a map", "Find palm trees in Al Ain with my model", "Check that the app is healthy"];

const remembered = () => {
  try {
    return sessionStorage.getItem(KEY);
  } catch {
    return null;
  }
};
const remember = (id) => {
  try {
    if (id) sessionStorage.setItem(KEY, id);
    else sessionStorage.removeItem(KEY);
  } catch {
    /* the chat is only not kept across reloads */
  }
};

const LIMIT = 100;

// The tab's chat read ahead while the page is idle, so the first open draws at once from this copy. It is
// read again when the chat changes and dropped when the chat is deleted; the open confirms it in any case.
let ahead = null;
let dockLoaded = false;
let drawnDock = null;

// The chat and its messages at once: the chat's own read says whether it still exists.
const readWhole = (Vuo, id) => Promise.all([Vuo.api.getOne("conversations", id), readChat(Vuo, id, LIMIT)]).then(([, rows]) => rows);

function readAhead(Vuo) {
  const id = remembered();
  if (dockLoaded || !id || !Vuo.state.me) return;
  const copy = { id, rows: null, read: null };
  copy.read = readWhole(Vuo, id).then((rows) => {
    if (ahead !== copy) return rows;
    copy.rows = rows;
    prepareAnswers(Vuo, rows);
    return rows;
  }, (e) => {
    // A chat that cannot be read any more is forgotten; the open reads again after a failure of the network.
    if (ahead === copy) ahead = null;
    if (e && (e.status === 404 || e.status === 403) && remembered() === id) remember(null);
    return null;
  });
  ahead = copy;
}

const soon = (fn) => (typeof requestIdleCallback === "function" ? requestIdleCallback(fn, { timeout: 3000 }) : setTimeout(fn, 200));
soon(() => readAhead(App));
App.on("conversations.updated", (data) => {
  if (ahead && data && data.id === ahead.id) {
    ahead = null;
    soon(() => readAhead(App));
  }
});
App.on("conversations.deleted", (data) => {
  if (!data || data.id !== remembered()) return;
  ahead = null;
  remember(null);
  drawnDock?.forget(data.id);
});

export function createDock(Vuo) {
  loadStyles();
  const ui = Vuo.ui;
  const titleId = "agent-dock-title";
  let scrolledTo = null;
  const waiting = h("span", { class: "badge tone-info agent-waiting", hidden: true });
  const talk = thread(Vuo, {
    limit: LIMIT,
    openPages: true,
    context: () => L.dockContext(location.hash.replace(/^#/, ""), document.title),
    onChange: (id) => remember(id),
    // A chat opened, a question asked or a new message shows the newest one; a chat read again unchanged leaves
    // the scroll alone.
    onDrawn: (why) => {
      const last = talk.el.lastElementChild;
      if (el.hidden || !last || (why !== "asked" && last === scrolledTo)) return;
      scrolledTo = last;
      // Only the dock's own body scrolls, never the page beside it.
      const body = talk.el.parentElement;
      if (body) body.scrollTop += last.getBoundingClientRect().bottom - body.getBoundingClientRect().bottom + parseFloat(getComputedStyle(body).paddingBottom || "0");
    },
    onWaiting: (n) => {
      waiting.hidden = !n;
      waiting.textContent = n ? n + " waiting" : "";
    },
  });
  const empty = intro(Vuo, "I can find things on the map, draw circles around them, train and run models, and look after the app. I ask before big steps such as training or deleting.", EXAMPLES, (q) => talk.ask(q));
  new MutationObserver(() => { empty.hidden = talk.el.childElementCount > 0; }).observe(talk.el, { childList: true });
  const input = composer(Vuo, { onSend: (text) => talk.ask(text), label: "Ask the AI" });
  let returnTo = null;
  const close = () => {
    el.hidden = true;
    document.body.classList.remove("agent-open");
    const back = returnTo && returnTo.isConnected ? returnTo : document.querySelector(".topbar-tools .btn[title^='Ask the assistant']");
    back?.focus();
  };
  const newChat = ui.button({ label: "New chat", small: true, icon: "plus", onClick: () => { talk.load(null); input.box.focus(); } });
  const closer = ui.button({ icon: "x", variant: "ghost", small: true, title: "Close", onClick: close });
  const el = h("div", { class: "agent-dock", role: "dialog", "aria-labelledby": titleId, hidden: true },
    h("div", { class: "agent-dock-head" }, h("h2", { id: titleId, class: "agent-dock-title" }, "AI"), waiting, h("span", { class: "agent-dock-gap" }), newChat, closer),
    h("div", { class: "agent-dock-body" }, empty, talk.el),
    input.el);
  el.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  });
  document.body.appendChild(el);
  const open = async () => {
    returnTo = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    el.hidden = false;
    document.body.classList.add("agent-open");
    input.box.focus();
    if (dockLoaded) return;
    dockLoaded = true;
    const id = remembered();
    const copy = ahead && ahead.id === id ? ahead : null;
    ahead = null;
    if (!id) return;
    let fresh = false;
    if (copy && copy.rows) talk.show(id, copy.rows);
    else if (copy) {
      // The copy is on its way: drawn when it comes, unless the fresh read below came first.
      copy.read.then((rows) => {
        if (rows && !fresh && talk.state.conversation === id) talk.show(id, rows);
      });
    }
    // A chat that cannot be read any more is forgotten; one that can is drawn again, keeping the nodes of the
    // messages that did not change.
    try {
      await Promise.all([Vuo.api.getOne("conversations", id), talk.load(id).then((rows) => { fresh = true; return rows; })]);
    } catch {
      fresh = true;
      if (remembered() === id) remember(null);
      await safe(talk.load, null);
    }
  };
  const toggle = () => (el.hidden ? open() : close());
  drawnDock = {
    forget: (id) => {
      if (talk.state.conversation === id && !talk.following) safe(talk.load, null);
    },
  };
  return { el, toggle, open, close, talk };
}
