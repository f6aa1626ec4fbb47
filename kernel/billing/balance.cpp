/*
 * Reads a credit balance from the ledger under the database lock, once the actor's organisation is
 * known.
 */
#include "kernel/billing/billing.h"

#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"

namespace vuo {

Result<double> org_credit_balance(const Context& ctx) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    DbLock lock(*ctx.engine->db);
    return credit_balance(lock, *ctx.actor.org_id);
}

}  // namespace vuo
