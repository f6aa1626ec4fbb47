#pragma once
// Credits: price rules and quotes, the default rules and packs, grants and usage figures, top-up requests,
// welcome and monthly grants, low-credit warnings and charges by outside applications.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource price_rules_resource();
Resource credit_packs_resource();
Resource credit_requests_resource();

// Prices.
Result<Json> price_quote(const Context& ctx, const Json& args);
// Rounded up to the next thousandth of a credit once noise below a billionth is gone.
double rule_price(const Document& rule, double quantity);
Result<void> check_price_rule(const Json& data);
Result<void> check_credit_pack(const Json& data);
Result<void> install_credit_defaults(const Context& ctx);

// Grants and usage.
Result<Json> grant_credits(const Context& ctx, const Json& args);
Result<Json> credit_usage(const Context& ctx, const Json& args);
struct UsagePeriod {
    std::string first;      // the first day, YYYY-MM-DD
    std::string day_after;  // the day after the last day
    bool operator==(const UsagePeriod&) const = default;
};
Result<UsagePeriod> parse_usage_period(const Json& args);
enum class UsageGroup { day, month, reason };
Result<Json> usage_series(const Context& ctx, UsageGroup group, const UsagePeriod& period);
Result<double> sum_ledger_kind(Db& db, const std::string& org, const UsagePeriod& period, const std::string& kind);
double sum_series_field(const Json& series, const std::string& field);

// Top-up requests.
Result<void> check_top_up_request(const Context& ctx, NewDoc& doc);
Result<void> freeze_decided_request(const Document& stored, const Json& change);
Result<void> notify_top_up_request(const Context& ctx, const Document& stored);
Result<Json> decide_top_up(const Context& ctx, const Document& request, bool approve, const std::string& note);
// Every organisation when `org` is none.
Result<std::vector<std::string>> users_with_role(Db& db, const std::string& role, const std::optional<std::string>& org);

// Welcome and monthly grants.
Result<void> grant_welcome_credits(const Context& ctx, const Event& event);
Result<void> grant_monthly_credits(const Context& ctx);
Result<std::vector<std::string>> organization_ids(Db& db);
Result<bool> ledger_has_ref(Db& db, const std::string& org, const std::string& ref);

// Low-credit warnings.
Result<void> low_credit_warning(const Context& ctx);
double low_credit_threshold(const Context& ctx);

// Charges by outside applications.
Result<Json> charge_external(const Context& ctx, const Json& args);
Result<bool> ledger_has_ref_and_reason(Db& db, const std::string& org, const std::string& ref,
                                       const std::string& reason);

// The text values of the first column; the count of a COUNT(*) row is above 0.
std::vector<std::string> first_column_texts(const std::vector<SqlRow>& rows);
bool count_above_zero(const std::vector<SqlRow>& rows);

// An amount as people read it in messages: 100, 2.5, 9.5 (no trailing ".0").
std::string credits_text(double amount);
// One grant, external charge or top-up request: more than 0, at most 1,000,000.
bool credits_in_range(const Json& value);

}  // namespace vuo
