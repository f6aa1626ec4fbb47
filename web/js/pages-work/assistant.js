// The assistant page: chats, the model line, the thread with its box to ask in, the engine card and the
// organisation's knowledge documents.
import { h, replace } from "../core/dom.js";
import { form } from "../core/inputs.js";
import { actionButton, fillAsync, safe } from "./kit.js";
import { thread } from "./agent.js";
import { connectCard, loadEngine } from "./connect.js";

const EXAMPLES = ["What can you do?", "Put circles around my palm trees on a map", "Find palm trees in Al Ain with my model", "Show my failed jobs", "Check that the app is healthy"];

// A box to ask in: Enter sends, Shift+Enter makes a new line, nothing while an input method composes.
export function composer(Vuo, { onSend, label = "Ask the assistant", placeholder = "Ask about your data…" }) {
  const box = h("textarea", { class: "input agent-input", rows: 2, "aria-label": label, placeholder });
  const send = async () => {
    const text = box.value.trim();
    if (!text) return;
    const sent = await onSend(text);
    if (sent !== false) box.value = "";
  };
  box.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    send();
  });
  const button = Vuo.ui.button({ label: "Send", variant: "primary", onClick: send });
  return { el: h("div", { class: "agent-composer" }, box, button), box, button };
}

export function intro(Vuo, text, examples, ask) {
  return h("div", { class: "agent-intro" }, h("p", null, text),
    h("div", { class: "agent-examples" }, examples.map((q) => Vuo.ui.button({ label: q, small: true, onClick: () => ask(q) }))));
}

function modelLine(Vuo, signal, onPick) {
  const box = h("div", { class: "agent-model-line" });
  (async () => {
    let engine;
    try {
      engine = await loadEngine(Vuo, { signal });
    } catch (e) {
      if (signal?.aborted) return;
      replace(box, h("p", { class: "muted" }, "Answering with the default helper for your organization."));
      return;
    }
    const { profiles, current } = engine;
    const name = current ? current.name + (current.provider === "offline" ? " (built-in helper, no language model)" : "") : null;
    const line = h("p", { class: "muted" }, name ? "Answering with: " + name : "Answering with the default helper for your organization.");
    let pick = null;
    if (profiles.length > 1) {
      pick = h("select", { class: "input agent-profile", "aria-label": "Model" }, h("option", { value: "" }, "Default"), profiles.map((p) => h("option", { value: p.id }, p.name || p.id)));
      pick.addEventListener("change", () => onPick(pick.value || null));
    }
    replace(box, [line, pick]);
  })();
  return box;
}

function chatList(Vuo, signal, current) {
  const box = h("nav", { class: "agent-chats", "aria-label": "Chats" });
  const load = () => fillAsync(box, async () => {
    const answer = await Vuo.api.list("conversations", { sort: "-last_message_at", limit: 40, archived: false }, { signal });
    const rows = answer?.items || [];
    if (!rows.length) return h("p", { class: "muted" }, "No chats yet");
    return h("ul", { class: "agent-chat-list" }, rows.map((c) => h("li", null,
      h("a", { href: "#/assistant?c=" + encodeURIComponent(c.id), class: ["agent-chat-link", c.id === current() && "is-current"], "aria-current": c.id === current() ? "page" : null }, c.title || "Untitled chat"))));
  }, { signal });
  load();
  return { el: box, load };
}

function knowledge(Vuo, signal) {
  const ui = Vuo.ui;
  const box = h("div");
  const load = () => fillAsync(box, async () => {
    const answer = await Vuo.api.list("knowledge_docs", { sort: "title", limit: 100 }, { signal });
    const rows = answer?.items || [];
    if (!rows.length) return ui.empty({ title: "No documents yet", text: "Add notes or text files. The assistant reads them when it answers.", icon: "file" });
    return ui.table({
      columns: [
        { key: "title", label: "Title" },
        { key: "tags", label: "Tags", render: (r) => (Array.isArray(r.tags) && r.tags.length ? r.tags.join(", ") : null) },
        { key: "updated_at", label: "Changed", render: (r) => (r.updated_at ? Vuo.fmt.ago(r.updated_at) : null) },
        { key: "id", label: "Delete", render: (r) => actionButton({ label: "Delete", small: true, variant: "ghost", ariaLabel: `Delete "${r.title}"`, onClick: async () => {
          if (!(await ui.confirm({ title: "Delete", text: `Delete "${r.title}"`, danger: true }))) return;
          await Vuo.api.remove("knowledge_docs", r.id);
          load();
        } }) },
      ],
      rows,
    });
  }, { signal });
  const fields = [
    { name: "title", kind: "text", label: "Title", required: true },
    { name: "file", kind: "file", label: "File", folder: "knowledge" },
    { name: "text", kind: "long", label: "Text" },
    { name: "tags", kind: "tags", label: "Tags" },
  ];
  const add = ui.button({ label: "Add a document", icon: "plus", onClick: () => {
    let dlg;
    const f = form(fields, {}, {
      submitLabel: "Add",
      onSubmit: async (values) => {
        const doc = {};
        for (const [k, v] of Object.entries(values)) if (v !== null && v !== undefined && v !== "" && !(Array.isArray(v) && !v.length)) doc[k] = v;
        await Vuo.api.create("knowledge_docs", doc);
        ui.toast("Added.", "success");
        dlg.close();
        load();
      },
    });
    dlg = ui.drawer({ title: "Add a document", content: h("div", null, h("p", { class: "work-help" }, "Paste text, or upload a text, Markdown, CSV or JSON file. PDFs and Word files cannot be read yet."), f.el) });
  } });
  load();
  return ui.card({ title: "Knowledge documents", actions: add }, box);
}

export function assistantPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const signal = ctx.signal;
    let profile = null;
    const head = h("div", { class: "agent-thread-head" });
    const talk = thread(Vuo, {
      limit: 200,
      signal,
      context: { page: "assistant" },
      profile: () => profile,
      onChange: () => drawHead(),
    });
    const drawHead = () => {
      const id = talk.state.conversation;
      replace(head, id ? actionButton({ label: "Delete this chat", small: true, variant: "ghost", icon: "trash", onClick: async () => {
        if (!(await ui.confirm({ title: "Delete this chat?", danger: true }))) return;
        await Vuo.api.remove("conversations", id);
        await talk.load(null);
        chats.load();
      } }) : null);
    };
    // The chat's messages are the longest read: asked first, the other parts' reads go out beside it.
    const c = ctx.query?.c;
    const reading = c ? safe(talk.load, c) : null;
    const chats = chatList(Vuo, signal, () => talk.state.conversation);
    const empty = intro(Vuo, "Ask about your data in plain words. The assistant only sees what you are allowed to see.", EXAMPLES, (q) => ask(q));
    const drawEmpty = () => { empty.hidden = talk.el.childElementCount > 0; };
    new MutationObserver(drawEmpty).observe(talk.el, { childList: true });
    const ask = async (text) => {
      const sent = await talk.ask(text);
      if (sent) chats.load();
      return sent;
    };
    const input = composer(Vuo, { onSend: ask });
    const newChat = ui.button({ label: "New chat", icon: "plus", onClick: () => { talk.load(null); input.box.focus(); } });
    const line = modelLine(Vuo, signal, (id) => { profile = id; });
    const engine = connectCard(Vuo, { compact: true });
    const docs = Vuo.hasResource("knowledge_docs") && Vuo.can("knowledge_docs:read") ? knowledge(Vuo, signal) : null;
    await reading;
    drawHead();
    drawEmpty();
    return h("div", { class: "agent-page" },
      ui.pageHeader({ title: "Assistant" }),
      h("div", { class: "agent-cols" },
        h("aside", { class: "agent-side" }, newChat, chats.el),
        h("section", { class: "agent-main", "aria-label": "Chat" }, line, head, empty, talk.el, input.el)),
      engine, docs);
  };
}


