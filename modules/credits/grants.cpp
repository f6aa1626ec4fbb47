/*
 * Gives organizations credits they did not ask for: a welcome amount on creation and a monthly
 * amount set by their plan. Both do nothing while billing is off. The monthly pass visits each
 * organization in turn and uses the ledger itself as the record of who has been served, so it can
 * run many times within a month.
 */
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "modules/credits/credits.h"

namespace vuo {

Result<std::vector<std::string>> organization_ids(Db& db) {
    auto rows = db_query_rows(db, "SELECT id FROM docs WHERE kind = 'organizations'", {});
    if (!rows) return rows.error();
    return first_column_texts(*rows);
}

// The reason is ignored here, unlike in ledger_has_ref_and_reason: a matching reference is enough.
Result<bool> ledger_has_ref(Db& db, const std::string& org, const std::string& ref) {
    auto rows = db_query_rows(db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'credit_ledger' AND org = ?1 AND "
                              "json_extract(data, '$.ref') = ?2",
                              {org, ref});
    if (!rows) return rows.error();
    return count_above_zero(*rows);
}

Result<void> grant_welcome_credits(const Context& ctx, const Event& event) {
    double amount = ctx.engine->config.billing ? ctx.engine->config.welcome_credits : 0.0;
    // The negated test also turns away a NaN amount, which "amount <= 0.0" would let through.
    if (!(amount > 0.0)) return {};
    auto it = event.data.find("id");
    if (it == event.data.end() || !it->is_string()) return {};
    const std::string org = it->get<std::string>();
    auto r = ledger_grant(ctx, org, amount, "Welcome credits", "welcome:" + org);
    if (!r) return r.error();
    return {};
}

Result<void> grant_monthly_credits(const Context& ctx) {
    Engine& engine = *ctx.engine;
    if (!engine.config.billing) return {};
    // The reference is the memory of the grant: an organisation has had this month's credits exactly when
    // its ledger holds it, whatever restarts or extra passes happen.
    const std::string ref = "monthly:" + now_text().substr(0, 7);
    auto ids = organization_ids(*engine.db);
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
        auto org = load_doc(engine, "organizations", id);
        if (!org) return org.error();
        // An organization can disappear between the listing of ids and this load; it is skipped
        // and the pass goes on.
        if (!*org) continue;
        auto plan_name = doc_str(**org, "plan");
        if (!plan_name) continue;
        // Organizations name their plan by its name, not its id, so an unknown name means no
        // grant.
        auto plans = find_docs_by_field(engine, "plans", "name", Json(*plan_name), 1);
        if (!plans) return plans.error();
        if (plans->empty()) continue;
        auto amount = doc_float(plans->front(), "monthly_credits");
        // Nothing is written for a plan without a positive amount, so a plan that gains one later
        // in the month is still paid by the next pass.
        if (!amount || !(*amount > 0.0)) continue;
        auto granted = ledger_has_ref(*engine.db, id, ref);
        if (!granted) return granted.error();
        if (*granted) continue;
        // This stores the reference that the check above looks for. After an error the next pass
        // skips those already served.
        auto r = ledger_grant(ctx, id, *amount, "monthly plan credits", ref);
        if (!r) return r.error();
    }
    return {};
}

}  // namespace vuo
