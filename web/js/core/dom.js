// Element building. Every text goes in as a text node: nothing from data is ever parsed as HTML.
import { ICONS } from "./icons.js";

const SVG_NS = "http://www.w3.org/2000/svg";
const PROPS = new Set(["value", "checked", "disabled", "selected", "indeterminate", "readOnly", "htmlFor"]);

function setAttrs(el, attrs, isSvg) {
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === "class") {
      const text = Array.isArray(v) ? v.filter(Boolean).join(" ") : String(v);
      if (text) el.setAttribute("class", text);
    } else if (k === "dataset") {
      for (const [dk, dv] of Object.entries(v)) if (dv !== null && dv !== undefined) el.dataset[dk] = String(dv);
    } else if (k === "style") {
      for (const [sk, sv] of Object.entries(v)) {
        if (sv === null || sv === undefined) continue;
        if (sk.startsWith("--")) el.style.setProperty(sk, String(sv));
        else el.style[sk] = sv;
      }
    } else if (k === "on") {
      for (const [ev, fn] of Object.entries(v)) if (fn) el.addEventListener(ev, fn);
    } else if (!isSvg && PROPS.has(k)) {
      el[k] = v;
    } else if (v === true) {
      el.setAttribute(k, "");
    } else {
      el.setAttribute(k, String(v));
    }
  }
}

export function append(parent, children) {
  const list = Array.isArray(children) ? children : [children];
  for (const c of list) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(parent, c);
    else if (c instanceof Node) parent.appendChild(c);
    else parent.appendChild(document.createTextNode(String(c)));
  }
  return parent;
}

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  setAttrs(el, attrs, false);
  append(el, children);
  return el;
}

export function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  setAttrs(el, attrs, true);
  append(el, children);
  return el;
}

// The new children are gathered off the page first, so the element changes in one step rather than once per child.
export function replace(el, ...children) {
  el.replaceChildren(append(document.createDocumentFragment(), children));
  return el;
}

// Parts drawn again and again (icons, card pictures) are built once and copied. A list draws many copies in
// one go, so after such a burst as many spare copies are made while the page is idle, and the next draw of
// the list takes them ready-made: an SVG copy costs far more than a plain element. Only the parts drawn
// lately are kept.
const parts = new Map();
const KEPT = 300;
const MOST_SPARE = 64;
let topping = false;

function topUp(deadline) {
  topping = false;
  // Short turns, so an answer that arrives meanwhile is not kept waiting.
  const until = performance.now() + 1;
  for (const rec of parts.values()) {
    rec.want = Math.min(MOST_SPARE, Math.max(rec.want, rec.taken));
    rec.taken = 0;
    while (rec.spare.length < rec.want) {
      if (performance.now() > until || deadline.timeRemaining() < 1) return askIdle();
      rec.spare.push(rec.made.cloneNode(true));
    }
  }
}

function askIdle() {
  if (topping || typeof requestIdleCallback !== "function") return;
  topping = true;
  requestIdleCallback(topUp);
}

export function copyOf(key, make) {
  let rec = parts.get(key);
  if (rec) {
    parts.delete(key);
  } else {
    rec = { made: make(), spare: [], want: 0, taken: 0 };
    if (parts.size >= KEPT) parts.delete(parts.keys().next().value);
  }
  parts.set(key, rec);
  rec.taken += 1;
  askIdle();
  return rec.spare.pop() || rec.made.cloneNode(true);
}

export function icon(name, size = 18, { stroke = 1.75 } = {}) {
  const known = Object.hasOwn(ICONS, name) ? name : "file";
  return copyOf("icon " + known + " " + size + " " + stroke, () => {
    const made = svg("svg", { class: "icon", width: size, height: size, viewBox: "0 0 24 24", "aria-hidden": "true", focusable: "false" });
    for (const p of ICONS[known]) {
      if (p.startsWith("f:")) made.appendChild(svg("path", { d: p.slice(2), fill: "currentColor", stroke: "none" }));
      else if (p.startsWith("b:")) made.appendChild(svg("path", { d: p.slice(2), class: "icon-brand", stroke: "none" }));
      else made.appendChild(svg("path", { d: p, fill: "none", stroke: "currentColor", "stroke-width": stroke, "stroke-linecap": "round", "stroke-linejoin": "round" }));
    }
    return made;
  });
}
