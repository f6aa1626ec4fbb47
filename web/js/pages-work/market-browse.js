// The marketplace grid: kind tabs, words, sort, the "Filters" panel and the pager; only the newest answer is drawn.
import { h, replace } from "../core/dom.js";
import { searchField, tabBar, markTabs, card, thumb, thumbPicture, skeletonCards, pager, debounce } from "../core/browse.js";
import { initialMarket, marketArgs, toggleFacet, visibleFacets, shortDate } from "../core/browse-state.js";
import { priceLabel } from "./util.js";
import { KIND_TABS, SORTS, KIND_ICON, kindLabel, facetArgs, hasMarketFilters, cardState, sellerName, facetRows, sameCards } from "./market-logic.js";

const tabItems = KIND_TABS.map(([id, label]) => ({ id, label }));

// The view last drawn in this tab: a return to it draws it at once while it is read again.
let kept = null;

// One group of facet values: a pressed value is chosen; pressing it again clears it.
function facetGroup(title, rows, st, onPick, { searchable } = {}) {
  const list = h("ul", { class: "mk-facet-list" });
  let words = "";
  let expanded = false;
  const draw = () => {
    const shown = visibleFacets(rows, words, expanded);
    replace(list, shown.rows.map((r) => {
      const on = st[r.key] === r.value;
      return h("li", null, h("button", { type: "button", class: ["mk-facet", on && "is-pressed"], "aria-pressed": on ? "true" : "false", on: { click: () => onPick(r.key, r.value) } },
        r.label + " (" + r.count + ")"));
    }), shown.more ? h("li", null, h("button", { type: "button", class: "mk-more", on: { click: () => { expanded = true; draw(); } } }, "Show " + shown.more + " more")) : null);
  };
  draw();
  if (!rows.length) return null;
  return h("section", { class: "mk-facet-group" }, h("h3", null, title),
    searchable && h("input", { type: "search", class: "mk-facet-search", placeholder: "Find a tag", "aria-label": "Find a tag", on: { input: (e) => { words = e.target.value.trim(); draw(); } } }),
    list);
}

export function marketBrowser(Vuo, ctx, { onOpen, onAsk }) {
  const ui = Vuo.ui;
  let st = initialMarket();
  let serial = 0;
  let shown = null;
  const grid = h("div", { class: "browse-grid mk-grid", "aria-live": "polite" });
  const foot = h("div");
  const facetsBox = h("div", { class: "mk-facets-body" });
  const featured = h("input", { type: "checkbox", id: ui.nextId("feat"), on: { change: () => set({ ...st, featured: featured.checked, page: 0 }) } });

  const cardOf = (it) => {
    const state = cardState(it);
    const act = state
      ? h("span", { class: "mk-state" }, state)
      : Vuo.can("subscription_requests:write") || Vuo.hasCommand("marketplace.request_access")
        ? ui.button({ label: "Ask for access", small: true, variant: "primary", ariaLabel: "Ask for access: " + String(it.title ?? ""), onClick: () => onAsk(it, load) })
        : null;
    return card({
      onOpen: () => onOpen(it, load),
      thumb: thumb({ id: it.id, icon: KIND_ICON[it.asset_kind] || "bag", src: it.cover_url || null, chip: it.featured ? "Featured" : null }),
      title: String(it.title ?? ""),
      kicker: kindLabel(it.asset_kind) + (it.published_at ? " · " + shortDate(it.published_at) : ""),
      text: it.summary ? String(it.summary) : "No summary.",
      facts: [{ icon: "briefcase", text: sellerName(it.seller) }, { icon: "credit", text: priceLabel(it.price_credits, Vuo.billing) }],
      foot: h("div", { class: "mk-card-foot" }, act),
    });
  };

  // The questions go out first.
  load();
  const panel = h("details", { class: "mk-filters", open: window.matchMedia("(min-width: 900px)").matches },
    h("summary", null, "Filters"), facetsBox);
  const tabs = tabBar({ items: tabItems, active: "", label: "Kinds", onChange: (id) => set({ ...st, asset_kind: id || null, page: 0 }) });
  const words = searchField({ placeholder: "Search the marketplace", onSearch: (q) => set({ ...st, q, page: 0 }) });
  ctx.onCleanup(words.stop);
  const sort = h("select", { "aria-label": "Sort", on: { change: () => set({ ...st, sort: sort.value, page: 0 }) } },
    SORTS.map(([v, label]) => h("option", { value: v }, label)));

  function set(next) {
    st = next;
    words.el.value = st.q || "";
    sort.value = st.sort;
    featured.checked = !!st.featured;
    markTabs(tabs, tabItems, st.asset_kind || "");
    load();
  }

  function drawGrid(answer) {
    const items = Array.isArray(answer?.items) ? answer.items : [];
    if (!items.length) {
      replace(grid, hasMarketFilters(st)
        ? ui.empty({ title: "Nothing matches", text: "Try other words, or clear the filters.", icon: "search",
          action: ui.button({ label: "Clear filters", variant: "primary", onClick: () => set(initialMarket({ sort: st.sort })) }) })
        : ui.empty({ title: "Nothing here yet", text: "No one has published anything yet. Be the first to offer something.", icon: "bag",
          action: ui.button({ label: "Offer something", variant: "primary", href: "#/marketplace/create" }) }));
      replace(foot);
    } else {
      replace(grid, items.map(cardOf));
      replace(foot, pager(st, items.length, Number(answer.total) || items.length, (page) => set({ ...st, page })));
    }
  }

  // Cover links are made anew for every read.
  const drawCovers = (items) => items.forEach((it, i) => {
    const box = grid.children[i]?.querySelector(".bthumb");
    if (box) thumbPicture(box, it.cover_url);
  });

  function drawFacets(f) {
    const rows = facetRows(f);
    const pick = (key, value) => set(toggleFacet(st, key, value));
    replace(facetsBox,
      facetGroup("Provider", rows.providers, st, pick),
      facetGroup("Type", rows.types, st, pick),
      facetGroup("Tags", rows.tags, st, pick, { searchable: true }),
      h("label", { class: "mk-featured", for: featured.id }, featured, " Featured only"));
  }

  async function load() {
    const n = ++serial;
    const args = marketArgs(st);
    const key = JSON.stringify([Vuo.state.me?.user?.id, args]);
    const opts = { signal: ctx.signal };
    const asked = Vuo.api.command("marketplace.browse", args, opts);
    const facets = Vuo.hasCommand("marketplace.facets") ? Vuo.api.command("marketplace.facets", facetArgs(st), opts).catch(() => null) : Promise.resolve(null);
    // The last answers stay, or are drawn on a return, until the new ones say what changed.
    const memo = kept?.key === key ? kept : null;
    if (!memo) {
      replace(grid, skeletonCards(8));
      replace(foot);
    } else if (shown !== memo) {
      drawGrid(memo.answer);
      drawFacets(memo.facets);
    }
    shown = memo;
    let answer = null;
    try {
      answer = await asked;
      if (n !== serial) return;
      if (memo && sameCards(memo.answer, answer)) drawCovers(answer.items || []);
      else drawGrid(answer);
    } catch (e) {
      if (e && e.name === "AbortError") return;
      if (n !== serial) return;
      ui.toast((e && e.message) || "Could not load the marketplace. Try again.", "danger");
      replace(grid, ui.errorPanel(e && e.message ? e : "Could not load the marketplace. Try again.", { retry: load }));
      replace(foot);
    }
    const f = await facets;
    if (n !== serial) return;
    if (!memo || JSON.stringify(f) !== JSON.stringify(memo.facets)) drawFacets(f);
    shown = kept = answer && { key, answer, facets: f };
  }

  const debouncedLoad = debounce(load, 400);
  ctx.onCleanup(debouncedLoad.stop);
  ctx.onCleanup(Vuo.on("listings.*", () => debouncedLoad()));
  return h("div", { class: "mk-browse" },
    h("div", { class: "work-toolbar" }, words.el, sort),
    tabs,
    h("div", { class: "mk-cols" }, panel, h("div", { class: "mk-main" }, grid, foot)));
}
