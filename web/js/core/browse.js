// The card browser: chip bar, search, sort, extra filters, a grid of cards and the pager.
import { h, replace, icon } from "./dom.js";
import { contours } from "./contours.js";
import { shared } from "./shared.js";
import * as S from "./browse-state.js";

export function debounce(fn, ms) {
  let t = null;
  const run = (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
  run.stop = () => clearTimeout(t);
  return run;
}

export function searchField({ placeholder, onSearch, value = "" }) {
  const box = h("input", { type: "search", class: "list-search", placeholder, "aria-label": placeholder, value });
  const later = debounce((v) => onSearch(v), 300);
  box.addEventListener("input", () => later(box.value.trim()));
  return { el: box, stop: later.stop };
}

export function selectField({ label, options, value, onChange }) {
  const sel = h("select", { "aria-label": label }, options.map(([v, text]) => h("option", { value: v ?? "", selected: (v ?? "") === (value ?? "") }, text)));
  sel.addEventListener("change", () => onChange(sel.value || null));
  return sel;
}

export function chipBar(chips, st, onChip) {
  return h("div", { class: "filter-chips", role: "group" }, chips.map((c) => h("button", { type: "button", class: ["filter-chip", S.chipOn(st, c) && "is-pressed"],
    "aria-pressed": S.chipOn(st, c) ? "true" : "false", on: { click: () => onChip(c) } }, c.label)));
}

export function sortBar(st, onChange) {
  const sel = selectField({ label: "Sort", options: S.SORTS, value: st.sort, onChange: (v) => onChange(S.withSort(st, v)) });
  const words = S.dirWords(st);
  const dir = h("button", { type: "button", class: "btn btn-ghost btn-sm", title: "Direction: " + words + ". Press to reverse.", on: { click: () => onChange(S.flipDir(st)) } }, words);
  return h("div", { class: "sort-bar" }, sel, dir);
}

export function dayRange(st, onChange) {
  const box = (which, label) => {
    const el = h("input", { type: "date", "aria-label": label, value: st[which] || "" });
    el.addEventListener("change", () => onChange(S.withDay(st, which, el.value)));
    return h("label", { class: "field" }, h("span", { class: "field-label" }, label), el);
  };
  return h("div", { class: "list-tools" }, box("from", "Made from"), box("to", "Made until"));
}

export function personPicker(people, st, onChange) {
  if (!people || people.length < 2) return null;
  return h("label", { class: "field" }, h("span", { class: "field-label" }, "Made by"),
    selectField({ label: "Made by", options: [["", "Anyone"], ...people.map((p) => [p.id, p.name])], value: st.by, onChange: (v) => onChange(S.withPerson(st, v)) }));
}

export function pager(st, count, total, onPage) {
  if (total <= S.PAGE_SIZE) return h("div", { class: "pager" }, h("span", { class: "pager-range" }, S.rangeText(st.page, count, total)));
  const ui = shared.Vuo.ui;
  return h("div", { class: "pager" },
    ui.button({ label: "Previous", small: true, disabled: st.page === 0, onClick: () => onPage(st.page - 1) }),
    h("span", { class: "pager-range" }, S.rangeText(st.page, count, total)),
    ui.button({ label: "Next", small: true, disabled: st.page + 1 >= S.pageCount(total), onClick: () => onPage(st.page + 1) }));
}

export function thumb({ id, icon: ic = "map", src, chip }) {
  const box = h("div", { class: "bthumb" }, contours({ width: 320, height: 180, seed: S.seedOf(id), levels: 6, cell: 20 }), h("span", { class: "bthumb-icon" }, icon(ic, 28)),
    chip ? h("span", { class: "bthumb-chip chip" }, chip) : null);
  // A card without a picture waits for none: a grid of them would queue one empty step each.
  if (src) Promise.resolve(src).then((url) => thumbPicture(box, typeof url === "string" ? url : null)).catch(() => {});
  return box;
}

// Shows a thumb's picture from `url`, or none; the same address is left as it is.
export function thumbPicture(box, url) {
  const img = box.querySelector("img");
  if ((img?.getAttribute("src") ?? null) === (url || null)) return;
  img?.remove();
  if (url) box.appendChild(h("img", { src: url, alt: "" }));
}

export function starButton({ on, onToggle, name }) {
  let state = !!on;
  const btn = h("button", { type: "button", class: "btn btn-ghost btn-icon btn-sm star", "aria-label": "Favorite: " + name });
  const draw = () => {
    btn.classList.toggle("is-on", state);
    btn.setAttribute("aria-pressed", state ? "true" : "false");
    btn.title = state ? "Remove from favorites" : "Add to favorites";
    replace(btn, icon("star", 16));
  };
  btn.addEventListener("click", async () => {
    state = !state;
    draw();
    try {
      await onToggle(state);
    } catch (e) {
      state = !state;
      draw();
      shared.Vuo.ui.toast(e?.message || "Could not change your favorites. Try again.", "danger");
    }
  });
  draw();
  return btn;
}

export function card({ href, onOpen, thumb: art, title, text, kicker, facts, star, menu, badges, foot }) {
  const t = href ? h("a", { class: "bcard-title", href }, title) : h("button", { type: "button", class: "bcard-title", on: { click: onOpen } }, title);
  return h("article", { class: "bcard" }, art, h("div", { class: "bcard-corner" }, star, menu),
    h("div", { class: "bcard-body" }, kicker ? h("span", { class: "bcard-kicker" }, kicker) : null, t, text ? h("p", { class: "small muted" }, text) : null,
      badges && badges.length ? h("div", null, badges) : null,
      facts && facts.length ? h("ul", { class: "bcard-facts" }, facts.map((f) => h("li", null, f.icon ? icon(f.icon, 14) : null, " ", f.text))) : null, foot || null));
}

export function createCard({ label, text, href }) {
  return h("a", { class: "bcard bcard-create", href }, icon("plus", 28), h("strong", null, label), text ? h("span", { class: "small muted" }, text) : null);
}

export function skeletonCards(n) {
  return Array.from({ length: n }, () => h("div", { class: "bcard skel-card shimmer", "aria-hidden": "true" }));
}

export function tabBar({ items, active, onChange, label }) {
  const list = h("div", { class: "tabs", role: "tablist", "aria-label": label });
  items.forEach((t, i) => {
    const b = h("button", { type: "button", role: "tab", class: "tab", dataset: { id: t.id }, on: {
      click: () => onChange(t.id),
      keydown: (e) => {
        if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
        e.preventDefault();
        const next = items[(i + (e.key === "ArrowRight" ? 1 : items.length - 1)) % items.length];
        onChange(next.id);
        list.querySelector(`[data-id="${CSS.escape(next.id)}"]`)?.focus();
      },
    } }, t.label);
    list.appendChild(b);
  });
  markTabs(list, items, active);
  return list;
}

export function markTabs(list, items, active) {
  for (const b of list.querySelectorAll("[role=tab]")) {
    const on = b.dataset.id === active;
    b.setAttribute("aria-selected", on ? "true" : "false");
    b.tabIndex = on ? 0 : -1;
    b.classList.toggle("is-active", on);
  }
}

export function createBrowser({ noun, chips = [], base = {}, load, renderCard, create, signal, people }) {
  const ui = shared.Vuo.ui;
  const baseState = S.initialState(base);
  let st = baseState;
  let asked = 0;
  let known = [];
  // The search box stays in the bar while the rest is redrawn, so typing keeps its focus.
  const chipBox = h("div", { class: "browse-chips" });
  const sortBox = h("div", { class: "browse-sort" });
  const moreBox = h("div", { class: "browse-more-box" });
  const grid = h("div", { class: "browse-grid" });
  const foot = h("div");
  const search = searchField({ placeholder: "Search " + noun, onSearch: (q) => set(S.withQuery(st, q)) });
  const bar = h("div", { class: "browse-bar" }, chipBox, search.el, sortBox, moreBox);
  const set = (next) => {
    st = next;
    drawBar();
    reload();
  };
  function drawBar() {
    const extraOn = !!(st.from || st.to || st.by);
    const more = h("details", { class: "browse-more", open: extraOn }, h("summary", null, extraOn ? "More filters (in use)" : "More filters"), dayRange(st, set), personPicker(known, st, set));
    replace(chipBox, chipBar(chips, st, (c) => set(S.applyChip(st, c))), S.hasFilters(st, baseState) ? ui.button({ label: "Clear", small: true, variant: "ghost", onClick: () => set(S.clearChips(st, baseState)) }) : null);
    replace(sortBox, sortBar(st, set));
    replace(moreBox, more);
  }
  async function reload() {
    const n = ++asked;
    replace(grid, create ? createCard(create) : null, skeletonCards(6));
    replace(foot);
    try {
      const a = await load(S.commandArgs(st), { signal });
      if (n !== asked) return;
      const items = a?.items || [];
      const total = Number(a?.total) || 0;
      const filtered = st.q || S.hasFilters(st, baseState);
      if (!items.length) {
        replace(grid, create ? createCard(create) : null);
        foot.appendChild(filtered
          ? ui.empty({ title: "No " + noun + " match", text: "Try other words, or clear the filters.", action: { label: "Clear filters", onClick: () => set(S.clearChips(S.withQuery(st, ""), baseState)) } })
          : ui.empty({ title: "No " + noun + " yet", text: "When there are " + noun + ", they appear here." }));
        return;
      }
      replace(grid, create ? createCard(create) : null, items.map((it) => renderCard(it, { reload })));
      replace(foot, pager(st, items.length, total, (p) => { st = { ...st, page: p }; reload(); }));
    } catch (e) {
      if (n !== asked || e.name === "AbortError") return;
      ui.toast(e.message || "Could not load the list. Try again.", "danger");
      replace(grid);
      replace(foot, ui.errorPanel(e, { retry: reload }));
    }
  }
  if (people) people().then((list) => { known = list || []; drawBar(); }).catch(() => {});
  drawBar();
  reload();
  return { el: h("div", { class: "browser" }, bar, grid, foot), reload, state: () => st, stop: () => search.stop() };
}
