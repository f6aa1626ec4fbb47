#pragma once
// What paid work calls to be priced, to pay before it runs and to be given the credits back when it fails.
// The ledger underneath (kernel/engine/ledger.h) does the arithmetic; these only decide what to ask of it.
#include <functional>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The price of an action for a quantity from "credits.quote"; 0 with billing off, without a price rule,
// or when the answer's `units` is missing, not a number or negative.
Result<double> quote_credits(const Context& ctx, const std::string& action, double quantity);

// Quote, then debit the price from the caller's organisation. The amount charged, 0 when nothing was.
// A reference is required: a later refund can only give back what was debited under it.
Result<double> charge_credits(const Context& ctx, const std::string& action, double quantity,
                              const std::string& reason, const std::optional<std::string>& ref);

// Gives credits back, never more than was debited under the reference and not yet refunded.
// An amount not above 0 succeeds at once; otherwise a missing reference is refused.
Result<void> refund_credits(const Context& ctx, double amount, const std::string& reason,
                            const std::optional<std::string>& ref);

using ChargedWork = std::function<Result<Json>()>;

// Quote, debit "Credits for <action>", run the work; when it fails, refund "Refund for <action>" under the
// same reference and answer the work's own Error. A refund that fails is written to the job's log.
Result<Json> run_charged(const JobContext& job, const Context& payer, const std::string& action, double quantity,
                         const std::optional<std::string>& ref, const ChargedWork& work);

// The balance of the Context's organisation; invalid "this needs an organization" without one.
Result<double> org_credit_balance(const Context& ctx);

}  // namespace vuo
