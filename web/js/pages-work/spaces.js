// Team spaces: the list of my spaces, and one space with its things, people and discussion.
import { h, replace } from "../core/dom.js";
import { debounce } from "../core/browse.js";
import { actionButton, fillAsync } from "./kit.js";
import { rowsOf } from "./util.js";
import { THING_KINDS, groupThings, spaceRights, countsLine, pinnedLine, postProblem } from "./spaces-logic.js";

function newSpaceDialog(Vuo) {
  const ui = Vuo.ui;
  const nid = ui.nextId("name");
  const did = ui.nextId("desc");
  const name = h("input", { type: "text", id: nid });
  const desc = h("textarea", { id: did, rows: 3 });
  const nameRow = ui.field({ label: "Name", id: nid, required: true }, name);
  const make = actionButton({ label: "Create space", variant: "primary", onClick: async () => {
    if (!name.value.trim()) {
      nameRow.setError("Give the space a name.");
      name.focus();
      return;
    }
    nameRow.setError(null);
    const doc = await Vuo.api.create("spaces", { name: name.value.trim(), description: desc.value.trim() });
    dlg.close();
    Vuo.go("/spaces/" + encodeURIComponent(doc.id));
  } });
  const dlg = ui.modal({ title: "New space", content: h("div", null, nameRow, ui.field({ label: "Description", id: did }, desc)),
    actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), make] });
}

export function spacesPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const box = h("div");
    const canMake = Vuo.can("spaces:write");
    const makeBtn = () => (canMake ? ui.button({ label: "New space", icon: "plus", variant: "primary", onClick: () => newSpaceDialog(Vuo) }) : null);
    const load = () => fillAsync(box, async () => {
      const rows = rowsOf(await Vuo.api.command("spaces.mine", {}, { signal: ctx.signal }));
      if (!rows.length) return ui.empty({ title: "No team spaces yet", text: "Make a space to work on one subject together.", icon: "users", action: makeBtn() });
      return h("div", { class: "work-grid" }, rows.map((s) => h("article", { class: "work-tcard" },
        s.status === "archived" ? h("div", { class: "work-tcard-kicker" }, ui.badge("Archived", "warning")) : null,
        h("h2", { class: "work-tcard-name" }, h("a", { href: "#/spaces/" + encodeURIComponent(s.id) }, String(s.name ?? ""))),
        h("p", { class: "work-tcard-text" }, s.description ? String(s.description) : "No description."),
        h("p", { class: "work-tcard-facts" }, countsLine(s, Vuo.fmt.ago)))));
    }, { signal: ctx.signal });
    const later = debounce(load, 400);
    ctx.onCleanup(later.stop);
    ctx.onCleanup(Vuo.on("spaces.*", () => later()));
    load();
    return h("div", null, ui.pageHeader({ title: "Team spaces", subtitle: "One subject, its people, the things they use and their discussion.", actions: makeBtn() }), box);
  };
}

// The person picker and role for "Add a person".
function addPerson(Vuo, space, people, after) {
  const ui = Vuo.ui;
  const pid = ui.nextId("who");
  const rid = ui.nextId("role");
  const taken = new Set((space.members || []).map((m) => m.user).concat(space.created_by));
  const who = h("select", { id: pid }, h("option", { value: "" }, "Choose a person"),
    people.filter((p) => !taken.has(p.id)).map((p) => h("option", { value: p.id }, String(p.name || p.email || p.id))));
  const role = h("select", { id: rid }, h("option", { value: "viewer" }, "Can read and post"), h("option", { value: "editor" }, "Can also change the space"));
  const whoRow = ui.field({ label: "Person", id: pid }, who);
  const add = actionButton({ label: "Add", variant: "primary", onClick: async () => {
    if (!who.value) {
      whoRow.setError("Choose a person first.");
      return;
    }
    whoRow.setError(null);
    await Vuo.api.action("spaces", space.id, "add_member", { user: who.value, role: role.value });
    dlg.close();
    after();
  } });
  const dlg = ui.modal({ title: "Add a person", content: h("div", null, whoRow, ui.field({ label: "Role", id: rid }, role)),
    actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), add] });
}

function addThing(Vuo, space, things, after) {
  const ui = Vuo.ui;
  const kinds = THING_KINDS.filter(([k]) => Vuo.hasResource(k) && Vuo.can(k + ":read"));
  if (!kinds.length) {
    const dlg = ui.modal({ title: "Add a thing", content: h("p", null, "There is nothing you can add yet."), actions: [ui.button({ label: "Close", onClick: () => dlg.close() })] });
    return;
  }
  const kid = ui.nextId("kind");
  const sid = ui.nextId("find");
  const nid = ui.nextId("note");
  const kind = h("select", { id: kid }, kinds.map(([k, label]) => h("option", { value: k }, label)));
  const words = h("input", { type: "search", id: sid });
  const note = h("input", { type: "text", id: nid, maxlength: "300" });
  const results = h("ul", { class: "sp-results" });
  const have = new Set(things.map((t) => t.kind + "/" + t.id));
  let serial = 0;
  const find = async () => {
    const n = ++serial;
    const params = { limit: 20 };
    if (words.value.trim()) params.q = words.value.trim();
    const rows = await Vuo.api.list(kind.value, params).then(rowsOf).catch((e) => { ui.toast(e.message, "danger"); return []; });
    if (n !== serial) return;
    replace(results, rows.length ? rows.map((r) => {
      const name = String(r.name || r.title || r.id);
      const key = kind.value + "/" + r.id;
      return h("li", { class: "sp-result" }, h("span", null, name), have.has(key) ? h("span", { class: "muted" }, "Already added")
        : actionButton({ label: "Add", small: true, ariaLabel: "Add " + name, onClick: async () => {
          await Vuo.api.action("spaces", space.id, "add_item", { kind: kind.value, id: r.id, note: note.value.trim() });
          have.add(key);
          find();
          after();
        } }));
    }) : h("li", { class: "muted" }, "Nothing found."));
  };
  const later = debounce(find, 250);
  words.addEventListener("input", () => later());
  kind.addEventListener("change", () => find());
  const dlg = ui.modal({ title: "Add a thing", wide: true, content: h("div", null,
    ui.field({ label: "Kind", id: kid }, kind), ui.field({ label: "Search", id: sid }, words),
    ui.field({ label: "Note (optional)", id: nid }, note), results),
  actions: [ui.button({ label: "Done", onClick: () => dlg.close() })], onClose: () => later.stop() });
  find();
}

export function spacePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const id = ctx.params.id;
    const opts = { signal: ctx.signal };
    const me = Vuo.state.me?.user?.id;
    const people = rowsOf(await Vuo.api.list("users", { limit: 200 }, opts).catch(() => []));
    const nameOf = (uid) => {
      const p = people.find((x) => x.id === uid);
      return p ? String(p.name || p.email || uid) : uid === me ? String(Vuo.state.me?.user?.name || "You") : "Someone";
    };
    let space = await Vuo.api.getOne("spaces", id, opts);
    const headBox = h("div");
    const thingsBox = h("div");
    const peopleBox = h("div");
    const talkBox = h("div", { class: "sp-posts" });
    const pinnedBox = h("p", { class: "sp-pinned muted" });
    const postBox = h("div", { class: "sp-postbox" });
    // The post form is made once, so a redraw keeps what is typed and where the focus is.
    const tid = ui.nextId("post");
    const text = h("textarea", { id: tid, rows: 3, "aria-label": "Write a message" });
    const textRow = ui.field({ label: "Write a message", id: tid }, text);
    const post = actionButton({ label: "Post", variant: "primary", onClick: async () => {
      const bad = postProblem(text.value);
      textRow.setError(bad);
      if (bad) return;
      try {
        await Vuo.api.create("zuzor_posts", { zuzor: id, body: text.value.trim() });
      } catch (e) {
        textRow.setError(e.message);
        return;
      }
      text.value = "";
      redraw();
    } });
    const form = h("div", null, textRow, h("div", { class: "work-row" }, post));

    const drawHead = (rights) => {
      const archived = space.status === "archived";
      replace(headBox, ui.pageHeader({
        title: String(space.name ?? ""),
        subtitle: space.description ? String(space.description) : "No description.",
        back: { href: "#/spaces", label: "Team spaces" },
        badges: archived ? [ui.badge("Archived", "warning")] : null,
        actions: [
          rights.change ? actionButton({ label: archived ? "Restore" : "Archive", onClick: async () => { await Vuo.api.action("spaces", id, archived ? "restore" : "archive", {}); redraw(); } }) : null,
          rights.leave ? actionButton({ label: "Leave this space", onClick: async () => {
            const ok = await ui.confirm({ title: "Leave this space?", text: "You will no longer see it in your list.", confirmLabel: "Leave" });
            if (!ok) return;
            await Vuo.api.action("spaces", id, "leave", {});
            Vuo.go("/spaces");
          } }) : null,
        ],
      }));
    };

    const drawThings = (items, rights) => {
      const archived = space.status === "archived";
      const editable = rights.change && !archived;
      const groups = groupThings(items);
      replace(thingsBox, ui.card({ title: "Things", actions: editable ? ui.button({ label: "Add a thing", icon: "plus", small: true, onClick: () => addThing(Vuo, space, items, redraw) }) : null },
        groups.length ? groups.map((g) => h("section", { class: "sp-group" }, h("h3", null, g.label), h("ul", { class: "sp-things" }, g.items.map((t) => {
          const title = String(t.title || t.id);
          const name = t.available !== false && Vuo.hasRoute("/" + t.kind + "/" + t.id) ? h("a", { href: "#/" + encodeURIComponent(t.kind) + "/" + encodeURIComponent(t.id) }, title) : h("span", null, title);
          const note = [t.note ? String(t.note) : null, t.available === false ? "Not available to you" : null].filter(Boolean).join(" · ");
          return h("li", { class: "sp-thing" }, name, note ? h("span", { class: "small muted" }, " " + note) : null,
            editable ? actionButton({ label: "Remove", small: true, variant: "ghost", ariaLabel: "Remove " + title, onClick: async () => { await Vuo.api.action("spaces", id, "remove_item", { kind: t.kind, id: t.id }); redraw(); } }) : null);
        }))))
          : ui.empty({ title: "Nothing here yet", text: editable ? "Add the data, maps and reports this team uses." : "Nothing has been added yet.", icon: "layers" })));
    };

    const drawPeople = (rights) => {
      const members = Array.isArray(space.members) ? space.members : [];
      const rows = [{ user: space.created_by, role: "editor", creator: true }, ...members.filter((m) => m && m.user !== space.created_by)];
      replace(peopleBox, ui.card({ title: "People", actions: rights.change && space.status !== "archived" ? ui.button({ label: "Add a person", icon: "plus", small: true, onClick: () => addPerson(Vuo, space, people, redraw) }) : null },
        h("ul", { class: "sp-people" }, rows.filter((m) => m.user).map((m) => h("li", { class: "sp-person" },
          h("span", null, nameOf(m.user)), " ", ui.badge(m.creator ? "Creator" : m.role === "editor" ? "Editor" : "Viewer", "neutral"),
          rights.change && !m.creator ? actionButton({ label: "Remove", small: true, variant: "ghost", ariaLabel: "Remove " + nameOf(m.user), onClick: async () => { await Vuo.api.action("spaces", id, "remove_member", { user: m.user }); redraw(); } }) : null)))));
    };

    // A redraw builds only the messages that are new or changed and keeps the others' nodes: a discussion of
    // hundreds of messages redraws in the time of the few that moved.
    const postNodes = new Map();
    const postNode = (p, rights) => {
      const author = p.author || p.created_by;
      const ago = Vuo.fmt.ago(p.created_at);
      const mayDelete = rights.change || (me && author === me);
      const key = JSON.stringify([p.body ?? "", !!p.pinned, author, nameOf(author), ago, !!rights.change, !!mayDelete]);
      const kept = postNodes.get(p.id);
      if (kept && kept.key === key) return kept.el;
      const el = h("li", { class: ["sp-post", p.pinned && "is-pinned"] },
        h("div", { class: "sp-post-head" }, h("strong", null, nameOf(author)), " ", h("span", { class: "small muted" }, ago), p.pinned ? [" ", ui.badge("Pinned", "info")] : null),
        h("p", { class: "work-pre sp-body" }, String(p.body ?? "")),
        h("div", { class: "work-row" },
          rights.change ? actionButton({ label: p.pinned ? "Unpin" : "Pin", small: true, variant: "ghost", onClick: async () => { await Vuo.api.update("zuzor_posts", p.id, { pinned: !p.pinned }); redraw(); } }) : null,
          mayDelete ? actionButton({ label: "Delete", small: true, variant: "ghost", onClick: async () => {
            const ok = await ui.confirm({ title: "Delete this message?", text: "This cannot be undone.", danger: true });
            if (!ok) return;
            await Vuo.api.remove("zuzor_posts", p.id);
            redraw();
          } }) : null));
      postNodes.set(p.id, { key, el });
      return el;
    };
    const drawTalk = (posts, rights) => {
      const pins = posts.filter((p) => p.pinned).length;
      pinnedBox.textContent = pinnedLine(pins);
      pinnedBox.hidden = !pins;
      const nodes = posts.map((p) => postNode(p, rights));
      const shown = new Set(posts.map((p) => p.id));
      for (const id of [...postNodes.keys()]) if (!shown.has(id)) postNodes.delete(id);
      const list = talkBox.firstElementChild;
      if (nodes.length && list && list.classList.contains("sp-list")) {
        // Moves only what changed, so the messages that stay are not laid out again.
        const wanted = new Set(nodes);
        for (const child of [...list.children]) if (!wanted.has(child)) child.remove();
        nodes.forEach((node, i) => { if (list.children[i] !== node) list.insertBefore(node, list.children[i] || null); });
      } else replace(talkBox, nodes.length ? h("ol", { class: "sp-list" }, nodes) : h("p", { class: "muted" }, "No messages yet."));
      if (space.status === "archived") replace(postBox, h("p", { class: "muted" }, "This space is archived. Restore it to post."));
      else if (!rights.post) replace(postBox, h("p", { class: "muted" }, "Only people in this space can post."));
      else if (!postBox.contains(form)) replace(postBox, form);
    };

    let gone = false;
    let rights = spaceRights(space, me, Vuo.can("spaces:delete"));
    // The newest 500, shown oldest first: a long discussion must still show what was just posted.
    const posts = () => Vuo.api.list("zuzor_posts", { zuzor: id, sort: "-created_at", limit: 500 }, opts).then((r) => rowsOf(r).reverse());
    // Others' posts redraw the discussion only; a change of the space redraws it all.
    async function redraw(postsOnly = false) {
      if (gone) return;
      try {
        if (postsOnly) {
          drawTalk(await posts(), rights);
          return;
        }
        const [fresh, things, list] = await Promise.all([
          Vuo.api.getOne("spaces", id, opts),
          Vuo.api.command("spaces.items", { zuzor: id }, opts).then(rowsOf),
          posts(),
        ]);
        space = fresh;
        rights = spaceRights(space, me, Vuo.can("spaces:delete"));
        drawHead(rights);
        drawThings(things, rights);
        drawPeople(rights);
        drawTalk(list, rights);
      } catch (e) {
        if (e && e.name === "AbortError") return;
        if (e && e.status === 404) return deleted();
        ui.toast(e.message, "danger");
      }
    }
    const deleted = () => {
      if (gone) return;
      gone = true;
      ui.toast("This space was deleted.", "warning");
      Vuo.go("/spaces");
    };
    // Others' changes redraw at most once per 0.4 s.
    let timer = null;
    let lastDraw = 0;
    let whole = false;
    const soon = (all) => {
      whole = whole || all;
      if (timer) return;
      const wait = Math.max(0, 400 - (Date.now() - lastDraw));
      timer = setTimeout(() => {
        timer = null;
        lastDraw = Date.now();
        const both = whole;
        whole = false;
        redraw(!both);
      }, wait);
    };
    ctx.onCleanup(() => clearTimeout(timer));
    ctx.onCleanup(Vuo.on("spaces.*", (data, name) => {
      if (name === "spaces.deleted" && data?.id === id) return deleted();
      soon(name !== "spaces.posted");
    }));
    ctx.onCleanup(Vuo.on("zuzor_posts.*", () => soon(false)));
    await redraw();
    return h("div", { class: "sp-page" }, headBox,
      h("div", { class: "sp-cols" },
        h("div", { class: "sp-main" }, ui.card({ title: "Discussion" }, pinnedBox, talkBox, postBox)),
        h("div", { class: "sp-side" }, thingsBox, peopleBox)));
  };
}
