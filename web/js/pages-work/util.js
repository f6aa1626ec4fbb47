// The plain logic of the work pages: list helpers, file names, clocks, blocks and workflow steps.
// Pure: it reads no state and imports nothing from the app, so node's test runner imports it as served.

export function priceLabel(price, billing) {
  const n = Number(price);
  return billing && Number.isFinite(n) && n > 0 ? n.toFixed(2) + " credits" : "Free";
}

// The rows of a list answer, or of a command that answers a list.
export const rowsOf = (a) => (Array.isArray(a) ? a : Array.isArray(a?.items) ? a.items : []);

export function moveItem(list, from, to) {
  const out = [...(list || [])];
  if (!Number.isInteger(from) || !Number.isInteger(to) || from < 0 || to < 0 || from >= out.length || to >= out.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

export function removeAt(list, index) {
  const out = [...(list || [])];
  if (Number.isInteger(index) && index >= 0 && index < out.length) out.splice(index, 1);
  return out;
}

export function replaceAt(list, index, value) {
  const out = [...(list || [])];
  if (Number.isInteger(index) && index >= 0 && index < out.length) out[index] = value;
  return out;
}

export function splitList(text) {
  return String(text ?? "").split(/[,\n\r]/).map((s) => s.trim()).filter((s) => s !== "");
}

// The numbers of a comma-separated text, or null when one part is not a number.
export function parseNumbers(text) {
  const parts = splitList(text);
  const out = [];
  for (const p of parts) {
    if (!/^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(p)) return null;
    out.push(Number(p));
  }
  return out;
}

export function getPath(value, path) {
  if (path === undefined || path === null || path === "") return value;
  let at = value;
  for (const key of String(path).split(".")) {
    if (at === null || at === undefined || typeof at !== "object") return undefined;
    at = at[key];
  }
  return at;
}

export function fileName(title, ext) {
  const stem = String(title ?? "").trim().replace(/[^\p{L}\p{N}_.-]+/gu, "_").slice(0, 60);
  return (stem || "download") + "." + ext;
}

const two = (n) => String(n).padStart(2, "0");

export function clock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (hours > 0) return hours + ":" + two(minutes) + ":" + two(s % 60);
  return minutes + ":" + two(s % 60);
}

export function usagePoints(series) {
  return (Array.isArray(series) ? series : []).filter((p) => p && typeof p === "object").map((p) => ({ label: String(p.key ?? ""), value: Number(p.spent) || 0 }));
}

export function plural(n, one, many = one + "s") {
  return n + " " + (n === 1 ? one : many);
}

// ----- Report blocks -----

export const BLOCK_KINDS = [
  ["heading", "Heading"], ["text", "Text"], ["kpi", "Big number"], ["table", "Table"],
  ["chart", "Chart"], ["map", "Map"], ["image", "Image"], ["pagebreak", "Page break"],
];

export function blockLabel(type) {
  return (BLOCK_KINDS.find(([t]) => t === type) || [null, "Block"])[1];
}

const TABLE_START = () => ({ columns: ["Column 1", "Column 2"], rows: [["", ""]] });
const CHART_START = () => ({ labels: ["A", "B"], series: [{ name: "Series 1", values: [1, 2] }] });

export function newBlock(type) {
  switch (type) {
    case "heading": return { type, text: "New heading", level: 2 };
    case "text": return { type, markdown: "Write something here." };
    case "kpi": return { type, label: "Label", value: "0", unit: "" };
    case "table": return { type, title: "", ...TABLE_START() };
    case "chart": return { type, kind: "bar", title: "", ...CHART_START() };
    case "map": return { type, title: "" };
    case "image": return { type, file: "", caption: "" };
    case "pagebreak": return { type };
    default: return { type: String(type) };
  }
}

export function shorten(text, max = 70) {
  const s = String(text ?? "").replace(/\s+/g, " ").trim();
  return s.length > max ? s.slice(0, max - 3) + "..." : s;
}

const txt = (v) => (v === null || v === undefined ? "" : typeof v === "object" ? JSON.stringify(v) : String(v));

export function blockSummary(block) {
  const b = block && typeof block === "object" ? block : {};
  let s = "";
  switch (b.type) {
    case "heading": s = txt(b.text); break;
    case "text": s = txt(b.markdown); break;
    case "kpi": s = txt(b.label) + ": " + txt(b.value) + " " + txt(b.unit); break;
    case "table":
      if (txt(b.title).trim()) s = txt(b.title);
      else if (b.query && typeof b.query === "object") s = "Live: " + txt(b.query.command);
      else s = (Array.isArray(b.columns) ? b.columns.length : 0) + " columns";
      break;
    case "chart": s = txt(b.kind || "bar") + (txt(b.title).trim() ? ": " + txt(b.title) : ""); break;
    case "map": s = txt(b.title).trim() ? txt(b.title) : "Map"; break;
    case "image": s = txt(b.caption).trim() ? txt(b.caption) : "Picture"; break;
    default: s = "";
  }
  return shorten(s);
}

// A table or chart switched between typed values and a query; switching back restores the typed start.
export function setBlockQuery(block, live) {
  const b = { ...block };
  if (live) {
    if (b.query && typeof b.query === "object") return b;
    if (b.type === "table") {
      delete b.rows;
      b.query = { command: "", args: {}, rows_path: "", fields: [] };
    } else if (b.type === "chart") {
      delete b.labels;
      delete b.series;
      b.query = { command: "", args: {}, labels_path: "", values_path: "" };
    }
    return b;
  }
  if (!("query" in b)) return b;
  delete b.query;
  if (b.type === "table") {
    const start = TABLE_START();
    if (!Array.isArray(b.columns) || !b.columns.length) b.columns = start.columns;
    b.rows = [b.columns.map(() => "")];
  } else if (b.type === "chart") {
    Object.assign(b, CHART_START());
  }
  return b;
}

// Keys whose value became undefined are dropped, so a saved block carries only what it says.
export function cleanBlock(block) {
  const out = {};
  for (const [k, v] of Object.entries(block || {})) if (v !== undefined) out[k] = v;
  return out;
}

// Rows typed one per line with cells separated by "|", and back.
export function rowsFromText(text) {
  return String(text ?? "").split("\n").filter((l) => l.trim() !== "").map((l) => l.split("|").map((c) => c.trim()));
}

export function rowsToText(rows) {
  return (Array.isArray(rows) ? rows : []).map((r) => (Array.isArray(r) ? r.map(txt).join(" | ") : txt(r))).join("\n");
}

export function templateLine(tpl) {
  const blocks = Array.isArray(tpl?.blocks) ? tpl.blocks : Array.isArray(tpl?.pages) ? tpl.pages.flatMap((p) => (Array.isArray(p?.blocks) ? p.blocks : [])) : [];
  return plural(blocks.length, "block") + " · " + (tpl?.page_size || "A4") + " " + (tpl?.orientation || "portrait");
}

// The values of a template's variables form: empty ones are left out.
export function variableValues(values) {
  const out = {};
  for (const [k, v] of Object.entries(values || {})) if (v !== null && v !== undefined && v !== "") out[k] = v;
  return out;
}

// ----- Workflow steps -----

export function cleanId(text) {
  return String(text ?? "").replace(/[^A-Za-z0-9_]/g, "_");
}

export function newStepId(steps, run) {
  const base = run === "job" ? "job" : "step";
  const used = new Set((steps || []).map((s) => s && s.id));
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(base + "_" + n)) return base + "_" + n;
}

export function renameStep(steps, from, to) {
  return (steps || []).map((s) => {
    const out = { ...s };
    if (s.id === from) out.id = to;
    if (Array.isArray(s.after)) out.after = s.after.map((a) => (a === from ? to : a));
    return out;
  });
}

export function deleteStep(steps, index) {
  const gone = steps?.[index]?.id;
  return removeAt(steps, index).map((s) => (Array.isArray(s.after) ? { ...s, after: s.after.filter((a) => a !== gone) } : s));
}

const EMPTY_OF = { int: 0, float: 0, number: 0, bool: false, json: {}, tags: [] };

export function argSkeleton(args) {
  const out = {};
  for (const a of Array.isArray(args) ? args : []) {
    if (!a || !a.required || !a.name) continue;
    if (a.default !== undefined && a.default !== null) out[a.name] = a.default;
    else out[a.name] = a.kind in EMPTY_OF ? structuredClone(EMPTY_OF[a.kind]) : "";
  }
  return out;
}

export function takesLine(args) {
  const list = (Array.isArray(args) ? args : []).filter((a) => a && a.name);
  if (!list.length) return "Takes: nothing";
  const names = list.map((a) => a.name + (a.required ? "*" : "")).join(", ");
  return "Takes: " + names + (list.some((a) => a.required) ? " (* is required)" : "");
}

export function insertText(kind, name, field) {
  if (kind === "input") return "{{inputs." + name + "}}";
  const f = String(field ?? "").trim();
  return "{{steps." + name + ".result" + (f ? "." + f : "") + "}}";
}

export const OPS = [["eq", "is"], ["ne", "is not"], ["gt", "is above"], ["gte", "is at least"], ["lt", "is below"], ["lte", "is at most"], ["contains", "contains"], ["exists", "exists"]];

export function conditionText(when) {
  if (!when || typeof when !== "object") return "";
  const word = (OPS.find(([op]) => op === when.op) || [null, String(when.op ?? "")])[1];
  const head = String(when.path ?? "") + " " + word;
  return when.op === "exists" ? head : head + " " + JSON.stringify(when.value ?? null);
}

// JSON when the text parses, else the text itself.
export function looseValue(text) {
  try {
    return JSON.parse(text);
  } catch {
    return String(text);
  }
}

// An input's default by its kind: text keeps what was typed; the others read JSON when it parses.
export function inputDefault(kind, text) {
  const s = String(text ?? "");
  if (s === "") return undefined;
  return kind === "text" ? s : looseValue(s);
}

// The box's text for a stored default: a text as it is, anything else as JSON.
export function defaultText(value) {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

export function stepHead(step, index) {
  const s = step || {};
  let head = index + 1 + ". " + (s.id ?? "") + " · " + (s.run === "job" ? "Job" : "Command") + ": " + (s.name ? s.name : "not chosen");
  if (s.when && typeof s.when === "object" && s.when.path) head += " · only when " + conditionText(s.when);
  return head;
}

export function orderText(order) {
  return "Looks good. Steps run in this order: " + (Array.isArray(order) ? order.join(", then ") : "") + ".";
}

// A step as stored: only the keys workflows know, none left empty.
export function cleanStep(step) {
  const out = {};
  for (const k of ["id", "run", "name", "args", "when", "on_error", "after"]) if (step[k] !== undefined && step[k] !== null) out[k] = step[k];
  return out;
}

export function newTrigger(kind, old) {
  if (kind === "schedule") return { kind, every_minutes: 60 };
  if (kind === "event") return { kind, event: old?.kind === "event" ? old.event ?? "" : "" };
  return { kind: "manual" };
}
