// Pure state of the card screens: every function gives a new state or a value and never changes its input.
export const PAGE_SIZE = 24;
export const SORTS = [["updated", "Date modified"], ["created", "Date created"], ["name", "Name"]];

export function initialState(state = {}) {
  return { state: "active", mine: false, shared: false, favorites: false, by: null, q: "", from: null, to: null, sort: "updated", dir: "desc", page: 0, ...state };
}

export function applyChip(st, chip) {
  if (chip.kind === "state") return { ...st, state: chip.id, page: 0 };
  return { ...st, [chip.id]: !st[chip.id], page: 0 };
}

export function chipOn(st, chip) {
  return chip.kind === "state" ? st.state === chip.id : !!st[chip.id];
}

// Anything but the search words and the sort that differs from the base.
export function hasFilters(st, base = initialState()) {
  return ["state", "mine", "shared", "favorites", "by", "from", "to"].some((k) => (st[k] ?? null) !== (base[k] ?? null));
}

export function clearChips(st, base = initialState()) {
  return { ...base, q: st.q, sort: st.sort, dir: st.dir, page: 0 };
}

export function withSort(st, sort) {
  return { ...st, sort, dir: sort === "name" ? "asc" : "desc", page: 0 };
}

export function flipDir(st) {
  return { ...st, dir: st.dir === "asc" ? "desc" : "asc", page: 0 };
}

export function dirWords(st) {
  if (st.sort === "name") return st.dir === "asc" ? "A to Z" : "Z to A";
  return st.dir === "asc" ? "Oldest first" : "Newest first";
}

export function withDay(st, which, day) {
  return { ...st, [which]: day || null, page: 0 };
}

export function withPerson(st, id) {
  return { ...st, by: id || null, page: 0 };
}

export function withQuery(st, q) {
  return { ...st, q: String(q ?? ""), page: 0 };
}

export function commandArgs(st, size = PAGE_SIZE) {
  const args = { state: st.state, sort: st.sort, dir: st.dir, limit: size, offset: st.page * size };
  if (st.mine) args.mine = true;
  if (st.shared) args.shared = true;
  if (st.favorites) args.favorites = true;
  if (st.by) args.created_by = st.by;
  if (st.q) args.q = st.q;
  if (st.from) args.from = st.from;
  if (st.to) args.to = st.to;
  return args;
}

export function pageCount(total, size = PAGE_SIZE) {
  return Math.max(1, Math.ceil((Number(total) || 0) / size));
}

export function rangeText(page, count, total, size = PAGE_SIZE) {
  if (total <= size) return total + " in all";
  const first = page * size + 1;
  const last = page * size + count;
  return `${first} to ${last} of ${total} · page ${page + 1} of ${pageCount(total, size)}`;
}

export function plural(n, one, many) {
  return n === 1 ? one : many || one + "s";
}

export function visibilityInfo(visibility, count = 0) {
  if (visibility === "people") return { icon: "users", text: "Shared with " + count + " " + plural(count, "person", "people") };
  if (visibility === "org") return { icon: "globe", text: "Whole organization" };
  return { icon: "lock", text: "Private" };
}

export function seedOf(id) {
  let n = 7;
  for (const ch of String(id ?? "")) n = (Math.imul(n, 31) + ch.charCodeAt(0)) >>> 0;
  return (n % 997) + 1;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export function shortDate(v) {
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return "";
  return d.getDate() + " " + MONTHS[d.getMonth()] + (d.getFullYear() !== new Date().getFullYear() ? " " + d.getFullYear() : "");
}

export function visibleFacets(rows, search, expanded, limit = 8) {
  const t = String(search || "").toLowerCase();
  const hits = (rows || []).filter((r) => String(r.label ?? "").toLowerCase().includes(t));
  if (t || expanded) return { rows: hits, more: 0 };
  return { rows: hits.slice(0, limit), more: Math.max(0, hits.length - limit) };
}

export function initialMarket(state = {}) {
  return { q: "", asset_kind: null, provider: null, tag: null, featured: false, sort: "newest", page: 0, ...state };
}

export function marketArgs(st, size = PAGE_SIZE) {
  const args = { sort: st.sort, limit: size, offset: st.page * size };
  for (const k of ["q", "asset_kind", "provider", "tag"]) if (st[k]) args[k] = st[k];
  if (st.featured) args.featured = true;
  return args;
}

export function toggleFacet(st, key, value) {
  return { ...st, [key]: st[key] === value ? null : value, page: 0 };
}

export function priceText(price) {
  const n = Number(price);
  return n > 0 ? n + " credits" : "Free";
}

export function safeLink(url) {
  return typeof url === "string" && /^https?:\/\//i.test(url.trim()) ? url.trim() : null;
}
