/*
 * Prices paid work through the "credits.quote" command and moves credits through the ledger. Work
 * is paid for before it runs, and the same reference ties the debit to a later refund. Failures to
 * quote or debit end the call before any work starts.
 */
#include "kernel/billing/billing.h"

#include <cmath>

#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/jobs/job_context.h"
#include "kernel/registry/commands.h"

namespace vuo {

// A refund without a reference would be uncapped, so every charge and refund must name one.
static Result<void> require_reference(const std::optional<std::string>& ref) {
    if (!ref || ref->empty()) return internal_error("a refund needs a reference");
    return {};
}

Result<double> quote_credits(const Context& ctx, const std::string& action, double quantity) {
    if (!ctx.engine->config.billing) return 0.0;
    // The quote runs as the system, so it does not depend on the caller's own permissions.
    auto answer = execute_command(as_system(ctx), "credits.quote", Json{{"action", action}, {"quantity", quantity}});
    if (!answer) {
        // No price rule module at all prices everything at 0, as a missing rule does.
        if (answer.error().kind == ErrorKind::not_found) return 0.0;
        return answer.error();
    }
    if (!answer->is_object()) return 0.0;
    auto it = answer->find("units");
    if (it == answer->end() || !it->is_number()) return 0.0;
    double units = it->get<double>();
    if (!(units > 0.0)) return 0.0;  // negative or not a number
    return units;
}

Result<double> charge_credits(const Context& ctx, const std::string& action, double quantity,
                              const std::string& reason, const std::optional<std::string>& ref) {
    if (auto r = require_reference(ref); !r) return r.error();
    auto price = quote_credits(ctx, action, quantity);
    if (!price) return price.error();
    // A free action writes no debit at all and still succeeds.
    if (!(*price > 0.0)) return 0.0;
    auto debited = debit_credits(ctx, *price, reason, ref);
    if (!debited) return debited.error();
    return *price;
}

Result<void> refund_credits(const Context& ctx, double amount, const std::string& reason,
                            const std::optional<std::string>& ref) {
    if (!(amount > 0.0)) return {};
    if (auto r = require_reference(ref); !r) return r.error();
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    auto r = ledger_refund(ctx, *ctx.actor.org_id, amount, reason, ref);
    if (!r) return r.error();
    return {};
}

// The payer's organisation is charged and refunded, while the job only receives the log line. The
// order matters: a failed debit returns before work() is called, so unpaid work never starts.
Result<Json> run_charged(const JobContext& job, const Context& payer, const std::string& action, double quantity,
                         const std::optional<std::string>& ref, const ChargedWork& work) {
    // Checked before the quote, whatever billing says, so a caller's missing reference shows at once.
    if (auto r = require_reference(ref); !r) return r.error();
    const std::string debit_reason = "Credits for " + action;
    const std::string refund_reason = "Refund for " + action;
    auto price = quote_credits(payer, action, quantity);
    if (!price) return price.error();
    if (*price > 0.0) {
        auto debited = debit_credits(payer, *price, debit_reason, ref);
        if (!debited) return debited.error();
    }
    auto result = work();
    // Success keeps the debit as it stands.
    if (result) return result;
    // Needs no price test, because refund_credits returns at once for 0. A failed refund is only
    // logged, so the caller still gets the work's own Error.
    if (auto refunded = refund_credits(payer, *price, refund_reason, ref); !refunded)
        write_job_log(job, "could not give the credits back: " + refunded.error().message);
    return result;
}

}  // namespace vuo
