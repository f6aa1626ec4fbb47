/*
 * Keeps credits as rows of signed deltas, where the balance is the sum of an organisation's
 * deltas. Debits, grants and refunds all go through credit_ledger_apply, which reads the balance,
 * checks it, caps a refund and inserts the row within one transaction. The balance_after stored in
 * a row is a note of that moment; the next balance is summed afresh from the deltas.
 */
#include "kernel/engine/ledger.h"

#include <cmath>

#include "kernel/engine/engine.h"

namespace vuo {

// Sums of doubles are not exact: a rest smaller than this counts as nothing.
static constexpr double kCreditEpsilon = 0.000000001;

// SQLite answers a sum as an integer or a real depending on the rows, so both are taken; NULL or
// text counts as 0.
static double number_of(const SqlValue& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return 0.0;
}

// A missing reason becomes empty text and a missing ref stays none; only balance_after, delta and
// kind are required.
std::optional<LedgerEntry> ledger_entry(const Document& doc) {
    if (doc.kind != "credit_ledger") return std::nullopt;
    auto balance = doc_float(doc, "balance_after");
    auto delta = doc_float(doc, "delta");
    auto kind = doc_str(doc, "kind");
    if (!balance || !delta || !kind) return std::nullopt;
    LedgerEntry e;
    e.balance_after = *balance;
    e.delta = *delta;
    e.kind = *kind;
    e.reason = doc_str(doc, "reason").value_or("");
    e.ref = doc_str(doc, "ref");
    return e;
}

// Takes no lock of its own, so credit_ledger_apply can call it inside its open transaction.
Result<double> credit_balance(DbLock& lock, const std::string& org) {
    auto rows = query_rows_locked(
        lock, "SELECT COALESCE(SUM(json_extract(data, '$.delta')), 0.0) FROM docs WHERE kind = 'credit_ledger' AND org = ?1",
        {org});
    if (!rows) return rows.error();
    if (rows->empty() || (*rows)[0].empty()) return 0.0;
    return number_of((*rows)[0][0]);
}

// The delta is signed: below zero for a debit, above zero for a grant or refund. The steps run in
// the order balance, enforce check, refund cap, insert, so the stored delta of a refund may be
// smaller than the one passed in.
Result<double> credit_ledger_apply(const Context& ctx, const std::string& org, double delta, std::string_view kind,
                                   const std::string& reason, const std::optional<std::string>& ref, bool enforce) {
    std::string id = new_id();
    std::string now = now_text();
    SqlValue created_by = std::monostate{};
    if (ctx.actor.user_id) created_by = *ctx.actor.user_id;

    DbLock lock(*ctx.engine->db);
    // Immediate: the balance read and the insert must see one state, also against another process.
    Transaction tx(lock, TxMode::immediate);
    if (auto r = tx.begin(); !r) return r.error();
    auto balance = credit_balance(lock, org);
    if (!balance) return balance.error();
    double b = *balance;

    // The tolerance lets a balance be spent to zero. After a grant of 1 and a debit of 0.9, a
    // debit of 0.1 lands a hair below zero through rounding and still passes, while a balance of 5
    // with a debit of 5.5 is refused.
    if (enforce && b + delta < -kCreditEpsilon) {
        // Nothing has been written at this point, so the commit only ends the transaction.
        if (auto r = tx.commit(); !r) return r.error();
        return quota("not enough credits");
    }
    // Without a reference there is no debit to compare with, so such a refund is not capped.
    if (kind == "refund" && ref) {
        static const std::string cap_sql =
            "SELECT COALESCE(SUM(CASE WHEN json_extract(data, '$.kind') = 'debit' THEN -json_extract(data, '$.delta') "
            "ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN json_extract(data, '$.kind') = 'refund' THEN json_extract(data, '$.delta') ELSE 0 "
            "END), 0) "
            "FROM docs WHERE kind = 'credit_ledger' AND org = ?1 AND json_extract(data, '$.ref') = ?2";
        // Debits are stored below zero, so the statement negates them to get a positive total.
        // With 10 debited and 4 refunded under the reference the rest is 6, and a refund of 8 is
        // cut to 6.
        auto rows = query_rows_locked(lock, cap_sql, {org, *ref});
        if (!rows) return rows.error();
        double debited = 0.0, refunded = 0.0;
        if (!rows->empty() && (*rows)[0].size() >= 2) {
            debited = number_of((*rows)[0][0]);
            refunded = number_of((*rows)[0][1]);
        }
        double rest = debited - refunded;
        if (rest < kCreditEpsilon) rest = 0.0;
        delta = std::min(delta, rest);
    }
    // A refund cut to nothing leaves no row and answers the unchanged balance. The test is written
    // as "not above zero" so that a NaN amount ends here too.
    if (kind == "refund" && !(delta > 0.0)) {
        if (auto r = tx.commit(); !r) return r.error();
        return b;
    }

    double after = b + delta;
    Json data = {{"balance_after", after},
                 {"delta", delta},
                 {"kind", std::string(kind)},
                 {"reason", reason},
                 {"ref", ref ? Json(*ref) : Json(nullptr)}};
    auto text = encode_json(data);
    if (!text) return text.error();
    // The value ?4 serves twice, so a new row has equal creation and update times.
    auto inserted = run_locked(lock,
                               "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                               "'credit_ledger', ?2, ?3, ?4, ?4, ?5)",
                               {id, org, *text, now, created_by});
    if (!inserted) return inserted.error();
    if (auto r = tx.commit(); !r) return r.error();
    return after;
}

// Billing decides between a write and a plain read; the enforce flag is on here, so a debit beyond
// the balance is refused.
Result<double> debit_credits(const Context& ctx, double amount, const std::string& reason,
                             const std::optional<std::string>& ref) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    const std::string& org = *ctx.actor.org_id;
    // The sign is dropped first, so a negative amount debits as much as a positive one and never grants.
    if (ctx.engine->config.billing) return credit_ledger_apply(ctx, org, -std::fabs(amount), "debit", reason, ref, true);
    DbLock lock(*ctx.engine->db);
    return credit_balance(lock, org);
}

// Not enforced, so a grant is accepted even when the balance stays below zero after it. Billing
// being off does not stop it.
Result<double> ledger_grant(const Context& ctx, const std::string& org, double amount, const std::string& reason,
                            const std::optional<std::string>& ref) {
    return credit_ledger_apply(ctx, org, std::fabs(amount), "grant", reason, ref, false);
}

// The limit on a refund comes from the cap under its reference in credit_ledger_apply, not from
// the enforce flag.
Result<double> ledger_refund(const Context& ctx, const std::string& org, double amount, const std::string& reason,
                             const std::optional<std::string>& ref) {
    return credit_ledger_apply(ctx, org, std::fabs(amount), "refund", reason, ref, false);
}

}  // namespace vuo
