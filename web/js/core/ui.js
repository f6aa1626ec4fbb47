// Shared components. Every text is a text node; nothing from data is parsed as HTML.
import { h, append, replace, icon, svg } from "./dom.js";
import { fmt } from "./fmt.js";
import { humanize, groupThousands, repeatsCrumb } from "./util.js";
import { contours } from "./contours.js";
import { shared } from "./shared.js";
import * as inputs from "./inputs.js";
import * as pickers from "./pickers.js";
import * as cells from "./cells.js";
import { markdown, inline } from "./markdown.js";
import { chart } from "./charts.js";

let idCounter = 0;
export function nextId(prefix = "q") {
  idCounter += 1;
  return prefix + "-" + idCounter;
}

const TONES = {
  success: "ready succeeded success active done delivered approved published accepted ok enabled completed answered sent",
  danger: "failed error critical rejected revoked disabled expired cancelled canceled denied",
  info: "running queued pending processing new in_progress ordered submitted draft loading",
  warning: "warning partial paused review",
};
const TONE_OF = new Map();
for (const [tone, words] of Object.entries(TONES)) for (const w of words.split(" ")) TONE_OF.set(w, tone);

export function tone(value) {
  return TONE_OF.get(String(value ?? "").toLowerCase()) || "neutral";
}

export function button({ label, icon: ic, variant = "secondary", onClick, type = "button", disabled, title, href, small, ariaLabel, class: cls } = {}) {
  const classes = ["btn", "btn-" + variant, small && "btn-sm", !label && "btn-icon", cls];
  const kids = [ic ? icon(ic, small ? 16 : 18) : null, label ? h("span", { class: "btn-label" }, label) : null];
  const name = ariaLabel || (!label ? title : null);
  if (href) return h("a", { class: classes, href, title, "aria-label": name }, kids);
  return h("button", { class: classes, type, disabled, title, "aria-label": name, on: { click: onClick } }, kids);
}

// While the handler runs the button is disabled and presses in between are ignored.
export function busy(btn, fn) {
  let running = false;
  return async (...args) => {
    if (running) return;
    running = true;
    btn.disabled = true;
    btn.classList.add("is-busy");
    btn.setAttribute("aria-busy", "true");
    try {
      return await fn(...args);
    } finally {
      running = false;
      btn.disabled = false;
      btn.classList.remove("is-busy");
      btn.removeAttribute("aria-busy");
    }
  };
}

export function card({ title, subtitle, actions, class: cls, flush } = {}, ...children) {
  const head = title || subtitle || actions
    ? h("div", { class: "card-head" },
      h("div", { class: "card-titles" }, title ? h("h2", { class: "card-title" }, title) : null, subtitle ? h("p", { class: "card-sub muted" }, subtitle) : null),
      actions ? h("div", { class: "card-actions" }, actions) : null)
    : null;
  return h("section", { class: ["card", flush && "card-flush", cls] }, head, h("div", { class: "card-body" }, children));
}

export function badge(text, t) {
  return h("span", { class: ["badge", "tone-" + (t || tone(text))] }, String(text ?? ""));
}

export function chip(text, { onRemove, tone: t, href, title } = {}) {
  const label = href ? h("a", { href, class: "chip-text" }, text) : h("span", { class: "chip-text" }, text);
  return h("span", { class: ["chip", t && "tone-" + t], title }, label,
    onRemove ? h("button", { type: "button", class: "chip-x", "aria-label": "Remove " + text, title: "Remove " + text, on: { click: onRemove } }, icon("x", 14)) : null);
}

export function spinner(label = "Loading") {
  return h("span", { class: "spinner", role: "status" }, h("span", { class: "sr-only" }, label));
}

export function skeleton(lines = 3) {
  const widths = ["90%", "70%", "50%"];
  return h("div", { class: "skeleton", "aria-hidden": "true" },
    Array.from({ length: lines }, (_, i) => h("div", { class: "skeleton-line", style: { width: widths[i % 3] } })));
}

export function loading(text = "Loading…") {
  const widths = ["96%", "82%", "68%"];
  return h("div", { class: "page-loading", role: "status" }, h("span", { class: "sr-only" }, text), h("div", { class: "loading-bar" }),
    Array.from({ length: 5 }, (_, i) => h("div", { class: "skeleton-line shimmer", style: { width: widths[i % 3] } })));
}

function actionButton(action) {
  if (!action) return null;
  return button({ label: action.label, variant: "primary", href: action.href, onClick: action.onClick, icon: action.icon });
}

export function empty({ title = "Nothing here yet", text, action, icon: ic = "layers" } = {}) {
  return h("div", { class: "empty" },
    contours({ width: 520, height: 300, seed: 7, levels: 7, cell: 26, className: "empty-art" }),
    h("div", { class: "empty-icon" }, icon(ic, 28)),
    h("h2", { class: "empty-title" }, title),
    text ? h("p", { class: "empty-text muted" }, text) : null,
    action ? h("div", { class: "empty-action" }, action instanceof Node ? action : actionButton(action)) : null);
}

export function errorPanel(error, { retry, title = "Something went wrong" } = {}) {
  const msg = (error && typeof error === "object" ? error.message : error) || "An unexpected problem happened. Try again in a moment.";
  return h("div", { class: "error-panel", role: "alert" }, icon("alert-circle", 22),
    h("div", { class: "error-body" }, h("h2", { class: "error-title" }, title), h("p", { class: "error-text" }, String(msg)),
      retry ? button({ label: "Try again", icon: "refresh", onClick: retry }) : null));
}

export function pageHeader({ title, subtitle, actions, back, badges } = {}) {
  const Vuo = shared.Vuo;
  let backEl = null;
  if (back && back.href) {
    const path = Vuo?.router?.current?.path || "";
    const repeats = Vuo ? repeatsCrumb(path, back.href, { href: Vuo.href, hasRoute: Vuo.hasRoute }) : false;
    if (!repeats) backEl = h("a", { class: "back-link", href: back.href }, icon("chevron-left", 16), back.label || "Back");
  }
  return h("header", { class: "page-header" }, backEl,
    h("div", { class: "page-header-row" },
      h("div", { class: "page-titles" },
        h("h1", { class: "page-title" }, title, badges && badges.length ? h("span", { class: "page-badges" }, badges) : null),
        subtitle ? h("p", { class: "page-sub muted" }, subtitle) : null),
      actions && [].concat(actions).filter(Boolean).length ? h("div", { class: "page-actions" }, actions) : null));
}

function cellValue(c) {
  if (c.value instanceof Node) return c.value;
  if (typeof c.value === "number") return fmt.number(c.value, c.digits ?? 0);
  return c.value ?? "—";
}

export function glanceCells(list) {
  return (list || []).filter(Boolean).map((c) => {
    const kids = [c.icon ? icon(c.icon, 16) : null, h("span", { class: "glance-value" }, cellValue(c)), h("span", { class: "glance-label" }, c.label)];
    const cls = ["glance-cell", c.warn && "is-warn", c.value === 0 && "is-zero"];
    if (c.href) return h("a", { class: cls, href: c.href }, kids);
    if (c.onClick) return h("button", { type: "button", class: cls, on: { click: c.onClick } }, kids);
    return h("div", { class: cls }, kids);
  });
}

export function glance(list) {
  return h("div", { class: "glance", role: "group", "aria-label": "At a glance" }, glanceCells(list));
}

export function filterChips(list) {
  return h("div", { class: "filter-chips", role: "group" }, (list || []).map((c) =>
    h("button", { type: "button", class: ["filter-chip", c.warn && "is-warn", c.pressed && "is-pressed"], "aria-pressed": c.pressed ? "true" : "false", dataset: { value: c.value ?? "" }, on: { click: c.onClick } },
      h("span", { class: "filter-label" }, c.label), h("span", { class: "filter-count" }, groupThousands(c.count ?? 0)))));
}

// Counts of a resource by its status field; null when they would say nothing the list does not.
export async function statusStrip(resource, { signal } = {}) {
  const Vuo = shared.Vuo;
  const res = typeof resource === "string" ? Vuo.resource(resource) : resource;
  if (!res) return null;
  const field = (res.fields || []).find((f) => f.kind === "enum" && f.name === "status") || (res.fields || []).find((f) => f.kind === "enum" && f.name === "state");
  if (!field) return null;
  const count = (params) => Vuo.api.list(res.name, { ...params, limit: 1 }, { signal }).then((a) => Number(a?.total) || 0).catch(() => 0);
  const values = (field.values || []).slice(0, 8);
  const [total, ...counts] = await Promise.all([count({}), ...values.map((v) => count({ [field.name]: v }))]);
  const kept = values.map((v, i) => ({ v, n: counts[i] })).filter((x) => x.n > 0).slice(0, 3);
  if (!total || !kept.length) return null;
  if (kept.length === 1 && tone(kept[0].v) !== "danger") return null;
  return h("div", { class: "status-strip" }, glance([
    { label: "All " + String(res.title || res.name).toLowerCase(), value: total },
    ...kept.map((x) => ({ label: humanize(x.v), value: x.n, warn: tone(x.v) === "danger" })),
  ]));
}

export function kv(pairs) {
  return h("dl", { class: "kv" }, (pairs || []).filter((p) => p && p.length).map(([label, value]) =>
    h("div", { class: "kv-row" }, h("dt", null, label), h("dd", null, value === null || value === undefined || value === "" ? h("span", { class: "muted" }, "—") : value))));
}

const INTERACTIVE = "a,button,input,select,label,textarea";

// A link inside the row's own link would be a second stop with the same name: it stays as plain text (an
// anchor without an address is neither a link nor a stop, and late titles still reach it).
function unlinked(v) {
  if (!(v instanceof Element)) return v;
  for (const a of v.tagName === "A" ? [v] : v.querySelectorAll("a[href]")) a.removeAttribute("href");
  return v;
}

export function table({ columns, rows, sort, onSort, onRow, rowHref, empty: emptyOpt, caption } = {}) {
  if (!rows || !rows.length) return emptyOpt instanceof Node ? emptyOpt : empty(emptyOpt || {});
  const head = h("tr", null, columns.map((c) => {
    const label = c.label ?? humanize(c.key);
    const sorted = sort && sort.key === c.key;
    const aria = sorted ? (sort.desc ? "descending" : "ascending") : null;
    const inner = c.sortable && onSort
      ? h("button", { type: "button", class: "th-sort", on: { click: () => onSort(c.key) } }, label, sorted ? icon(sort.desc ? "chevron-down" : "chevron-up", 14) : null)
      : label;
    return h("th", { scope: "col", class: [c.align === "right" && "num", c.class], "aria-sort": aria }, inner);
  }));
  const body = rows.map((row) => {
    const href = rowHref ? rowHref(row) : null;
    const tds = columns.map((c, i) => {
      let v = c.render ? c.render(row) : row[c.key];
      if (v === null || v === undefined || v === "") v = h("span", { class: "muted" }, "—");
      else if (!(v instanceof Node) && typeof v === "object") v = JSON.stringify(v);
      if (i === 0 && href) v = h("a", { href, class: "row-link" }, unlinked(v));
      return h("td", { class: [c.align === "right" && "num", c.class] }, v);
    });
    const tr = h("tr", { class: (onRow || href) && "is-clickable" }, tds);
    if (onRow || href) {
      tr.addEventListener("click", (e) => {
        if (e.target.closest(INTERACTIVE)) return;
        if (onRow) onRow(row);
        else location.hash = href.replace(/^#/, "");
      });
    }
    return tr;
  });
  return h("div", { class: "table-wrap" }, h("table", { class: "table" }, caption ? h("caption", { class: "sr-only" }, caption) : null, h("thead", null, head), h("tbody", null, body)));
}

export function tabs({ items, active, onChange } = {}) {
  const list = h("div", { class: "tabs", role: "tablist" });
  const panels = h("div", { class: "tab-panels" });
  const drawn = new Map();
  const buttons = new Map();
  let selected = null;
  function select(id) {
    const item = items.find((t) => t.id === id) || items[0];
    if (!item) return;
    selected = item.id;
    for (const [tid, btn] of buttons) {
      const on = tid === item.id;
      btn.setAttribute("aria-selected", on ? "true" : "false");
      btn.tabIndex = on ? 0 : -1;
      btn.classList.toggle("is-active", on);
    }
    if (!drawn.has(item.id)) {
      const panel = h("div", { class: "tab-panel", role: "tabpanel" });
      append(panel, item.render ? item.render() : null);
      drawn.set(item.id, panel);
      panels.appendChild(panel);
    }
    for (const [tid, p] of drawn) p.hidden = tid !== item.id;
    if (onChange) onChange(item.id);
  }
  items.forEach((t, i) => {
    const btn = h("button", { type: "button", role: "tab", class: "tab", on: {
      click: () => select(t.id),
      keydown: (e) => {
        if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
        e.preventDefault();
        const n = items.length;
        const next = items[(i + (e.key === "ArrowRight" ? 1 : n - 1)) % n];
        select(next.id);
        buttons.get(next.id).focus();
      },
    } }, t.label);
    buttons.set(t.id, btn);
    list.appendChild(btn);
  });
  const el = h("div", { class: "tabs-wrap" }, list, panels);
  select(active && items.some((t) => t.id === active) ? active : items[0]?.id);
  return { el, select, get active() { return selected; } };
}

export function stepper(steps, current) {
  return h("ol", { class: "stepper" }, steps.map((s, i) => h("li", { class: ["step", i < current && "is-done", i === current && "is-current"], "aria-current": i === current ? "step" : null },
    h("span", { class: "step-num" }, i < current ? icon("check", 14) : String(i + 1)), h("span", { class: "step-label" }, s))));
}

let toastBox = null;
export function toast(text, level = "info") {
  if (!toastBox || !toastBox.isConnected) {
    toastBox = h("div", { class: "toasts", "aria-live": "polite" });
    document.body.appendChild(toastBox);
  }
  const el = h("div", { class: ["toast", "tone-" + level], role: level === "danger" ? "alert" : "status" },
    icon(level === "success" ? "check-circle" : level === "info" ? "info" : "alert-circle", 18),
    h("span", { class: "toast-text" }, String(text ?? "")),
    h("button", { type: "button", class: "toast-x", "aria-label": "Dismiss", title: "Dismiss", on: { click: () => el.remove() } }, icon("x", 14)));
  toastBox.appendChild(el);
  setTimeout(() => el.remove(), level === "danger" ? 8000 : 4500);
  return el;
}

const FOCUSABLE = "a[href],button:not([disabled]),input:not([disabled]),select:not([disabled]),textarea:not([disabled]),[tabindex]:not([tabindex='-1'])";

function dialog(kind, { title, content, actions, onClose, wide } = {}) {
  const before = document.activeElement;
  const titleId = nextId("dlg");
  let closed = false;
  const close = (result) => {
    if (closed) return;
    closed = true;
    document.removeEventListener("keydown", onKey, true);
    backdrop.remove();
    if (!document.querySelector(".backdrop")) document.body.classList.remove("no-scroll");
    if (before && before.focus && before.isConnected) before.focus();
    if (onClose) onClose(result);
  };
  const body = h("div", { class: "dialog-body" }, content);
  const foot = actions && [].concat(actions).length ? h("div", { class: "dialog-foot" }, actions) : null;
  const box = h("div", { class: [kind, wide && kind + "-wide"], role: "dialog", "aria-modal": "true", "aria-labelledby": titleId },
    h("div", { class: "dialog-head" }, h("h2", { id: titleId, class: "dialog-title" }, title || ""),
      button({ icon: "x", variant: "ghost", title: "Close", onClick: () => close(undefined), class: "dialog-close" })),
    body, foot);
  const backdrop = h("div", { class: ["backdrop", kind + "-backdrop"] }, box);
  backdrop.addEventListener("mousedown", (e) => {
    if (e.target === backdrop) close(undefined);
  });
  function onKey(e) {
    if (!backdrop.isConnected) return;
    if (backdrop !== [...document.querySelectorAll(".backdrop")].pop()) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(undefined);
    } else if (e.key === "Tab") {
      const list = [...box.querySelectorAll(FOCUSABLE)].filter((x) => x.offsetParent !== null || x === document.activeElement);
      if (!list.length) return;
      const first = list[0];
      const last = list[list.length - 1];
      if (e.shiftKey && (document.activeElement === first || !box.contains(document.activeElement))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !box.contains(document.activeElement))) {
        e.preventDefault();
        first.focus();
      }
    }
  }
  document.addEventListener("keydown", onKey, true);
  document.body.classList.add("no-scroll");
  document.body.appendChild(backdrop);
  const target = box.querySelector("[data-autofocus]") || body.querySelector("input,select,textarea") || foot?.querySelector("button") || box.querySelector("button");
  if (target) target.focus();
  return { el: box, close };
}

export const modal = (opts) => dialog("modal", opts);
export const drawer = (opts) => dialog("drawer", opts);

export function confirm({ title = "Are you sure?", text, danger, confirmLabel } = {}) {
  return new Promise((resolve) => {
    let answer = false;
    const ok = button({ label: confirmLabel || (danger ? "Delete" : "Continue"), variant: danger ? "danger" : "primary", onClick: () => { answer = true; dlg.close(true); } });
    const cancel = button({ label: "Cancel", onClick: () => dlg.close(false) });
    const dlg = modal({ title, content: text ? h("p", { class: "confirm-text" }, text) : null, actions: [cancel, ok], onClose: () => resolve(answer) });
    ok.dataset.autofocus = "";
    ok.focus();
  });
}

export function menu({ label, icon: ic = "more", items = [], align = "right", variant = "ghost", title = "More actions" } = {}) {
  const btn = button({ label, icon: ic, variant, title, small: true });
  btn.setAttribute("aria-haspopup", "menu");
  btn.setAttribute("aria-expanded", "false");
  const list = h("div", { class: ["menu-list", "align-" + align], role: "menu", hidden: true });
  const wrap = h("div", { class: "menu" }, btn, list);
  const entries = [];
  for (const it of items.filter(Boolean)) {
    if (it.divider) {
      list.appendChild(h("div", { class: "menu-divider", role: "separator" }));
      continue;
    }
    const role = it.current === undefined ? "menuitem" : "menuitemradio";
    const attrs = { class: ["menu-item", it.danger && "is-danger"], role, tabindex: "-1", "aria-checked": it.current === undefined ? null : it.current ? "true" : "false" };
    const kids = [it.icon ? icon(it.icon, 16) : it.current !== undefined ? icon(it.current ? "check" : "minus", 16) : null, h("span", null, it.label)];
    const el = it.href ? h("a", { ...attrs, href: it.href }, kids) : h("button", { ...attrs, type: "button" }, kids);
    el.addEventListener("click", () => {
      // A choice gives the focus back to the button, unless the choice itself moves it (a page, a dialog).
      close(true);
      if (it.onClick) it.onClick();
    });
    entries.push(el);
    list.appendChild(el);
  }
  const outside = (e) => {
    if (!wrap.contains(e.target)) close(false);
  };
  // The list is drawn in the viewport's layer, so a table's scrolling box cannot cut it off; it opens upwards
  // when there is no room below.
  function place() {
    const r = btn.getBoundingClientRect();
    list.style.position = "fixed";
    list.style.visibility = "hidden";
    list.style.top = "0px";
    list.style.left = "0px";
    const w = list.offsetWidth;
    const ht = list.offsetHeight;
    const rtl = getComputedStyle(wrap).direction === "rtl";
    const toEnd = (align === "right") !== rtl;
    let left = toEnd ? r.right - w : r.left;
    left = Math.max(4, Math.min(left, window.innerWidth - w - 4));
    let top = r.bottom + 4;
    if (top + ht > window.innerHeight - 4 && r.top - 4 - ht >= 4) top = r.top - 4 - ht;
    list.style.left = left + "px";
    list.style.top = Math.max(4, top) + "px";
    list.style.right = "auto";
    list.style.visibility = "";
  }
  const follow = () => {
    if (!list.hidden) place();
  };
  function open(focusAt = 0) {
    list.hidden = false;
    btn.setAttribute("aria-expanded", "true");
    place();
    document.addEventListener("mousedown", outside, true);
    window.addEventListener("scroll", follow, true);
    window.addEventListener("resize", follow);
    if (entries.length) entries[(focusAt + entries.length) % entries.length].focus();
  }
  function close(refocus) {
    const wasOpen = !list.hidden;
    list.hidden = true;
    btn.setAttribute("aria-expanded", "false");
    document.removeEventListener("mousedown", outside, true);
    window.removeEventListener("scroll", follow, true);
    window.removeEventListener("resize", follow);
    if (refocus && wasOpen) btn.focus();
  }
  btn.addEventListener("click", (e) => {
    e.stopPropagation();
    if (list.hidden) open(0);
    else close(true);
  });
  // Focus that leaves the menu (Tab, a click elsewhere) closes it.
  wrap.addEventListener("focusout", (e) => {
    if (!list.hidden && e.relatedTarget && !wrap.contains(e.relatedTarget)) close(false);
  });
  wrap.addEventListener("keydown", (e) => {
    const at = entries.indexOf(document.activeElement);
    if (e.key === "Escape" && !list.hidden) {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      if (list.hidden) open(step > 0 ? 0 : -1);
      else entries[((at < 0 ? (step > 0 ? -1 : 0) : at) + step + entries.length) % entries.length]?.focus();
    } else if ((e.key === "Home" || e.key === "End") && !list.hidden && entries.length) {
      e.preventDefault();
      entries[e.key === "Home" ? 0 : entries.length - 1].focus();
    } else if (e.key === "Tab" && !list.hidden) {
      close(false);
    }
  });
  return wrap;
}

export async function copy(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    toast("Copied", "success");
    return true;
  } catch {
    const area = h("textarea", { class: "sr-only", readOnly: true }, String(text));
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    if (ok) toast("Copied", "success");
    else toast("Could not copy. Select the text and copy it by hand.", "warning");
    return ok;
  }
}

const loadedCss = new Map();
export function loadCss(url) {
  if (loadedCss.has(url)) return loadedCss.get(url);
  const p = new Promise((resolve, reject) => {
    const link = h("link", { rel: "stylesheet", href: url });
    link.addEventListener("load", () => resolve());
    link.addEventListener("error", () => {
      loadedCss.delete(url);
      reject(new Error("Could not load " + url));
    });
    document.head.appendChild(link);
  });
  loadedCss.set(url, p);
  return p;
}

export const ui = {
  h, append, replace, icon, svg, nextId, tone, button, busy, card, badge, chip, spinner, skeleton, loading, empty, errorPanel,
  pageHeader, glanceCells, glance, filterChips, statusStrip, kv, table, tabs, stepper, toast, modal, drawer, confirm, menu, copy, loadCss,
  contours, markdown, inline, chart, fmt,
  ...inputs, ...pickers, ...cells,
};
