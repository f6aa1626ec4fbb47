/*
 * Takes a top-up request from creation to decision. Before it is stored, its amount is settled
 * from the request or the chosen pack; after that, superadmins are notified and the amount and
 * pack stay fixed. A decision first claims the pending status, then grants the credits, then
 * records who decided and when, and last tells the requester. That order matters, because the
 * claim is what keeps two deciders from both granting.
 */
#include <cmath>

#include "kernel/db/field_set.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"
#include "modules/credits/credits.h"
#include "modules/notify/notify_user.h"

namespace vuo {

// These fields may still change once a request is no longer pending. decide_top_up depends on
// that: its claim has already moved the status when it records the rest of the decision.
static const char* const kDecisionFields[] = {"status", "decided_by", "decided_at", "decision_note"};

Result<void> check_top_up_request(const Context& ctx, NewDoc& doc) {
    std::optional<double> pack_credits;
    if (auto it = doc.data.find("pack"); it != doc.data.end() && it->is_string()) {
        auto pack = load_doc(*ctx.engine, "credit_packs", it->get<std::string>());
        if (!pack) return pack.error();
        if (!*pack) return not_found("that credit pack does not exist");
        // Only a stored false closes a pack; one without the flag can still be chosen.
        if (doc_bool(**pack, "active") == false) return invalid("that credit pack is no longer available");
        pack_credits = doc_float(**pack, "credits");
    }
    std::optional<double> credits;
    if (auto it = doc.data.find("credits"); it != doc.data.end() && it->is_number()) credits = it->get<double>();
    // An amount given in the request wins over the pack: a pack of 500 with credits set to 200
    // asks for 200.
    if (!credits) credits = pack_credits;
    if (!credits) return invalid("choose a pack or say how many credits you want");
    // The limits apply to the settled amount, so a pack holding more than 1,000,000 credits cannot
    // be requested at its full size.
    if (!(*credits > 0.0) || *credits > 1000000.0) return invalid("ask for more than 0 and at most 1,000,000 credits");
    // The request keeps its own copy of the amount, so a later edit of the pack does not alter
    // what gets approved.
    doc.data["credits"] = *credits;
    return {};
}

Result<void> freeze_decided_request(const Document& stored, const Json& change) {
    if (!change.is_object()) return {};
    for (const char* fixed : {"credits", "pack"}) {
        auto it = change.find(fixed);
        if (it == change.end()) continue;
        auto was = doc_value(stored, fixed);
        // Sending back the stored value is allowed, so a form can return unchanged fields. A pack
        // cannot be added later to a request that was sent without one.
        if (!was || *was != *it) return invalid("a request cannot be changed after it is sent; send a new one instead");
    }
    // While the request is pending, its other fields, such as the note, can still be edited.
    if (doc_str(stored, "status") == "pending") return {};
    for (const auto& item : change.items()) {
        bool decision = false;
        // One key outside the list is enough to refuse the whole change.
        for (const char* name : kDecisionFields) decision = decision || item.key() == name;
        if (!decision) return conflict("this request has already been decided");
    }
    return {};
}

Result<std::vector<std::string>> users_with_role(Db& db, const std::string& role, const std::optional<std::string>& org) {
    // Without an organization the parameter stays NULL, which makes the first half of the OR in
    // the query true and matches users of every organization.
    SqlValue org_value = std::monostate{};
    if (org) org_value = *org;
    auto rows = db_query_rows(db,
                              "SELECT id FROM docs WHERE kind = 'users' AND (?2 IS NULL OR org = ?2) AND EXISTS "
                              "(SELECT 1 FROM json_each(docs.data, '$.roles') WHERE json_each.value = ?1)",
                              {role, org_value});
    if (!rows) return rows.error();
    return first_column_texts(*rows);
}

static double request_credits(const Document& request) { return doc_float(request, "credits").value_or(0.0); }

Result<void> notify_top_up_request(const Context& ctx, const Document& stored) {
    std::string body = "A top-up of " + credits_text(request_credits(stored)) +
                       " credits was requested. Open the request to approve or reject it.";
    // Superadmins are looked up across all organizations, not just the requester's.
    auto admins = users_with_role(*ctx.engine->db, "superadmin", std::nullopt);
    if (!admins) return admins.error();
    for (const std::string& id : *admins)
        notify_user(ctx, id, "info", "New top-up request", body, "#/credit_requests/" + stored.id);
    return {};
}

Result<Json> decide_top_up(const Context& ctx, const Document& request, bool approve, const std::string& note) {
    // Both actions come through here, so this one test covers approving and rejecting.
    if (!ctx.actor.superadmin && !ctx.actor.system) return forbidden("only a system administrator can do this");
    Db& db = *ctx.engine->db;
    const std::string status = approve ? "approved" : "rejected";
    // The conditional claim makes the first of two deciders win before anything is granted.
    auto claimed = set_doc_fields(db, "credit_requests", request.id, {{"status", status}}, {{"status", "pending"}});
    if (!claimed) return claimed.error();
    // No field was set because the status was no longer "pending": someone else decided first, and
    // nothing is granted here.
    if (!*claimed) return conflict("this request has already been decided");
    if (!request.org) return internal_error("a top-up request has no organization");

    double credits = request_credits(request);
    Json balance = nullptr;
    // A rejection grants nothing, and its answer carries a null balance.
    if (approve) {
        // The grant carries no ledger reference; the claim above is what prevents a second one.
        // The request's id in the reason links the entry to the request.
        auto granted = ledger_grant(as_system(ctx), *request.org, std::fabs(credits),
                                    "top-up request " + request.id, std::nullopt);
        if (!granted) {
            // A failed grant puts the request back to pending so that it can be decided again,
            // provided its status is still the "approved" set by the claim.
            auto undone = set_doc_fields(db, "credit_requests", request.id, {{"status", "pending"}},
                                         {{"status", "approved"}});
            if (!undone) return undone.error();
            return granted.error();
        }
        balance = *granted;
    }

    Json decision = {{"status", status},
                     {"decided_by", ctx.actor.user_id ? Json(*ctx.actor.user_id) : Json(nullptr)},
                     {"decided_at", now_text()},
                     {"decision_note", note}};
    auto recorded = update_doc(system_context(ctx.engine), "credit_requests", request.id, std::move(decision));
    if (!recorded) return recorded.error();

    // A request without a known creator is decided in the same way, but nobody is told. Trimming
    // the rejection text removes the space left at the end when the note is empty.
    if (request.created_by) {
        const std::string amount = credits_text(credits);
        if (approve)
            notify_user(ctx, *request.created_by, "success", "Top-up approved",
                        amount + " credits were added to your balance.", std::nullopt);
        else
            notify_user(ctx, *request.created_by, "warning", "Top-up declined",
                        std::string(trim_white("Your request for " + amount + " credits was declined. " + note)),
                        std::nullopt);
    }
    return Json{{"status", status}, {"balance", balance}};
}

}  // namespace vuo
