#pragma once
// The credit ledger: every movement of an organisation's credits is one "credit_ledger" document,
// written in one transaction with the balance check and the refund cap. Credits are doubles, never rounded.
#include <optional>
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

// The data of a "credit_ledger" document.
struct LedgerEntry {
    double balance_after = 0.0;
    double delta = 0.0;
    std::string kind;  // "grant", "debit" or "refund"
    std::string reason;
    std::optional<std::string> ref;
};
// None when the document is not a ledger entry or lacks a member.
std::optional<LedgerEntry> ledger_entry(const Document& doc);

// The balance after the movement. With enforce, a movement that would leave the balance below zero is
// quota "not enough credits"; a refund under a reference never exceeds what was debited under it.
Result<double> credit_ledger_apply(const Context& ctx, const std::string& org, double delta, std::string_view kind,
                                   const std::string& reason, const std::optional<std::string>& ref, bool enforce);
// The sum of the organisation's deltas, 0 without entries; the caller holds the lock.
Result<double> credit_balance(DbLock& lock, const std::string& org);
// Takes the amount (its sign ignored) from the caller's organisation when billing is on; with billing off
// it writes nothing and answers the balance.
Result<double> debit_credits(const Context& ctx, double amount, const std::string& reason,
                             const std::optional<std::string>& ref);
Result<double> ledger_grant(const Context& ctx, const std::string& org, double amount, const std::string& reason,
                            const std::optional<std::string>& ref);
Result<double> ledger_refund(const Context& ctx, const std::string& org, double amount, const std::string& reason,
                             const std::optional<std::string>& ref);

}  // namespace vuo
