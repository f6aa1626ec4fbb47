// A safe Markdown subset, built as nodes: nothing from the text is ever parsed as HTML.
// Nodes are made with plain DOM calls rather than `h`: a long chat builds tens of thousands of them at once.
import { isSafeUrl } from "./util.js";

const MAX_QUOTE = 5;

function node(tag) {
  return document.createElement(tag);
}

// An element holding one text node, empty text included.
function textNode(tag, text) {
  const el = document.createElement(tag);
  if (text) el.textContent = text;
  else el.appendChild(document.createTextNode(text));
  return el;
}

// Only these characters can start a code span, emphasis or link: text without them is a single text node.
const MARKUP = /[`*[]/;
// An address may hold one level of brackets, so an unsafe one is refused whole rather than cut.
const SPANS = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)\)/g;

// The spans of `s` put in `parent`, which is empty. One pattern serves every call: a nested call puts back where
// the outer one was.
function spans(parent, s, options) {
  if (!MARKUP.test(s)) {
    if (s) parent.textContent = s;
    return;
  }
  const re = SPANS;
  re.lastIndex = 0;
  let last = 0;
  let m;
  while ((m = re.exec(s))) {
    if (m.index > last) parent.appendChild(document.createTextNode(s.slice(last, m.index)));
    last = re.lastIndex;
    if (m[1] !== undefined) parent.appendChild(textNode("code", m[1]));
    else if (m[2] !== undefined) spans(parent.appendChild(node("strong")), m[2], options);
    else if (m[3] !== undefined) spans(parent.appendChild(node("em")), m[3], options);
    else {
      const url = m[5].trim();
      if (appLink(url, options)) parent.appendChild(link(url, m[4], false));
      else if (isSafeUrl(url)) parent.appendChild(link(url, m[4], true));
      else parent.appendChild(document.createTextNode(m[4]));
    }
    re.lastIndex = last;
  }
  if (last < s.length) parent.appendChild(document.createTextNode(s.slice(last)));
}

function link(href, text, away) {
  const a = document.createElement("a");
  a.setAttribute("href", href);
  if (away) {
    a.setAttribute("target", "_blank");
    a.setAttribute("rel", "noopener noreferrer");
  }
  if (text) a.textContent = text;
  else a.appendChild(document.createTextNode(text));
  return a;
}

// `options.appLinks(path)` lets "#/path" addresses through as links in the same tab when it answers true.
export function inline(text, options = {}) {
  const out = document.createDocumentFragment();
  spans(out, String(text ?? ""), options || {});
  return out;
}

// `url` is trimmed.
function appLink(url, options) {
  return !!options.appLinks && url.startsWith("#/") && options.appLinks(url.slice(1)) === true;
}

const isFence = (l) => l.startsWith("```");
const heading = (l) => /^(#{1,6}) (.*)$/.exec(l);
const isRule = (l) => /^-{3,}\s*$/.test(l);
const isQuote = (l) => /^\s*>/.test(l);
const listItem = (l) => /^(?:([-*])|(\d+)[.)]) (.*)$/.exec(l);

function quoteDepth(l) {
  let d = 0;
  let rest = l;
  while (isQuote(rest)) {
    rest = rest.replace(/^\s*> ?/, "");
    d++;
  }
  return [d, rest];
}

// A table: lines that begin and end with "|", the second only "|", "-", ":" and spaces.
const isRow = (l) => /^\s*\|.*\|\s*$/.test(l);
const isDivider = (l) => isRow(l) && /^[\s|:-]+$/.test(l) && l.includes("-");
const cells = (l) => l.trim().slice(1, -1).split("|").map((c) => c.trim());

function row(line, tag, options) {
  const tr = node("tr");
  for (const c of cells(line)) {
    const cell = tr.appendChild(node(tag));
    if (tag === "th") cell.setAttribute("scope", "col");
    spans(cell, c, options);
  }
  return tr;
}

function table(lines, i, options) {
  const t = node("table");
  t.className = "md-table";
  t.appendChild(node("thead")).appendChild(row(lines[i], "th", options));
  const body = t.appendChild(node("tbody"));
  let j = i + 2;
  while (j < lines.length && isRow(lines[j])) body.appendChild(row(lines[j++], "td", options));
  return [t, j];
}

function startsBlock(l, options) {
  if (options.tables && isRow(l)) return true;
  return isFence(l) || heading(l) || isRule(l) || isQuote(l) || listItem(l);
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
      const pre = frag.appendChild(node("pre"));
      pre.className = "code";
      pre.appendChild(textNode("code", body.join("\n")));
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
      spans(frag.appendChild(node("h" + Math.min(6, hd[1].length + 1))), hd[2], options);
      i++;
      continue;
    }
    if (isRule(line)) {
      frag.appendChild(node("hr"));
      i++;
      continue;
    }
    if (isQuote(line)) {
      frag.appendChild(quote(lines, i, 1, options));
      while (i < lines.length && isQuote(lines[i])) i++;
      continue;
    }
    let li = listItem(line);
    if (li) {
      const list = frag.appendChild(node(li[2] !== undefined ? "ol" : "ul"));
      do {
        spans(list.appendChild(node("li")), li[3], options);
        i++;
      } while (i < lines.length && (li = listItem(lines[i])));
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() !== "" && (para.length === 0 || !startsBlock(lines[i], options))) para.push(lines[i++].trim());
    spans(frag.appendChild(node("p")), para.join(" "), options);
  }
  return frag;
}

// The run of quote lines starting at `from`, nested by depth; lines deeper than five are plain text.
function quote(lines, from, level, options) {
  const run = [];
  for (let i = from; i < lines.length && isQuote(lines[i]); i++) run.push(quoteDepth(lines[i]));
  return nestQuote(run, level, options);
}

function nestQuote(run, level, options) {
  const box = node("blockquote");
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
      if (para.length) spans(box.appendChild(node("p")), para.join(" "), options);
      else i++;
    }
  }
  return box;
}

// `options.tables` draws pipe tables; `options.appLinks` as for `inline`. Both are off unless asked for.
export function markdown(text, options = {}) {
  const s = String(text ?? "");
  const lines = (s.includes("\r") ? s.replace(/\r\n?/g, "\n") : s).split("\n");
  return blocks(lines, options || {});
}
