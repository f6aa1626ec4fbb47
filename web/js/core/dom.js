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

// Each icon is built once per size and stroke; later ones are copies of it.
const drawnIcons = new Map();

export function icon(name, size = 18, { stroke = 1.75 } = {}) {
  const known = Object.hasOwn(ICONS, name) ? name : "file";
  const key = known + " " + size + " " + stroke;
  let made = drawnIcons.get(key);
  if (!made) {
    made = svg("svg", { class: "icon", width: size, height: size, viewBox: "0 0 24 24", "aria-hidden": "true", focusable: "false" });
    for (const p of ICONS[known]) {
      if (p.startsWith("f:")) made.appendChild(svg("path", { d: p.slice(2), fill: "currentColor", stroke: "none" }));
      else if (p.startsWith("b:")) made.appendChild(svg("path", { d: p.slice(2), class: "icon-brand", stroke: "none" }));
      else made.appendChild(svg("path", { d: p, fill: "none", stroke: "currentColor", "stroke-width": stroke, "stroke-linecap": "round", "stroke-linejoin": "round" }));
    }
    drawnIcons.set(key, made);
  }
  return made.cloneNode(true);
}
