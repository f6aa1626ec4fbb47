/*
 * Adds credits by hand and reports how an organization's credits moved over a period. A report
 * turns the day arguments into a half-open range of date texts, groups the ledger entries in that
 * range by day, month or reason, and adds up the groups for its totals. Refunds are summed by a
 * separate query, and the balance is read on its own. Dates are handled as YYYY-MM-DD text in the
 * queries, so their zero padding matters.
 */
#include <cctype>
#include <chrono>

#include "kernel/billing/billing.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "modules/credits/credits.h"

namespace vuo {

namespace {

using namespace std::chrono;

// SQLite can return a sum as an integer or as a real, depending on the values added, so both are
// accepted. Null and text count as 0.
double number_of(const SqlValue& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return 0.0;
}

// Digits only, between `min` and `max` of them.
std::optional<int> digits(std::string_view text, std::size_t min, std::size_t max) {
    // The length limit also keeps n within an int; the callers here ask for at most four digits.
    if (text.size() < min || text.size() > max) return std::nullopt;
    int n = 0;
    for (char c : text) {
        // std::isdigit is undefined for negative values, and a plain char may be negative, hence
        // the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// "%Y-%m-%d" with a real calendar day: 2026-02-30 is refused.
std::optional<sys_days> parse_day(std::string_view text) {
    auto first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // For "2026-1-5" the dashes are at 4 and 6, which gives "2026", "1" and "5". A third dash
    // would fall into the day part and be refused there as a non-digit.
    auto y = digits(text.substr(0, first), 4, 4);
    auto m = digits(text.substr(first + 1, second - first - 1), 1, 2);
    auto d = digits(text.substr(second + 1), 1, 2);
    if (!y || !m || !d) return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // digits checks only the form, so month 13 or day 0 gets this far and is refused here, before
    // the conversion to a day count.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

// Pads month and day with zeros, so 2026-1-5 comes out as 2026-01-05. The queries compare dates as
// text, and that order matches the calendar only with padding.
std::string day_text(sys_days at) {
    year_month_day ymd{at};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// A non-empty text argument must be a day; anything else counts as absent.
Result<std::optional<sys_days>> day_argument(const Json& args, const char* name) {
    if (!args.is_object()) return std::optional<sys_days>{};
    auto it = args.find(name);
    // An absent day is a success holding no value, which lets the caller apply its own default; a
    // text that is not a day is an error.
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return std::optional<sys_days>{};
    auto day = parse_day(it->get<std::string>());
    if (!day) return invalid(std::string("\"") + name + "\" must be a date like 2026-01-31");
    return std::optional<sys_days>{*day};
}

}  // namespace

// Everything is checked before the ledger is touched: the actor's right, the amount, the
// organization and whether it exists.
Result<Json> grant_credits(const Context& ctx, const Json& args) {
    if (!ctx.actor.superadmin && !ctx.actor.system) return forbidden("only a system administrator can do this");
    Json units = args.is_object() && args.contains("units") ? args.at("units") : Json(nullptr);
    if (!credits_in_range(units)) return invalid("the credits must be more than 0 and at most 1,000,000");
    std::optional<std::string> org = ctx.actor.org_id;
    // args is known to be an object by now, since otherwise units would be null and the range
    // check would have returned. An empty "org" keeps the actor's own organization.
    if (auto it = args.find("org"); it != args.end() && it->is_string() && !it->get<std::string>().empty())
        org = it->get<std::string>();
    if (!org) return invalid("this needs an organization");
    // The document is loaded just to make sure the id is real; its content is not used.
    auto stored = load_doc(*ctx.engine, "organizations", *org);
    if (!stored) return stored.error();
    if (!*stored) return not_found("that organization does not exist");
    std::string reason;
    if (auto it = args.find("reason"); it != args.end() && it->is_string()) reason = it->get<std::string>();
    // As the system, so the entry still names the administrator who gave the credits.
    auto balance = ledger_grant(as_system(ctx), *org, units.get<double>(), reason, std::nullopt);
    if (!balance) return balance.error();
    return Json{{"balance", *balance}};
}

Result<UsagePeriod> parse_usage_period(const Json& args) {
    auto to = day_argument(args, "to");
    if (!to) return to.error();
    auto from = day_argument(args, "from");
    if (!from) return from.error();
    // The system clock counts in UTC, so "today" is the UTC day and can differ from the caller's
    // local date.
    sys_days today = floor<days>(system_clock::now());
    sys_days last = to->value_or(today);
    // The default start is counted back from the last day, not from today: with "to" at 2026-03-31
    // it is 2026-03-01. Both ends are included, so the default period covers 31 days.
    sys_days first = from->value_or(last - days{30});
    if (first > last) return invalid("\"from\" must not be after \"to\"");
    // The end is stored as the day after: a last day of 2026-01-31 gives 2026-02-01, and
    // "created_at < day_after" then takes in the whole of the 31st whatever the time of day.
    return UsagePeriod{day_text(first), day_text(last + days{1})};
}

// The actor must have an organization, because org_id is read here without a test; credit_usage
// checks it first.
Result<Json> usage_series(const Context& ctx, UsageGroup group, const UsagePeriod& period) {
    // The grouping expressions are fixed texts; nothing from the caller is spliced into the statement.
    const char* key = group == UsageGroup::day     ? "substr(created_at, 1, 10)"
                      : group == UsageGroup::month ? "substr(created_at, 1, 7)"
                                                   : "json_extract(data, '$.reason')";
    // A debit's delta is negated, so a stored -5 shows as 5 spent. The CASE gives NULL for other
    // kinds, which SUM skips, and COALESCE turns an all-NULL sum into 0.0. A group holding only
    // refunds still appears, with both figures at 0; a day without entries has no row.
    std::string sql = std::string("SELECT ") + key +
                      " AS k, "
                      "COALESCE(SUM(CASE WHEN json_extract(data, '$.kind') = 'grant' THEN json_extract(data, '$.delta') "
                      "END), 0.0), "
                      "COALESCE(SUM(CASE WHEN json_extract(data, '$.kind') = 'debit' THEN -json_extract(data, '$.delta') "
                      "END), 0.0) "
                      "FROM docs WHERE kind = 'credit_ledger' AND org = ?1 AND created_at >= ?2 AND created_at < ?3 "
                      "GROUP BY k ORDER BY k";
    auto rows = db_query_rows(*ctx.engine->db, sql, {*ctx.actor.org_id, period.first, period.day_after});
    if (!rows) return rows.error();
    Json series = Json::array();
    for (const SqlRow& row : *rows) {
        if (row.size() < 3) continue;
        // The key stays null when the group has no text value, for example for entries without a
        // reason.
        Json k = nullptr;
        if (auto* text = std::get_if<std::string>(&row[0])) k = *text;
        series.push_back(Json{{"key", k}, {"granted", number_of(row[1])}, {"spent", number_of(row[2])}});
    }
    return series;
}

// Adds the deltas with the sign they are stored with; unlike in usage_series, nothing is negated.
Result<double> sum_ledger_kind(Db& db, const std::string& org, const UsagePeriod& period, const std::string& kind) {
    auto rows = db_query_rows(db,
                              "SELECT COALESCE(SUM(json_extract(data, '$.delta')), 0.0) FROM docs WHERE kind = "
                              "'credit_ledger' AND org = ?1 AND created_at >= ?2 AND created_at < ?3 AND "
                              "json_extract(data, '$.kind') = ?4",
                              {org, period.first, period.day_after, kind});
    if (!rows) return rows.error();
    if (rows->empty() || rows->front().empty()) return 0.0;
    return number_of(rows->front()[0]);
}

// Totals come from the finished series, so they agree with the rows shown and need no further
// query. Rows of another shape and fields that are not numbers add nothing.
double sum_series_field(const Json& series, const std::string& field) {
    double total = 0.0;
    if (!series.is_array()) return total;
    for (const Json& row : series) {
        if (!row.is_object()) continue;
        auto it = row.find(field);
        if (it != row.end() && it->is_number()) total += it->get<double>();
    }
    return total;
}

Result<Json> credit_usage(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    auto period = parse_usage_period(args);
    if (!period) return period.error();
    UsageGroup group = UsageGroup::day;
    if (auto it = args.find("group_by"); it != args.end() && it->is_string()) {
        const std::string by = it->get<std::string>();
        // Day is the grouping when the argument is absent; an unknown word is refused instead of
        // falling back to it.
        if (by == "month") group = UsageGroup::month;
        else if (by == "reason") group = UsageGroup::reason;
        else if (by != "day") return invalid("group by day, month or reason");
    }
    auto series = usage_series(ctx, group, *period);
    if (!series) return series.error();
    // The series has columns for grants and debits only, so refunds need a query of their own over
    // the same period.
    auto refunded = sum_ledger_kind(*ctx.engine->db, *ctx.actor.org_id, *period, "refund");
    if (!refunded) return refunded.error();
    // This is the balance now, not at the end of the period, so the period's figures need not add
    // up to it.
    auto balance = org_credit_balance(ctx);
    if (!balance) return balance.error();
    Json answer = Json::object();
    answer["balance"] = *balance;
    answer["granted"] = sum_series_field(*series, "granted");
    answer["spent"] = sum_series_field(*series, "spent");
    answer["refunded"] = *refunded;
    answer["series"] = std::move(*series);
    return answer;
}

}  // namespace vuo
