// A report page's blocks as folded cards: the head names the kind and sums it up, the form is built only
// when the card is first opened, and every edit hands the new block to the page.
import { h, replace } from "../core/dom.js";
import { blockLabel, blockSummary, setBlockQuery, cleanBlock, splitList, parseNumbers, rowsFromText, rowsToText, replaceAt, removeAt } from "./util.js";

const NOT_JSON = "This is not valid JSON yet.";

// The commands a query may read from: read commands outside sign-in, sorted, plus a stored one outside them.
export function queryCommands(Vuo, stored) {
  const names = (Vuo.state.meta?.commands || [])
    .filter((c) => c && typeof c.name === "string" && typeof c.permission === "string" && c.permission.endsWith(":read") && !c.name.startsWith("auth."))
    .map((c) => c.name);
  if (stored && !names.includes(stored)) names.push(stored);
  return [...new Set(names)].sort();
}

function text(Vuo, label, value, onInput, { help, area, rows = 3, mono } = {}) {
  const ui = Vuo.ui;
  const id = ui.nextId("b");
  const el = area ? h("textarea", { id, rows, class: mono && "mono", spellcheck: mono ? "false" : null }) : h("input", { type: "text", id });
  el.value = value === undefined || value === null ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
  el.addEventListener("input", () => onInput(el.value, el));
  const row = ui.field({ label, id, help }, el);
  row.control = el;
  return row;
}

function choice(Vuo, label, options, value, onPick, { help } = {}) {
  const ui = Vuo.ui;
  const id = ui.nextId("b");
  const sel = h("select", { id }, options.map(([v, l]) => h("option", { value: String(v) }, l)));
  sel.value = value === undefined || value === null ? "" : String(value);
  sel.addEventListener("change", () => onPick(sel.value));
  const row = ui.field({ label, id, help }, sel);
  row.control = sel;
  return row;
}

// Arguments as JSON: while the text does not parse the last good object stays.
function jsonArgs(Vuo, value, onGood, help) {
  const note = h("p", { class: "field-help work-bad", hidden: true, role: "status" }, NOT_JSON);
  const row = text(Vuo, "Arguments", JSON.stringify(value && typeof value === "object" ? value : {}, null, 2), (t) => {
    let parsed;
    try {
      parsed = JSON.parse(t);
    } catch {
      note.hidden = false;
      return;
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
      note.hidden = false;
      return;
    }
    note.hidden = true;
    onGood(parsed);
  }, { area: true, rows: 4, mono: true, help });
  row.appendChild(note);
  return row;
}

function queryForm(Vuo, block, set) {
  const q = block.query || {};
  const put = (patch) => {
    const cur = set.latest();
    set(cleanBlock({ ...cur, query: { ...(cur.query || {}), ...patch } }));
  };
  const commands = queryCommands(Vuo, q.command || "");
  const rows = [
    choice(Vuo, "Command", [["", "Choose a command"], ...commands.map((n) => [n, n])], q.command || "", (v) => put({ command: v }),
      { help: "It runs with your own rights each time the report is made." }),
    jsonArgs(Vuo, q.args, (args) => put({ args }), "Use {{name}} to use a report variable."),
  ];
  if (block.type === "table") {
    rows.push(text(Vuo, "Where the list is", q.rows_path, (v) => put({ rows_path: v.trim() }), { help: "A dotted path into the answer, for example items." }));
    rows.push(text(Vuo, "Columns to show", (q.fields || []).join(", "), (v) => put({ fields: splitList(v) }), { help: "The names of the fields, comma separated." }));
  } else {
    rows.push(text(Vuo, "Where the labels are", q.labels_path, (v) => put({ labels_path: v.trim() })));
    rows.push(text(Vuo, "Where the numbers are", q.values_path, (v) => put({ values_path: v.trim() })));
  }
  return rows;
}

function dataChoice(Vuo, block, set, redraw) {
  const live = !!(block.query && typeof block.query === "object");
  return choice(Vuo, "Data", [["typed", "Typed in by hand"], ["query", "Taken from the data"]], live ? "query" : "typed", (v) => {
    set(setBlockQuery(set.latest(), v === "query"));
    redraw();
  });
}

function seriesForm(Vuo, block, set, redraw) {
  const ui = Vuo.ui;
  const list = Array.isArray(block.series) ? block.series : [];
  const wrap = h("div", { class: "series-list" });
  list.forEach((s, i) => {
    const name = text(Vuo, "Series name", s?.name, (v) => set({ ...current(), series: replaceAt(current().series, i, { ...current().series[i], name: v }) }));
    const values = text(Vuo, "Numbers", (s?.values || []).join(", "), (v) => {
      const nums = parseNumbers(v);
      if (nums === null) return;
      set({ ...current(), series: replaceAt(current().series, i, { ...current().series[i], values: nums }) });
    }, { help: "Comma separated, one for every label." });
    const remove = list.length > 1
      ? ui.button({ icon: "trash", variant: "ghost", small: true, ariaLabel: "Remove this series", title: "Remove this series", onClick: () => { set({ ...current(), series: removeAt(current().series, i) }); redraw(); } })
      : null;
    wrap.appendChild(h("div", { class: "series-row" }, name, values, remove));
  });
  // The block in hand changes with every key, so each row reads the latest one.
  function current() {
    return set.latest();
  }
  const add = ui.button({ label: "Add a series", icon: "plus", small: true, onClick: () => {
    const b = current();
    const n = (b.series || []).length + 1;
    set({ ...b, series: [...(b.series || []), { name: "Series " + n, values: (b.labels || []).map(() => 0) }] });
    redraw();
  } });
  return [wrap, add];
}

function choiceOf(Vuo, label, resource, value, onPick, help) {
  const sel = choice(Vuo, label, [["", "— none —"]], value || "", onPick, { help });
  const box = sel.control;
  if (value) box.appendChild(h("option", { value: String(value) }, String(value)));
  box.value = value || "";
  Vuo.api.list(resource, { limit: 200, sort: "name" }).then((a) => {
    for (const d of a?.items || []) {
      if (d.id === value) {
        box.querySelector(`option[value="${CSS.escape(String(value))}"]`).textContent = String(d.name ?? d.id);
        continue;
      }
      box.appendChild(h("option", { value: d.id }, String(d.name ?? d.title ?? d.id)));
    }
  }).catch(() => {});
  return sel;
}

// The form of one block. `set` takes the new block; `set.latest()` gives the one in hand.
export function blockForm(Vuo, block, set, redraw) {
  const b = block;
  const put = (patch) => set(cleanBlock({ ...set.latest(), ...patch }));
  switch (b.type) {
    case "heading":
      return [
        text(Vuo, "Heading", b.text, (v) => put({ text: v })),
        choice(Vuo, "Size", [[1, "1"], [2, "2"], [3, "3"]], b.level ?? 2, (v) => put({ level: Number(v) }), { help: "1 is the biggest." }),
      ];
    case "text":
      return [text(Vuo, "Text", b.markdown, (v) => put({ markdown: v }), { area: true, rows: 6,
        help: "Use **bold**, *italic*, - bullet lists and [links](address). {{name}} inserts a variable." })];
    case "kpi":
      return [h("div", { class: "work-row" },
        text(Vuo, "Label", b.label, (v) => put({ label: v })),
        text(Vuo, "Value", b.value, (v) => put({ value: v })),
        text(Vuo, "Unit", b.unit, (v) => put({ unit: v })))];
    case "table": {
      const live = !!(b.query && typeof b.query === "object");
      return [
        text(Vuo, "Title", b.title, (v) => put({ title: v })),
        dataChoice(Vuo, b, set, redraw),
        text(Vuo, "Columns", (b.columns || []).join(", "), (v) => put({ columns: splitList(v) }), { help: "Comma separated." }),
        live ? queryForm(Vuo, b, set) : text(Vuo, "Rows", rowsToText(b.rows), (v) => put({ rows: rowsFromText(v) }),
          { area: true, rows: 4, help: "One row per line, cells separated by |." }),
      ];
    }
    case "chart": {
      const live = !!(b.query && typeof b.query === "object");
      const out = [
        text(Vuo, "Title", b.title, (v) => put({ title: v })),
        choice(Vuo, "Kind", [["bar", "Bar"], ["line", "Line"], ["pie", "Pie"]], b.kind || "bar", (v) => put({ kind: v })),
        dataChoice(Vuo, b, set, redraw),
      ];
      if (live) out.push(queryForm(Vuo, b, set));
      else out.push(text(Vuo, "Labels", (b.labels || []).join(", "), (v) => put({ labels: splitList(v) }), { help: "Comma separated." }), seriesForm(Vuo, b, set, redraw));
      return out;
    }
    case "map": {
      const out = [text(Vuo, "Title", b.title, (v) => put({ title: v }))];
      if (Vuo.hasResource("sources")) out.push(choiceOf(Vuo, "Data source to draw", "sources", b.source, (v) => put({ source: v || undefined }), "You can use {{source}} in the box of a variable instead."));
      if (Vuo.hasResource("aois")) out.push(choiceOf(Vuo, "Area outline", "aois", b.aoi, (v) => put({ aoi: v || undefined })));
      return out;
    }
    case "image": {
      const ui = Vuo.ui;
      const id = ui.nextId("b");
      const picture = ui.fileInput({ value: b.file || null, accept: "image/png,image/jpeg,image/gif,image/webp", folder: "reports", id,
        onChange: () => put({ file: picture.get() || "" }) });
      return [ui.field({ label: "Picture", id, help: "PNG, JPEG, GIF or WebP, up to 2 MB." }, picture.el), text(Vuo, "Caption", b.caption, (v) => put({ caption: v }))];
    }
    case "pagebreak":
      return [h("p", { class: "muted" }, "Starts a new page here.")];
    default:
      return [h("p", { class: "muted" }, "This kind of block cannot be edited here.")];
  }
}

// The card's three tools carry a plain glyph rather than a drawn icon: a page of 200 cards would otherwise
// draw 600 icons before it opens.
const TOOLS = { up: ["\u2191", "Move this block up", "Move up"], down: ["\u2193", "Move this block down", "Move down"], delete: ["\u2715", "Delete this block", "Delete"] };
function tool(name, disabled, onClick) {
  const [glyph, label, title] = TOOLS[name];
  return h("button", { type: "button", class: "btn btn-ghost btn-sm btn-icon fold-tool", "aria-label": label, title, disabled: !!disabled, on: { click: onClick } }, glyph);
}

// One folded card. `hooks`: onChange(block), onMove(step), onDelete(), first, last, readonly.
export function blockCard(Vuo, block, index, hooks) {
  const ui = Vuo.ui;
  let value = block;
  let open = false;
  let body = null;
  const bodyId = ui.nextId("blk");
  const kind = h("span", { class: "fold-kind" }, blockLabel(block.type));
  const sum = h("span", { class: "fold-sum" }, blockSummary(block));
  const toggle = h("button", { type: "button", class: "fold-toggle", "aria-expanded": "false", "aria-controls": bodyId }, kind, sum);
  const set = (nb) => {
    value = nb;
    sum.textContent = blockSummary(nb);
    hooks.onChange(nb);
  };
  set.latest = () => value;
  const draw = () => {
    const parts = blockForm(Vuo, value, set, draw);
    replace(body, hooks.readonly ? h("fieldset", { class: "work-plain", disabled: true }, parts) : parts);
  };
  toggle.addEventListener("click", () => {
    open = !open;
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    if (!body) {
      body = h("div", { class: "fold-body", id: bodyId });
      draw();
      el.appendChild(body);
    }
    body.hidden = !open;
  });
  const tools = hooks.readonly ? null : [
    tool("up", hooks.first, () => hooks.onMove(-1)),
    tool("down", hooks.last, () => hooks.onMove(1)),
    tool("delete", false, () => hooks.onDelete()),
  ];
  const el = h("li", { class: "fold", dataset: { index } }, h("div", { class: "fold-head" }, toggle, tools));
  el.open = () => { if (!open) toggle.click(); };
  return el;
}
