/*
 * Describes the documents of the credits module: price rules, credit packs and top-up requests.
 * Each description lists the fields and attaches hooks that check values before they are written.
 * The small functions at the top adapt the shared checks to the signatures the hooks and actions
 * need. A request also gets approve and reject actions, which both lead to decide_top_up.
 */
#include "modules/credits/credits.h"

namespace vuo {

// A new document is checked whole, while an update passes only its change, so fields left out of
// the change are not checked again.
static Result<void> price_rule_created(const Context&, NewDoc& doc) { return check_price_rule(doc.data); }
static Result<void> price_rule_changed(const Context&, const Document&, Json& change) { return check_price_rule(change); }
static Result<void> pack_created(const Context&, NewDoc& doc) { return check_credit_pack(doc.data); }
static Result<void> pack_changed(const Context&, const Document&, Json& change) { return check_credit_pack(change); }
// The stored request is needed too, because what may change depends on its status and on the
// values it already holds.
static Result<void> request_changed(const Context&, const Document& stored, Json& change) {
    return freeze_decided_request(stored, change);
}

// Approval takes no note, so an empty one is recorded with the decision.
static Result<Json> approve_request(const Context& ctx, const Document& request, const Json&) {
    return decide_top_up(ctx, request, true, "");
}

// The note is optional: a missing one, or one that is not a string, is recorded as empty and the
// rejection still goes through.
static Result<Json> reject_request(const Context& ctx, const Document& request, const Json& args) {
    std::string note;
    if (args.is_object())
        if (auto it = args.find("note"); it != args.end() && it->is_string()) note = it->get<std::string>();
    return decide_top_up(ctx, request, false, note);
}

// The action is the key of a rule. It must be unique, because price_quote asks for one match and
// uses whatever it gets.
Resource price_rules_resource() {
    Resource r = new_resource("price_rules", "price rule", "Credit prices");
    r = resource_group(std::move(r), "system");
    // Prices are shared by all organizations instead of belonging to one; packs are set up the
    // same way.
    r.scope = ResourceScope::global;
    r = resource_title_field(std::move(r), "action");
    r = resource_help(std::move(r), "What each kind of work costs in credits. Only system administrators change prices.");
    // The defaults complete a short rule: with just an action and a rate of 0.5 it is per_unit,
    // has a minimum of 0 and is enabled, so a quantity of 4 costs 2.
    r = resource_fields(std::move(r), {
        field_help(unique(searched(listed(required(text_field("action")))), Unique::all),
                   "The kind of work, for example acquire.order."),
        field_help(listed(text_field("title")), "A short name people recognise."),
        field_help(with_default(listed(enum_field("unit", {"flat", "per_unit"})), "per_unit"),
                   "Flat prices ignore the quantity."),
        field_help(text_field("unit_label"), "What one unit is, for example km2."),
        field_help(listed(required(float_field("rate"))), "Credits per unit, or the whole price when flat. Zero or more."),
        field_help(with_default(float_field("minimum"), 0), "The least a single job can cost."),
        field_help(with_default(listed(bool_field("enabled")), true), "Turn off to make this work free."),
        field_help(long_field("notes"), "Anything worth remembering about this price."),
    });
    // The same check guards both ways in, so a negative rate or minimum is refused on an edit as
    // well as on creation.
    r = on_before_create(std::move(r), price_rule_created);
    r = on_before_update(std::move(r), price_rule_changed);
    return r;
}

Resource credit_packs_resource() {
    Resource r = new_resource("credit_packs", "credit pack", "Credit packs");
    r = resource_group(std::move(r), "system");
    r.scope = ResourceScope::global;
    r = resource_help(std::move(r), "Bundles of credits an organization can ask for.");
    // The seeding finds packs by name, so a renamed default pack counts as missing and is created
    // again at the next start. The active flag is enforced in check_top_up_request; requests
    // already sent keep their own number of credits.
    r = resource_fields(std::move(r), {
        field_help(unique(searched(listed(required(text_field("name")))), Unique::all), "The pack's name."),
        field_help(listed(required(float_field("credits"))), "How many credits the pack holds."),
        field_help(listed(text_field("price_label")), "The price as shown to people, for example AED 100."),
        field_help(long_field("description"), "What the pack is for."),
        field_help(with_default(listed(bool_field("active")), true), "Inactive packs cannot be chosen."),
    });
    r = on_before_create(std::move(r), pack_created);
    r = on_before_update(std::move(r), pack_changed);
    return r;
}

Resource credit_requests_resource() {
    Resource r = new_resource("credit_requests", "top-up request", "Top-up requests");
    r = resource_group(std::move(r), "system");
    r = resource_help(std::move(r), "Ask for more credits. A system administrator reviews the request.");
    // Neither pack nor credits is marked as required, because one of them is enough;
    // check_top_up_request refuses a request that has neither. The read-only fields are filled in
    // by decide_top_up, and the default status "pending" is the value its claim looks for.
    r = resource_fields(std::move(r), {
        field_help(listed(ref_field("pack", "credit_packs")), "The pack you want, if any."),
        field_help(listed(float_field("credits")),
                   "How many credits you want. Filled in from the pack when you choose one."),
        field_help(long_field("note"), "Why you need them."),
        field_help(with_default(read_only(listed(enum_field("status", {"pending", "approved", "rejected"}))), "pending"),
                   "Where the request stands."),
        field_help(read_only(ref_field("decided_by", "users")), "Who decided."),
        field_help(read_only(time_field("decided_at")), "When it was decided."),
        field_help(read_only(long_field("decision_note")), "The reason given for the decision."),
    });
    // The check fills in the credits before the request is stored, so the notice sent after
    // creation can state the amount even when only a pack was chosen.
    r = on_before_create(std::move(r), check_top_up_request);
    r = on_before_update(std::move(r), request_changed);
    r = on_after_create(std::move(r), notify_top_up_request);

    Action approve = new_action("approve", "Approve", approve_request);
    approve = action_help(std::move(approve), "Add the credits to the organization. Payment is handled outside the app.");
    Action reject = new_action("reject", "Reject", reject_request);
    reject = action_help(std::move(reject), "Turn the request down and say why.");
    // This argument must keep the name "note", which is the member reject_request reads; the text
    // ends up in decision_note and in the message to the requester.
    reject = action_arg(std::move(reject), field_help(long_field("note"), "The reason, shown to the requester."));
    r = resource_actions(std::move(r), {std::move(approve), std::move(reject)});
    return r;
}

}  // namespace vuo
