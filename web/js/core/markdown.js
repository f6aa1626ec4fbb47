// A safe Markdown subset, built as nodes: nothing from the text is ever parsed as HTML.
import { h } from "./dom.js";
import { isSafeUrl } from "./util.js";

const MAX_QUOTE = 5;

export function inline(text) {
  const out = document.createDocumentFragment();
  // An address may hold one level of brackets, so an unsafe one is refused whole rather than cut.
  const re = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)\)/g;
  let last = 0;
  let m;
  const s = String(text ?? "");
  while ((m = re.exec(s))) {
    if (m.index > last) out.appendChild(document.createTextNode(s.slice(last, m.index)));
    if (m[1] !== undefined) out.appendChild(h("code", null, m[1]));
    else if (m[2] !== undefined) out.appendChild(h("strong", null, inline(m[2])));
    else if (m[3] !== undefined) out.appendChild(h("em", null, inline(m[3])));
    else if (isSafeUrl(m[5])) out.appendChild(h("a", { href: m[5].trim(), target: "_blank", rel: "noopener noreferrer" }, m[4]));
    else out.appendChild(document.createTextNode(m[4]));
    last = re.lastIndex;
  }
  if (last < s.length) out.appendChild(document.createTextNode(s.slice(last)));
  return out;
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

function startsBlock(l) {
  return isFence(l) || heading(l) || isRule(l) || /^\s*>/.test(l) || listItem(l);
}

function blocks(lines) {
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
    const hd = heading(line);
    if (hd) {
      frag.appendChild(h("h" + Math.min(6, hd[1].length + 1), null, inline(hd[2])));
      i++;
      continue;
    }
    if (isRule(line)) {
      frag.appendChild(h("hr"));
      i++;
      continue;
    }
    if (/^\s*>/.test(line)) {
      frag.appendChild(quote(lines, i, 1));
      while (i < lines.length && /^\s*>/.test(lines[i])) i++;
      continue;
    }
    const li = listItem(line);
    if (li) {
      const ordered = li[2] !== undefined;
      const list = h(ordered ? "ol" : "ul");
      while (i < lines.length && listItem(lines[i])) list.appendChild(h("li", null, inline(listItem(lines[i++])[3])));
      frag.appendChild(list);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() !== "" && (para.length === 0 || !startsBlock(lines[i]))) para.push(lines[i++].trim());
    frag.appendChild(h("p", null, inline(para.join(" "))));
  }
  return frag;
}

// The run of quote lines starting at `from`, nested by depth; lines deeper than five are plain text.
function quote(lines, from, level) {
  const run = [];
  for (let i = from; i < lines.length && /^\s*>/.test(lines[i]); i++) run.push(quoteDepth(lines[i]));
  return nestQuote(run, level);
}

function nestQuote(run, level) {
  const box = h("blockquote");
  let i = 0;
  while (i < run.length) {
    const [d, text] = run[i];
    if (d > level && level < MAX_QUOTE) {
      const inner = [];
      while (i < run.length && run[i][0] > level) inner.push(run[i++]);
      box.appendChild(nestQuote(inner, level + 1));
    } else {
      const para = [];
      while (i < run.length && (run[i][0] <= level || level >= MAX_QUOTE) && run[i][1].trim() !== "") {
        para.push(run[i][0] > MAX_QUOTE ? ">".repeat(run[i][0] - MAX_QUOTE) + " " + run[i][1] : run[i][1]);
        i++;
        if (i < run.length && run[i][0] > level && level < MAX_QUOTE) break;
      }
      if (para.length) box.appendChild(h("p", null, inline(para.join(" "))));
      else i++;
    }
  }
  return box;
}

export function markdown(text) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  return blocks(lines);
}
