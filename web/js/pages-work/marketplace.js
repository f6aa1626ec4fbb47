// The marketplace: browsing with details and asking, "My listings and requests" and "Offer something".
import { h, replace } from "../core/dom.js";
import { safeLink } from "../core/browse-state.js";
import { actionButton, subnav, fillAsync } from "./kit.js";
import { priceLabel, rowsOf } from "./util.js";
import { marketBrowser } from "./market-browse.js";
import { KINDS, KIND_RESOURCE, kindLabel, askText, approveText, sellerName, priceOf, offerProblem, cardState } from "./market-logic.js";

const LINKS = [
  { label: "Browse", href: "#/marketplace" },
  { label: "My listings and requests", href: "#/marketplace/mine" },
  { label: "Offer something", href: "#/marketplace/create" },
];

const links = (path) => subnav(LINKS, path === "/listings/new" ? "/marketplace/create" : path);
const myOrg = (Vuo) => Vuo.state.me?.organization?.id || Vuo.state.me?.user?.org || null;

export function askDialog(Vuo, item, after) {
  const ui = Vuo.ui;
  const id = ui.nextId("msg");
  const message = h("textarea", { id, rows: 3 });
  const send = actionButton({ label: "Send request", variant: "primary", onClick: async () => {
    await Vuo.api.command("marketplace.request_access", { listing: item.id, message: message.value.trim() });
    dlg.close();
    ui.toast("Request sent. You will be told when the seller decides.", "success");
    if (after) after();
  } });
  const dlg = ui.modal({ title: "Ask for access to \"" + String(item.title ?? "") + "\"", content: h("div", null,
    h("p", null, askText(sellerName(item.seller), item.price_credits, Vuo.billing)),
    ui.field({ label: "Message for the seller (optional)", id }, message)),
  actions: [ui.button({ label: "Cancel", onClick: () => dlg.close() }), send] });
  return dlg;
}

export function detailsDialog(Vuo, item, after) {
  const ui = Vuo.ui;
  const body = h("div", { class: "mk-details" });
  const dlg = ui.modal({ title: String(item.title ?? ""), wide: true, content: body, actions: [ui.button({ label: "Close", onClick: () => dlg.close() })] });
  fillAsync(body, async () => {
    let l;
    try {
      l = await Vuo.api.command("marketplace.listing", { id: item.id });
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      throw new Error("Could not open this listing.");
    }
    const tags = Array.isArray(l.tags) ? l.tags : [];
    const open = safeLink(l.link_url);
    const state = cardState({ mine: l.mine ?? item.mine, my_request: l.my_request ?? item.my_request });
    return h("div", null,
      h("p", { class: "mk-facts" }, ui.badge(kindLabel(l.asset_kind), "info"), " ", ui.badge(priceLabel(l.price_credits, Vuo.billing), "neutral"),
        l.featured ? [" ", ui.badge("Featured", "success")] : null),
      h("p", null, "From " + sellerName(l.seller)),
      h("p", { class: "work-pre" }, String(l.description || l.summary || "") || "No description."),
      l.terms ? [h("h3", null, "Terms of use"), h("p", { class: "work-pre" }, String(l.terms))] : null,
      tags.length ? h("p", { class: "mk-tags" }, tags.map((t) => ui.badge(String(t), "neutral"))) : null,
      h("div", { class: "work-row" },
        state ? h("span", { class: "mk-state" }, state) : ui.button({ label: "Ask for access", variant: "primary", onClick: () => { dlg.close(); askDialog(Vuo, { ...item, ...l }, after); } }),
        open ? h("a", { class: "btn btn-secondary", href: open, target: "_blank", rel: "noopener noreferrer" }, "Open the application") : null));
  });
  return dlg;
}

export function marketplacePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const browser = marketBrowser(Vuo, ctx, { onOpen: (it, after) => detailsDialog(Vuo, it, after), onAsk: (it, after) => askDialog(Vuo, it, after) });
    return h("div", null,
      ui.pageHeader({ title: "Marketplace", subtitle: "Data, models, reports, stories and applications other organizations offer.",
        actions: ui.button({ label: "Offer something", icon: "plus", variant: "primary", href: "#/marketplace/create" }) }),
      links(ctx.path), browser);
  };
}

const STATUS = { pending: "pending", approved: "approved", rejected: "rejected", cancelled: "cancelled", deciding: "pending" };

function rejectDialog(Vuo, row, after) {
  const ui = Vuo.ui;
  const id = ui.nextId("why");
  const why = h("textarea", { id, rows: 3 });
  const go = actionButton({ label: "Reject request", variant: "danger", onClick: async () => {
    await Vuo.api.command("marketplace.decide", { request: row.id, approve: false, note: why.value.trim() });
    dlg.close();
    ui.toast("Request rejected.", "success");
    after();
  } });
  const dlg = ui.modal({ title: "Turn this request down", content: ui.field({ label: "Reason (shown to the buyer)", id }, why),
    actions: [ui.button({ label: "Back", onClick: () => dlg.close() }), go] });
}

export function minePage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const opts = { signal: ctx.signal };
    const billing = Vuo.billing;
    const admin = !!Vuo.state.me?.superadmin;
    const listingsBox = h("div");
    const incomingBox = h("div");
    const requestsBox = h("div");
    let mine = [];
    const loadListings = () => fillAsync(listingsBox, async () => {
      mine = rowsOf(await Vuo.api.list("listings", { sort: "-created_at", limit: 100 }, opts)).filter((r) => !r.org || !myOrg(Vuo) || r.org === myOrg(Vuo));
      const named = (label, r) => label + ": " + String(r.title ?? "");
      const act = (r, label, name) => actionButton({ label, small: true, ariaLabel: named(label, r), onClick: async () => { await Vuo.api.action("listings", r.id, name, {}); reloadAll(); } });
      const columns = [
        { key: "title", label: "Title", render: (r) => String(r.title ?? "") },
        { key: "asset_kind", label: "Kind", render: (r) => kindLabel(r.asset_kind) },
        billing ? { key: "price_credits", label: "Price", render: (r) => priceLabel(r.price_credits, true) } : null,
        { key: "visibility", label: "Shown to others", render: (r) => ui.badge(r.visibility === "public" ? "Published" : "Not published", r.visibility === "public" ? "success" : "neutral") },
        { key: "subscribers", label: "Copies given", align: "right", render: (r) => String(Number(r.subscribers) || 0) },
        { key: "id", label: "Actions", render: (r) => h("div", { class: "work-row" },
          r.visibility === "public" ? act(r, "Unpublish", "unpublish") : act(r, "Publish", "publish"),
          admin && r.visibility === "public" ? (r.featured ? act(r, "Stop featuring", "unfeature") : act(r, "Feature", "feature")) : null,
          ui.button({ label: "Edit", small: true, href: "#/listings/" + encodeURIComponent(r.id), ariaLabel: named("Edit", r) })) },
      ].filter(Boolean);
      return ui.table({ caption: "My listings", columns, rows: mine,
        empty: { title: "You have not listed anything", icon: "bag", action: ui.button({ label: "Offer something", variant: "primary", href: "#/marketplace/create" }) } });
    }, opts);
    const loadIncoming = () => fillAsync(incomingBox, async () => {
      const rows = rowsOf(await Vuo.api.command("marketplace.incoming", {}, opts));
      const price = (r) => {
        const p = priceOf(mine, r.listing);
        return p === undefined ? "–" : priceLabel(p, true);
      };
      const approve = (r) => async () => {
        const p = priceOf(mine, r.listing);
        const ok = await ui.confirm({ title: "Approve this request?", text: approveText(r.buyer?.name || "The buyer", r.listing_title, p, billing), confirmLabel: "Approve" });
        if (!ok) return;
        await Vuo.api.command("marketplace.decide", { request: r.id, approve: true, note: "" });
        ui.toast("Approved. The buyer now has a copy.", "success");
        reloadAll();
      };
      const columns = [
        { key: "listing_title", label: "Listing", render: (r) => String(r.listing_title ?? "") },
        { key: "buyer", label: "From", render: (r) => String(r.buyer?.name ?? "") },
        { key: "message", label: "Message", render: (r) => (r.message ? h("span", { class: "work-pre" }, String(r.message)) : "") },
        billing ? { key: "credits", label: "Credits", render: price } : null,
        { key: "status", label: "Status", render: (r) => ui.badge(STATUS[r.status] || String(r.status ?? "")) },
        { key: "id", label: "Decide", render: (r) => (r.status === "pending" ? h("div", { class: "work-row" },
          actionButton({ label: "Approve", small: true, variant: "primary", ariaLabel: "Approve: " + String(r.listing_title ?? ""), onClick: approve(r) }),
          ui.button({ label: "Reject", small: true, ariaLabel: "Reject: " + String(r.listing_title ?? ""), onClick: () => rejectDialog(Vuo, r, reloadAll) })) : "") },
      ].filter(Boolean);
      return ui.table({ caption: "Requests for my listings", columns, rows, empty: { title: "No requests yet", icon: "mail" } });
    }, opts);
    const loadRequests = () => fillAsync(requestsBox, async () => {
      const rows = rowsOf(await Vuo.api.list("subscription_requests", { sort: "-created_at", limit: 50 }, opts))
        .filter((r) => !myOrg(Vuo) || r.seller_org !== myOrg(Vuo));
      const columns = [
        { key: "listing_title", label: "Listing", render: (r) => String(r.listing_title || r.listing || "") },
        { key: "status", label: "Status", render: (r) => ui.badge(STATUS[r.status] || String(r.status ?? "")) },
        billing ? { key: "price_paid", label: "Paid", align: "right", render: (r) => (r.status === "approved" ? priceLabel(r.price_paid, true) : "") } : null,
        { key: "decision_note", label: "Note", render: (r) => String(r.decision_note ?? "") },
        { key: "id", label: "Cancel", render: (r) => (r.status === "pending" ? actionButton({ label: "Cancel", small: true, ariaLabel: "Cancel: " + String(r.listing_title ?? ""), onClick: async () => {
          await Vuo.api.command("marketplace.cancel_request", { request: r.id });
          loadRequests();
        } }) : "") },
      ].filter(Boolean);
      return ui.table({ caption: "My requests", columns, rows, empty: { title: "No requests yet", text: "Ask for access to something in the marketplace.", icon: "mail" } });
    }, opts);
    const reloadAll = async () => {
      await loadListings();
      if (Vuo.hasCommand("marketplace.incoming")) loadIncoming();
      loadRequests();
    };
    reloadAll();
    return h("div", null,
      ui.pageHeader({ title: "My listings" }),
      links(ctx.path),
      ui.card({ title: "My listings" }, listingsBox),
      Vuo.hasCommand("marketplace.incoming") ? ui.card({ title: "Requests for my listings" }, incomingBox) : null,
      ui.card({ title: "My requests" }, requestsBox));
  };
}

export function offerPage(Vuo) {
  return async (ctx) => {
    const ui = Vuo.ui;
    const kinds = KINDS.filter(([k]) => k === "application" || Vuo.hasResource(KIND_RESOURCE[k]));
    const head = [ui.pageHeader({ title: "Offer something" }), links(ctx.path)];
    if (!kinds.length) return h("div", null, head, ui.empty({ title: "Nothing to offer here", icon: "bag" }));
    const ids = {};
    const id = (n) => (ids[n] = ids[n] || ui.nextId(n));
    const kind = h("select", { id: id("kind") }, kinds.map(([k, label]) => h("option", { value: k }, label)));
    const title = h("input", { type: "text", id: id("title") });
    const link = h("input", { type: "url", id: id("link"), placeholder: "https://" });
    const asset = h("select", { id: id("asset") });
    const summary = h("input", { type: "text", id: id("summary") });
    const description = h("textarea", { id: id("desc"), rows: 4 });
    const price = h("input", { type: "number", id: id("price"), min: "0", step: "any", value: "0" });
    const terms = h("textarea", { id: id("terms"), rows: 3 });
    const tags = ui.tagsInput({ id: id("tags") });
    const kindRow = ui.field({ label: "What are you offering?", id: id("kind") }, kind);
    const titleRow = ui.field({ label: "Title", id: id("title"), required: true }, title);
    const linkRow = ui.field({ label: "Web address of the application", id: id("link"), help: "Only people whose request you approve see this address." }, link);
    const assetRow = ui.field({ label: "Which one?", id: id("asset"), help: "Only your own items can be offered. Items marked sensitive cannot be published." }, asset);
    const priceRow = Vuo.billing ? ui.field({ label: "Price in credits", id: id("price"), help: "A one-time price for access. Leave 0 for free." }, price) : null;
    const problem = h("p", { class: "field-error", role: "alert", hidden: true });
    let serial = 0;
    const fillAssets = async () => {
      const k = kind.value;
      linkRow.hidden = k !== "application";
      assetRow.hidden = k === "application";
      if (k === "application") return;
      const n = ++serial;
      replace(asset, h("option", { value: "" }, "Loading..."));
      const rows = await Vuo.api.list(KIND_RESOURCE[k], { limit: 200 }, { signal: ctx.signal }).then(rowsOf).catch(() => []);
      if (n !== serial) return;
      const own = rows.filter((r) => !r.org || !myOrg(Vuo) || r.org === myOrg(Vuo));
      replace(asset, h("option", { value: "" }, "Choose one"), own.map((r) => h("option", { value: r.id }, String(r.name || r.title || r.id))));
    };
    kind.addEventListener("change", fillAssets);
    fillAssets();
    const create = actionButton({ label: "Create listing", variant: "primary", onClick: async () => {
      const values = { kind: kind.value, title: title.value, link_url: link.value, asset_id: asset.value };
      const bad = offerProblem(values);
      problem.textContent = bad || "";
      problem.hidden = !bad;
      if (bad) return;
      const doc = { asset_kind: kind.value, title: title.value.trim(), summary: summary.value.trim(), description: description.value.trim(),
        terms: terms.value.trim(), tags: tags.get(), visibility: "draft" };
      if (kind.value === "application") doc.link_url = link.value.trim();
      else doc.asset_id = asset.value;
      if (Vuo.billing) doc.price_credits = Number(price.value) || 0;
      await Vuo.api.create("listings", doc);
      ui.toast("Listing created. Publish it when you are ready.", "success");
      Vuo.go("/marketplace/mine");
    } });
    return h("div", null, head, ui.card({},
      kindRow, titleRow, linkRow, assetRow,
      ui.field({ label: "Short summary", id: id("summary") }, summary),
      ui.field({ label: "Description", id: id("desc") }, description),
      priceRow,
      ui.field({ label: "Terms of use", id: id("terms") }, terms),
      ui.field({ label: "Tags", id: id("tags") }, tags.el),
      problem, h("div", { class: "work-row" }, create)));
  };
}
