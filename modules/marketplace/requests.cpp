/*
 * Lets one organization ask another for access to a public listing, and lets the seller approve or
 * reject that. A request starts as pending and a decision first claims it as deciding with a
 * conditional UPDATE, so one caller alone goes on to move credits and copy the asset. A decision
 * that returns an error puts the request back to pending. Approval checks the listing, asset and
 * price, then debits the buyer, copies the asset, pays the seller, records the result and
 * notifies. A failed copy refunds the buyer; failures after the copy are logged, because the
 * approval then stands.
 */
#include <algorithm>
#include <iostream>

#include "kernel/actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/json_members.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/marketplace/marketplace.h"
#include "modules/notify/notify_user.h"

namespace vuo {

// Expands each user's roles array with json_each and keeps users who hold 'owner'. EXISTS gives a
// user one row even if the role is listed twice. One id that is not text fails the whole lookup
// instead of being skipped.
Result<std::vector<std::string>> org_owner_ids(Engine& engine, const std::string& org) {
    auto rows = db_query_rows(*engine.db,
                              "SELECT id FROM docs WHERE kind = 'users' AND org = ?1 AND EXISTS (SELECT 1 FROM "
                              "json_each(docs.data, '$.roles') WHERE value = 'owner')",
                              {org});
    if (!rows) return rows.error();
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const SqlRow& row : *rows) {
        if (row.empty() || !std::holds_alternative<std::string>(row[0]))
            return db_error(DbFailure{false, "a user id is not text"});
        ids.push_back(std::get<std::string>(row[0]));
    }
    return ids;
}

// Best effort: if the owner lookup fails, nobody is told and the caller does not learn of it.
// Callers run this after the request or decision has been stored, so a missing notice must not
// undo that work.
void notify_org_owners(const Context& ctx, const std::string& org, const std::string& title, const std::string& body) {
    auto ids = org_owner_ids(*ctx.engine, org);
    if (!ids) return;
    for (const std::string& id : *ids) notify_user(ctx, id, "info", title, body, std::string("#/subscription_requests"));
}

namespace {

// Counted in code points, not bytes. The error text in request_access spells out the same limit,
// so change both together.
constexpr std::size_t kMaxMessageChars = 2000;
// Bounds how many of the buyer's requests for one listing request_access reads when it looks for
// one that is still open.
constexpr std::uint64_t kOpenRequestWindow = 100;
constexpr std::uint64_t kMaxIncoming = 500;
// A price raised by less than this is rounding, not a rise.
constexpr double kPriceSlack = 0.000000001;
const char* const kNeedsOrg = "this needs an organization";
const char* const kRequests = "subscription_requests";

// Gives an empty string when no text is found, so callers cannot tell a missing argument from an
// empty one. incoming_requests relies on this to leave out its status filter.
std::string text_arg(const Json& args, const char* key) {
    const std::string* text = json_text_member(args, key);
    return text ? *text : std::string();
}

// Writes null instead of dropping the key, so each row keeps the same shape.
Json text_or_null(const Json& data, const char* key) {
    const std::string* text = json_text_member(data, key);
    return text ? Json(*text) : Json(nullptr);
}

// A JSON number as a double, never below 0; none when it is not a number.
std::optional<double> price_at(const Json& data, const char* key) {
    const Json* value = json_member(data, key);
    if (!value || !value->is_number()) return std::nullopt;
    // The unsigned test must come first, because is_number_integer also holds for unsigned values.
    // Read as signed, a value above the int64 maximum would turn negative and the max below would
    // make the price 0.
    double price = value->is_number_unsigned()  ? static_cast<double>(value->get<std::uint64_t>())
                   : value->is_number_integer() ? static_cast<double>(value->get<std::int64_t>())
                                                : value->get<double>();
    return std::max(price, 0.0);
}

// Keeps the engine but replaces the actor, so the caller's organization no longer limits anything.
// Callers have to compare or filter by organization themselves.
Context system_ctx(const Context& ctx) { return Context{system_actor(), ctx.engine}; }

}  // namespace

// Tests for 'pending' and writes the new status in one statement, and returns the number of rows
// changed: 1 means the caller won the request, 0 means it was not pending or does not exist.
// Deciding and cancelling both pass through here, so when they race only one gets 1.
Result<std::int64_t> claim_request_status(Engine& engine, const std::string& id, const std::string& status) {
    return db_run_statement(*engine.db,
                            "UPDATE docs SET data = json_set(data, '$.status', ?2) WHERE kind = 'subscription_requests' "
                            "AND id = ?1 AND json_extract(data, '$.status') = 'pending'",
                            {id, status});
}

// Only a claimed request goes back: the statement can never reopen a decided or withdrawn one.
Result<std::int64_t> release_request_claim(Engine& engine, const std::string& id) {
    return db_run_statement(*engine.db,
                            "UPDATE docs SET data = json_set(data, '$.status', 'pending') WHERE id = ?1 AND kind = "
                            "'subscription_requests' AND json_extract(data, '$.status') = 'deciding'",
                            {id});
}

// Picks fields by name for the seller's list, so the stored price, the seller and the decision
// note stay out of the answer. The buyer's display name is looked up once per request, not once
// per organization.
Json subscription_request_rows(const Context& ctx, const std::vector<Document>& requests) {
    Json rows = Json::array();
    for (const Document& request : requests) {
        const std::string org = request.org.value_or("");
        rows.push_back(Json{
            {"buyer", {{"name", org_display_name(ctx, org)}, {"org", org}}},
            {"created_at", request.created_at},
            {"id", request.id},
            {"listing", text_or_null(request.data, "listing")},
            {"listing_title", text_or_null(request.data, "listing_title")},
            {"message", text_or_null(request.data, "message")},
            {"status", text_or_null(request.data, "status")},
        });
    }
    return rows;
}

// Stores a pending request without moving any credits. The listing's title and price are copied
// into it, so a later decision can compare against what the buyer saw and still name the listing.
Result<Json> request_access(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return invalid(kNeedsOrg);
    const std::string& org = *ctx.actor.org_id;
    const std::string message = text_arg(args, "message");
    if (code_point_length(message) > kMaxMessageChars)
        return invalid("The message is too long (at most 2,000 characters).");
    const std::string listing_id = text_arg(args, "listing");
    auto stored = load_doc(*ctx.engine, "listings", listing_id);
    if (!stored) return stored.error();
    if (!*stored) return not_found("listing not found");
    const Document& listing = **stored;
    // A listing that is not public gets the same answer as a missing one, so the reply does not
    // reveal that it exists.
    if (const Json* visibility = json_member(listing.data, "visibility"); !visibility || *visibility != "public")
        return not_found("listing not found");
    const std::string seller = listing.org.value_or("");
    if (seller == org) return conflict("this is your own listing");

    const Context system = as_system(ctx);
    // The list runs under a system context, so the organization filter is what keeps this to the
    // buyer's own requests.
    ListQuery query = add_eq_filter(ListQuery{}, "listing", listing_id);
    query = set_limit(set_org_filter(std::move(query), org), kOpenRequestWindow);
    auto open = list_docs(system, kRequests, query);
    if (!open) return open.error();
    // A pending or approved request blocks a new one. After a rejection or a cancellation the
    // organization may ask again.
    for (const Document& request : open->items) {
        const std::string* status = json_text_member(request.data, "status");
        if (status && (*status == "pending" || *status == "approved"))
            return conflict("Your organization already has a request for this listing.");
    }

    const std::string* own_title = json_text_member(listing.data, "title");
    const std::string title = own_title ? *own_title : "a listing";
    // The price is frozen here as the most the buyer can be charged. A listing without a numeric
    // price is stored as 0, so if it later costs 10, approval is refused as a price rise.
    auto made = create_doc(system, kRequests,
                           Json{{"listing", listing_id},
                                {"listing_title", title},
                                {"message", message},
                                {"price_credits", price_at(listing.data, "price_credits").value_or(0.0)},
                                {"seller_org", seller},
                                {"status", "pending"}});
    if (!made) return made.error();
    if (listing.org)
        notify_org_owners(ctx, seller, "New access request",
                          org_display_name(ctx, org) + " asked for access to \"" + title + "\".");
    emit_event(ctx, "marketplace.requested", Json{{"listing", listing_id}, {"request", made->id}});
    return doc_json(ctx, kRequests, *made);
}

Result<Json> incoming_requests(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return invalid(kNeedsOrg);
    // The filter on seller_org is the access rule here, because the list itself runs as the system
    // actor. Dropping it would show other sellers' requests.
    ListQuery query = add_eq_filter(ListQuery{}, "seller_org", *ctx.actor.org_id);
    if (const std::string status = text_arg(args, "status"); !status.empty())
        query = add_eq_filter(std::move(query), "status", status);
    query = set_limit(set_sort(std::move(query), "created_at", true), kMaxIncoming);
    auto page = list_docs(system_ctx(ctx), kRequests, query);
    if (!page) return page.error();
    return subscription_request_rows(ctx, page->items);
}

// Loads the request under the caller's own context, then uses the same claim as decide_request.
// Once a seller has moved the request to deciding, the claim changes 0 rows and the buyer gets a
// conflict.
Result<Json> cancel_request(const Context& ctx, const Json& args) {
    auto request = get_doc(ctx, kRequests, text_arg(args, "request"));
    if (!request) return request.error();
    auto changed = claim_request_status(*ctx.engine, request->id, "cancelled");
    if (!changed) return changed.error();
    if (*changed == 0) return conflict("Only a request that is still waiting can be cancelled.");
    return Json{{"status", "cancelled"}};
}

Result<Json> decide_request(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return invalid(kNeedsOrg);
    auto stored = load_doc(*ctx.engine, kRequests, text_arg(args, "request"));
    if (!stored) return stored.error();
    if (!*stored) return not_found("request not found");
    const Document& request = **stored;
    const std::string* seller = json_text_member(request.data, "seller_org");
    // load_doc is given only the engine and knows no actor, so this comparison is what restricts
    // deciding to the seller. Another organization gets the same answer as for a missing request.
    if (!seller || *seller != *ctx.actor.org_id) return not_found("request not found");
    const std::string note = text_arg(args, "note");
    // The claim must come before any credits move: two approvals sent together would otherwise
    // both debit the buyer. The request in hand was loaded earlier and still carries its old
    // status.
    auto claimed = claim_request_status(*ctx.engine, request.id, "deciding");
    if (!claimed) return claimed.error();
    if (*claimed == 0) return conflict("This request has already been decided.");
    const Json* approve = json_member(args, "approve");
    // Only a JSON true approves. A missing approve, false or the text "true" all reject.
    auto decided = approve && *approve == true ? approve_request(ctx, request, note) : reject_request(ctx, request, note);
    // Hands the claim back so the seller can try again. If the release fails too, that is ignored
    // and the decision's own error is returned.
    if (!decided) {
        (void)release_request_claim(*ctx.engine, request.id);
        return decided.error();
    }
    return decided;
}

// Expects a request already claimed as deciding and does not check this itself. Checks that need
// no credits come before the debit, so a refusal there has nothing to undo.
Result<Json> approve_request(const Context& ctx, const Document& request, const std::string& note) {
    if (!ctx.actor.org_id) return invalid(kNeedsOrg);
    const std::string seller_org = *ctx.actor.org_id;
    if (!request.org) return internal_error("the request has no organization");
    const std::string buyer_org = *request.org;

    const std::string* listing_id = json_text_member(request.data, "listing");
    auto stored = load_doc(*ctx.engine, "listings", listing_id ? *listing_id : std::string());
    if (!stored) return stored.error();
    // The listing may have been deleted or changed owner since the request was made. One without
    // an organization fails this comparison as well.
    if (!*stored || (**stored).org != seller_org) return not_found("The listing no longer exists.");
    const Document& listing = **stored;
    if (const Json* visibility = json_member(listing.data, "visibility"); !visibility || *visibility != "public")
        return conflict("This listing is no longer public. Publish it again before approving requests.");
    const std::string* kind = json_text_member(listing.data, "asset_kind");
    // An application has no item to load or copy, so it skips both steps and its copied_asset
    // stays null.
    const bool application = kind && *kind == "application";

    const Context system = system_ctx(ctx);
    // The two sides act for their own organizations: the seller with the deciding user, the buyer
    // with the user who created the request. The debit and refund go through buyer, the payment
    // through seller.
    const Context seller = system_for(ctx, seller_org, ctx.actor.user_id);
    const Context buyer = system_for(ctx, buyer_org, request.created_by);

    std::optional<ListingAsset> asset;
    if (!application) {
        const std::string* asset_id = json_text_member(listing.data, "asset_id");
        auto found = load_listing_asset(system_for(ctx, seller_org, std::nullopt), kind ? *kind : std::string(),
                                        asset_id ? *asset_id : std::string());
        if (!found) return conflict("The item behind this listing no longer exists.");
        if (auto copyable = check_asset_copyable(seller, found->row, found->item); !copyable) return copyable.error();
        asset = std::move(*found);
    }

    // The buyer pays the lower of the two prices. Asked at 10: a listing now at 12 is refused, at
    // 8 it costs 8, and at 10.0000000001 it passes the slack and costs 10. A request without a
    // price falls back to the current one.
    const double current = price_at(listing.data, "price_credits").value_or(0.0);
    const double asked = price_at(request.data, "price_credits").value_or(current);
    if (current > asked + kPriceSlack)
        return conflict("The price went up after this request was made. Ask the buyer to send a new request.");
    const double amount = std::min(current, asked);
    const std::string* title = json_text_member(listing.data, "title");
    const std::string reason = "Marketplace: " + (title ? *title : std::string("listing"));

    // A price of 0 makes no ledger entry. The request id goes along as the reference and
    // refund_buyer passes the same one, so debit and refund can be matched.
    if (amount > 0)
        if (auto debited = debit_credits(buyer, amount, reason, request.id); !debited) return debited.error();

    Json copied = nullptr;
    if (asset) {
        const Json origin = {{"at", now_text()}, {"listing", listing.id}, {"seller_org", seller_org}};
        auto copy = copy_listing_asset(seller, buyer, asset->row, asset->item, origin);
        if (!copy) {
            refund_buyer(buyer, amount, reason, request.id);
            return copy.error();
        }
        copied = *copy;
    }
    // Paid only once the copy exists, so a failed copy never needs credits taken back from the
    // seller.
    pay_seller(seller, amount, reason);

    auto recorded = update_doc(system, kRequests, request.id,
                               Json{{"copied_asset", copied},
                                    {"decided_at", now_text()},
                                    {"decision_note", note},
                                    {"price_paid", amount},
                                    {"status", "approved"}});
    // Returning an error here would make decide_request reopen the request, and a second approval
    // would charge the buyer again. The failure is logged instead, and the status alone is moved
    // from deciding to approved.
    if (!recorded) {
        std::cerr << "could not record the approval of request " << request.id << ": " << recorded.error().message
                  << "\n";
        (void)set_status_if(*ctx.engine->db, kRequests, request.id, "approved", {"deciding"});
    }
    // A listing without a count starts from 0, so its first approval stores 1. A failed update is
    // only logged.
    const std::int64_t subscribers = json_whole_member(listing.data, "subscribers").value_or(0) + 1;
    if (auto counted = update_doc(system, "listings", listing.id, Json{{"subscribers", subscribers}}); !counted)
        std::cerr << "could not count the new subscriber of listing " << listing.id << ": "
                  << counted.error().message << "\n";

    notify_decision(ctx, request, true);
    return Json{{"copied_asset", copied}, {"price_paid", amount}, {"request", request.id}, {"status", "approved"}};
}

// No credits or assets have moved at this point, so a failed write can be returned as an error and
// decide_request puts the request back to pending.
Result<Json> reject_request(const Context& ctx, const Document& request, const std::string& note) {
    auto recorded = update_doc(system_ctx(ctx), kRequests, request.id,
                               Json{{"decided_at", now_text()}, {"decision_note", note}, {"status", "rejected"}});
    if (!recorded) return recorded.error();
    notify_decision(ctx, request, false);
    return Json{{"request", request.id}, {"status", "rejected"}};
}

// Uses the title saved in the request, so the message names the listing as it was when the buyer
// asked. The event is sent even when there is no organization to notify.
void notify_decision(const Context& ctx, const Document& request, bool approved) {
    const std::string* own = json_text_member(request.data, "listing_title");
    const std::string title = own ? *own : "your request";
    if (request.org) {
        if (approved)
            notify_org_owners(ctx, *request.org, "Access approved",
                              "Your request for \"" + title + "\" was approved. Your copy is ready.");
        else
            notify_org_owners(ctx, *request.org, "Access not granted", "Your request for \"" + title + "\" was declined.");
    }
    emit_event(ctx, "marketplace.decided", Json{{"approved", approved}, {"request", request.id}});
}

// Returns nothing, because the buyer already has the copy when this runs. A failure leaves a log
// line with the amount and the reason. The negated test also turns away NaN.
void pay_seller(const Context& seller, double amount, const std::string& reason) {
    if (!(amount > 0)) return;
    auto failed = [&](const std::string& why) {
        std::cerr << "could not pay the seller " << plain_decimal_text(amount) << " credits for \"" << reason
                  << "\": " << why << "\n";
    };
    if (!seller.actor.org_id) return failed(kNeedsOrg);
    if (auto paid = credit_ledger_apply(seller, *seller.actor.org_id, amount, "grant", reason, std::nullopt, false);
        !paid)
        failed(paid.error().message);
}

// Undoes the debit after a failed copy, under the same reference. A failed refund is only logged,
// and the caller still returns the copy's error.
void refund_buyer(const Context& buyer, double amount, const std::string& reason, const std::string& ref) {
    if (!(amount > 0) || !buyer.actor.org_id) return;
    if (auto refunded =
            credit_ledger_apply(buyer, *buyer.actor.org_id, amount, "refund", "Refund: " + reason, ref, false);
        !refunded)
        std::cerr << "could not refund the buyer of request " << ref << ": " << refunded.error().message << "\n";
}

void register_access_requests(Registry& reg) {
    // Gives each command registered through it the marketplace:write permission, including the
    // listing of incoming requests, which changes nothing. A command that needs another permission
    // cannot use this helper as it is.
    auto command = [&reg](const char* name, const char* title, const char* help, CommandHandler handler,
                          std::vector<Field> args) {
        add_command(reg, command_permission(command_args(command_help(new_command(name, title, std::move(handler)), help),
                                                         std::move(args)),
                                            "marketplace:write"));
    };
    command("marketplace.request_access", "Ask for access",
            "Ask the seller of a public listing for access. You are charged only if the seller approves.",
            request_access,
            {field_help(required(text_field("listing")), "The id of the listing."),
             field_help(long_field("message"), "A note for the seller.")});
    command("marketplace.incoming", "Requests for my listings",
            "Requests other organizations made for your listings, newest first.", incoming_requests,
            {field_help(text_field("status"), "pending, approved, rejected or cancelled")});
    command("marketplace.decide", "Approve or reject a request",
            "Approving takes the price from the buyer, pays you, and gives the buyer a copy.", decide_request,
            {field_help(required(text_field("request")), "The id of the request."), required(bool_field("approve")),
             field_help(long_field("note"), "A note for the buyer.")});
    command("marketplace.cancel_request", "Cancel my request", "Withdraw a request that has not been decided yet.",
            cancel_request, {required(text_field("request"))});
}

}  // namespace vuo
