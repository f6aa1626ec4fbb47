// The AI dock: a chat beside any page, opened and closed from the top bar's Assistant button. It keeps its chat
// for the browser tab and opens at once the pages a followed answer asked to show.
import { h } from "../core/dom.js";
import { loadStyles, safe } from "./kit.js";
import { thread } from "./agent.js";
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

export function createDock(Vuo) {
  loadStyles();
  const ui = Vuo.ui;
  const titleId = "agent-dock-title";
  const waiting = h("span", { class: "badge tone-info agent-waiting", hidden: true });
  const talk = thread(Vuo, {
    limit: 100,
    openPages: true,
    context: () => L.dockContext(location.hash.replace(/^#/, ""), document.title),
    onChange: (id) => remember(id),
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
  let loaded = false;
  const open = async () => {
    returnTo = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    el.hidden = false;
    document.body.classList.add("agent-open");
    input.box.focus();
    if (!loaded) {
      loaded = true;
      const id = remembered();
      // A chat that cannot be read any more is forgotten.
      if (id) {
        try {
          // Read the chat and its messages at once; the chat's own read says whether it still exists.
          await Promise.all([Vuo.api.getOne("conversations", id), talk.load(id)]);
        } catch {
          remember(null);
          await safe(talk.load, null);
        }
      }
    }
  };
  const toggle = () => (el.hidden ? open() : close());
  return { el, toggle, open, close, talk };
}
