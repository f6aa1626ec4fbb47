/*
 * Charges an organization's credits on behalf of an outside application, once for each app and
 * reference. The arguments are checked first; then, under one lock, the ledger is searched for an
 * entry with the same reference and reason, and the debit happens when there is none. The reason
 * carries the app's name, so two apps can use the same reference without blocking each other.
 */
#include <mutex>

#include "kernel/billing/billing.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/text.h"
#include "modules/credits/credits.h"

namespace vuo {

// One lock for the whole process: the duplicate test and the debit must not interleave between two calls.
static std::mutex external_charge_lock;

// A missing member, a value that is not a string and invalid UTF-8 all give an empty string, so
// the caller needs a single emptiness test.
static std::string trimmed_text(const Json& args, const char* name) {
    if (!args.is_object()) return {};
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return {};
    const std::string text = it->get<std::string>();
    if (!valid_utf8(text)) return {};
    return std::string(trim_white(text));
}

Result<bool> ledger_has_ref_and_reason(Db& db, const std::string& org, const std::string& ref,
                                       const std::string& reason) {
    auto rows = db_query_rows(db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'credit_ledger' AND org = ?1 AND "
                              "json_extract(data, '$.ref') = ?2 AND json_extract(data, '$.reason') = ?3",
                              {org, ref, reason});
    if (!rows) return rows.error();
    return count_above_zero(*rows);
}

Result<Json> charge_external(const Context& ctx, const Json& args) {
    // The null used for a missing amount is not a number, so it gets the same refusal as a bad
    // one.
    Json units = args.is_object() && args.contains("units") ? args.at("units") : Json(nullptr);
    if (!credits_in_range(units)) return invalid("the credits must be more than 0 and at most 1,000,000");
    const std::string app = trimmed_text(args, "app");
    const std::string reference = trimmed_text(args, "reference");
    if (app.empty() || reference.empty()) return invalid("say which app is charging and give a reference");
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    const std::string reason = "external app " + app;

    std::lock_guard<std::mutex> hold(external_charge_lock);
    auto duplicate = ledger_has_ref_and_reason(*ctx.engine->db, *ctx.actor.org_id, reference, reason);
    if (!duplicate) return duplicate.error();
    if (*duplicate) {
        // A repeat answers with the present balance and a charge of 0. The amount is not compared,
        // so the same reference with other units still counts as a duplicate.
        auto balance = org_credit_balance(ctx);
        if (!balance) return balance.error();
        return Json{{"balance", *balance}, {"charged", 0}, {"duplicate", true}};
    }
    const double amount = units.get<double>();
    auto balance = debit_credits(ctx, amount, reason, reference);
    if (!balance) return balance.error();
    return Json{{"balance", *balance}, {"charged", amount}, {"duplicate", false}};
}

}  // namespace vuo
