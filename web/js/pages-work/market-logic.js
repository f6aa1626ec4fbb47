// The plain logic of the marketplace pages: filter arguments, card states and the wording of prices.
// Pure: it imports nothing from the app, so node's test runner imports it as served.
import { priceLabel } from "./util.js";

export const KINDS = [
  ["source", "Data source"], ["model", "Model"], ["template", "Report"], ["story", "Story"], ["application", "Application"],
];

export const KIND_TABS = [
  ["", "All products"], ["application", "Applications"], ["model", "Models"], ["template", "Reports"], ["story", "Stories"], ["source", "Data sources"],
];

export const SORTS = [["newest", "Newest"], ["oldest", "Oldest"], ["name", "Name"], ["price", "Price, lowest first"]];

// The resource an offered kind's item lives in.
export const KIND_RESOURCE = { source: "sources", model: "models", template: "report_templates", story: "stories" };

export const KIND_ICON = { source: "database", model: "cube", template: "file", story: "star", application: "globe" };

export function kindLabel(kind) {
  return (KINDS.find(([k]) => k === kind) || [null, String(kind ?? "")])[1];
}

// The facets call carries the browse filters only.
export function facetArgs(st) {
  const out = {};
  for (const k of ["q", "asset_kind", "provider", "tag"]) if (st && st[k]) out[k] = st[k];
  if (st && st.featured) out.featured = true;
  return out;
}

// Whether an answer read again shows the same cards; cover links, made anew for each read, do not count.
export function sameCards(a, b) {
  const plain = (x) => JSON.stringify([x?.total, (Array.isArray(x?.items) ? x.items : []).map(({ cover_url, ...it }) => it)]);
  return plain(a) === plain(b);
}

export function hasMarketFilters(st) {
  return Object.keys(facetArgs(st)).length > 0;
}

// What stands in a card's place of "Ask for access"; null when the button itself belongs there.
export function cardState(item) {
  if (item && item.mine) return "Your listing";
  const r = item && item.my_request;
  if (r === "pending" || r === "deciding") return "Request sent";
  if (r === "approved") return "You have this";
  return null;
}

export function cardAction(item) {
  return cardState(item) || "Ask for access";
}

export function askText(seller, price, billing) {
  const who = String(seller ?? "") || "the seller";
  const label = priceLabel(price, billing);
  if (label === "Free") return "If " + who + " agrees, you get your own copy for free.";
  return "If " + who + " agrees, " + label + " are taken from your organization and you get your own copy.";
}

export function approveText(buyer, title, price, billing) {
  const label = priceLabel(price, billing);
  return String(buyer ?? "") + " gets a copy of \"" + String(title ?? "") + "\"" + (label === "Free" ? "" : " and " + label + " move to your organization") + ".";
}

export function sellerName(seller) {
  if (!seller || typeof seller !== "object") return "another organization";
  return String(seller.name || seller.org || "") || "another organization";
}

// The facets answer as rows the panel draws: [{key, value, label, count}] per group.
export function facetRows(answer) {
  const a = answer && typeof answer === "object" ? answer : {};
  const list = (v) => (Array.isArray(v) ? v.filter((r) => r && typeof r === "object") : []);
  return {
    providers: list(a.providers).map((r) => ({ key: "provider", value: String(r.org ?? ""), label: String(r.name || r.org || ""), count: Number(r.count) || 0 })),
    types: list(a.types).map((r) => ({ key: "asset_kind", value: String(r.kind ?? ""), label: kindLabel(r.kind), count: Number(r.count) || 0 })),
    tags: list(a.tags).map((r) => ({ key: "tag", value: String(r.tag ?? ""), label: String(r.tag ?? ""), count: Number(r.count) || 0 })),
  };
}

// A listing's price by its id, from the seller's own listings; undefined when it is not among them.
export function priceOf(listings, id) {
  const row = (Array.isArray(listings) ? listings : []).find((l) => l && l.id === id);
  return row ? Number(row.price_credits) || 0 : undefined;
}

// The checks of the offer form, in order; null when it may be sent.
export function offerProblem({ kind, title, link_url: link, asset_id: asset } = {}) {
  if (kind === "application") {
    if (!String(link ?? "").trim()) return "An application needs the web address where it can be opened.";
  } else if (!String(asset ?? "").trim()) return "Choose which item you want to offer.";
  if (!String(title ?? "").trim()) return "Give the listing a title.";
  return null;
}
