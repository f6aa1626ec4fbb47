// A safe Markdown subset, built as nodes: nothing from the text is ever parsed as HTML.
import { h } from "./dom.js";
import { isSafeUrl } from "./util.js";

const MAX_QUOTE = 5;

// `options.appLinks(path)` lets "#/path" addresses through as links in the same tab when it answers true.
export function inline(text, options = {}) {
  const out = document.createDocumentFragment();
  // An address may hold one level of brackets, so an unsafe one is refused whole rather than cut.
  const re = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)\)/g;
  let last = 0;
  let m;
  const s = String(text ?? "");
  while ((m = re.exec(s))) {
    if (m.index > last) out.appendChild(document.createTextNode(s.slice(last, m.index)));
    if (m[1] !== undefined) out.appendChild(h("code", null, m[1]));
    else if (m[2] !== undefined) out.appendChild(h("strong", null, inline(m[2], options)));
    else if (m[3] !== undefined) out.appendChild(h("em", null, inline(m[3], options)));
    else if (appLink(m[5], options)) out.appendChild(h("a", { href: m[5].trim() }, m[4]));
    else if (isSafeUrl(m[5])) out.appendChild(h("a", { href: m[5].trim(), target: "_blank", rel: "noopener noreferrer" }, m[4]));
    else out.appendChild(document.createTextNode(m[4]));
    last = re.lastIndex;
  }
  if (last < s.length) out.appendChild(document.createTextNode(s.slice(last)));
  return out;
}

function appLink(url, options) {
  const u = String(url ?? "").trim();
  return !!options.appLinks && u.startsWith("#/") && options.appLinks(u.slice(1)) === true;
}

const isFence = (l) => l.startsWith("```");
const heading = (l) => /^(#{1,6}) (.*)$/.exec(l);
const isRule = (l) => /^-{3,}\s*$/.test(l);
const listItem = (l) => /^(?:([-*])|(\d+)[.)]) (.*)$/.exec(l);

function quoteDepth(l) {
  let d = 0;
  let rest = l;
  while (/^\s*>/.test(rest)) {
    rest = rest.replace(/^\s*> ?/, "");
    d++;
  }
  return [d, rest];
}

// A table: lines that begin and end with "|", the second only "|", "-", ":" and spaces.
const isRow = (l) => /^\s*\|.*\|\s*$/.test(l);
const isDivider = (l) => isRow(l) && /^[\s|:-]+$/.test(l) && l.includes("-");
const cells = (l) => l.trim().slice(1, -1).split("|").map((c) => c.trim());

function table(lines, i, options) {
  const head = h("tr", null, cells(lines[i]).map((c) => h("th", { scope: "col" }, inline(c, options))));
  const body = h("tbody");
  let j = i + 2;
  while (j < lines.length && isRow(lines[j])) body.appendChild(h("tr", null, cells(lines[j++]).map((c) => h("td", null, inline(c, options)))));
  return [h("table", { class: "md-table" }, h("thead", null, head), body), j];
}

function startsBlock(l, options) {
  if (options.tables && isRow(l)) return true;
  return isFence(l) || heading(l) || isRule(l) || /^\s*>/.test(l) || listItem(l);
}

function blocks(lines, options) {
  const frag = document.createDocumentFragment();
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === "") {
      i++;
      continue;
    }
    if (isFence(line)) {
      const body = [];
      i++;
      while (i < lines.length && !isFence(lines[i])) body.push(lines[i++]);
      i++;
      frag.appendChild(h("pre", { class: "code" }, h("code", null, body.join("\n"))));
      continue;
    }
    if (options.tables && isRow(line) && i + 1 < lines.length && isDivider(lines[i + 1])) {
      const [t, next] = table(lines, i, options);
      frag.appendChild(t);
      i = next;
      continue;
    }
    const hd = heading(line);
    if (hd) {
      frag.appendChild(h("h" + Math.min(6, hd[1].length + 1), null, inline(hd[2], options)));
      i++;
      continue;
    }
    if (isRule(line)) {
      frag.appendChild(h("hr"));
      i++;
      continue;
    }
    if (/^\s*>/.test(line)) {
      frag.appendChild(quote(lines, i, 1, options));
      while (i < lines.length && /^\s*>/.test(lines[i])) i++;
      continue;
    }
    const li = listItem(line);
    if (li) {
      const ordered = li[2] !== undefined;
      const list = h(ordered ? "ol" : "ul");
      while (i < lines.length && listItem(lines[i])) list.appendChild(h("li", null, inline(listItem(lines[i++])[3], options)));
      frag.appendChild(list);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() !== "" && (para.length === 0 || !startsBlock(lines[i], options))) para.push(lines[i++].trim());
    frag.appendChild(h("p", null, inline(para.join(" "), options)));
  }
  return frag;
}

// The run of quote lines starting at `from`, nested by depth; lines deeper than five are plain text.
function quote(lines, from, level, options) {
  const run = [];
  for (let i = from; i < lines.length && /^\s*>/.test(lines[i]); i++) run.push(quoteDepth(lines[i]));
  return nestQuote(run, level, options);
}

function nestQuote(run, level, options) {
  const box = h("blockquote");
  let i = 0;
  while (i < run.length) {
    const [d, text] = run[i];
    if (d > level && level < MAX_QUOTE) {
      const inner = [];
      while (i < run.length && run[i][0] > level) inner.push(run[i++]);
      box.appendChild(nestQuote(inner, level + 1, options));
    } else {
      const para = [];
      while (i < run.length && (run[i][0] <= level || level >= MAX_QUOTE) && run[i][1].trim() !== "") {
        para.push(run[i][0] > MAX_QUOTE ? ">".repeat(run[i][0] - MAX_QUOTE) + " " + run[i][1] : run[i][1]);
        i++;
        if (i < run.length && run[i][0] > level && level < MAX_QUOTE) break;
      }
      if (para.length) box.appendChild(h("p", null, inline(para.join(" "), options)));
      else i++;
    }
  }
  return box;
}

// `options.tables` draws pipe tables; `options.appLinks` as for `inline`. Both are off unless asked for.
export function markdown(text, options = {}) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  return blocks(lines, options || {});
}
