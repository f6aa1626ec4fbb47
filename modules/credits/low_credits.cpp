/*
 * Warns the owners of organizations whose balance is below a threshold, at most once a day for
 * each organization. The threshold comes from a settings document, with a built-in fallback. A
 * stored marker holds the date of the last warning, which lets the job run several times a day.
 */
#include "kernel/billing/billing.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/credits/credits.h"
#include "modules/notify/notify_user.h"

namespace vuo {

static constexpr double kDefaultThreshold = 10.0;

// Has no failure result: a lookup error, a missing setting or an unreadable value gives the
// default. A stored number is used as it is, so 0 limits warnings to negative balances.
double low_credit_threshold(const Context& ctx) {
    auto found = find_docs_by_field(*ctx.engine, "settings", "key", Json("credits.low_threshold"), 1);
    if (!found || found->empty()) return kDefaultThreshold;
    auto value = doc_value(found->front(), "value");
    if (!value) return kDefaultThreshold;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        if (!valid_utf8(text)) return kDefaultThreshold;
        if (auto n = parse_number_text(trim_white(text), false)) return *n;
    }
    return kDefaultThreshold;
}

Result<void> low_credit_warning(const Context& ctx) {
    Engine& engine = *ctx.engine;
    if (!engine.config.billing) return {};
    const double threshold = low_credit_threshold(ctx);
    const std::string today = now_text().substr(0, 10);
    auto ids = organization_ids(*engine.db);
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
        // org_credit_balance takes no organization argument, so each organization needs a context
        // of its own; the event and the notices use it too.
        Context org_ctx = system_for(ctx, id, std::nullopt);
        auto balance = org_credit_balance(org_ctx);
        if (!balance) return balance.error();
        // A balance equal to the threshold does not warn: with 10.0, a balance of 10.0 is passed
        // over and 9.99 is not.
        if (*balance >= threshold) continue;
        const std::string key = "credits.low:" + id;
        auto marker = kv_get(*engine.db, key);
        if (!marker) return marker.error();
        // The date is compared as text, and each new warning overwrites it, so an organization has
        // one marker at a time.
        if (*marker == today) continue;
        // The marker goes first: a failure after it costs one day's warning, never a second one.
        if (auto r = kv_set(*engine.db, key, today, std::nullopt); !r) return r.error();
        emit_event(org_ctx, "credits.low", Json{{"balance", *balance}, {"threshold", threshold}});
        auto owners = users_with_role(*engine.db, "owner", id);
        if (!owners) return owners.error();
        const std::string body = "Your organization has " + credits_text(*balance) +
                                 " credits left. Ask for a top-up before work is refused.";
        for (const std::string& owner : *owners)
            notify_user(org_ctx, owner, "warning", "Credits are running low", body, std::string("#/credit_requests"));
    }
    return {};
}

}  // namespace vuo
