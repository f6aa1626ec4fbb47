/*
 * Checks the administrator's grant of credits and the usage report drawn from the ledger. The
 * grant tests go through limits, target organization and permissions; the usage tests insert
 * entries with chosen dates and compare totals and series. Many cases use the registered command,
 * while others call the function directly to reach its own checks. Balances add up over the
 * entries of one kit, so the order of the calls within a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "kernel/engine/engine.h"
#include "kernel/registry/commands.h"
#include "modules/credits/credits.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Today's UTC date moved by whole days, as YYYY-MM-DD.
std::string day_offset(int offset) {
    using namespace std::chrono;
    // The offset is added to a count of days before the date is split into year, month and day, so
    // it carries over the ends of months and years.
    year_month_day ymd{floor<days>(system_clock::now()) + days{offset}};
    char buf[16];
    // Padding with zeros gives each date the same length, as the period arguments require, and
    // lets dates compare as text.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

TEST(CreditGrantTest, AdministratorsGrantWithinTheLimits) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto granted = execute_command(admin, "credits.grant", Json{{"units", 100}, {"reason", "test"}});
    ASSERT_TRUE(granted.ok()) << granted.error().message;
    EXPECT_EQ(*granted, (Json{{"balance", 100.0}}));
    auto rows = ledger_docs(kit, kit.org);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data["kind"], "grant");
    EXPECT_EQ(rows[0].data["reason"], "test");
    // A grant by hand has no reference, so it can be repeated.
    EXPECT_EQ(rows[0].data["ref"], nullptr);
    // The entry records which administrator made the grant.
    EXPECT_EQ(rows[0].created_by, admin.actor.user_id);

    const std::string units_message = "the credits must be more than 0 and at most 1,000,000";
    // Zero and -1 are too small, 1000000.5 is just too large, and text or null is no number.
    // Leaving the units out gives the same message.
    for (const Json& units : {Json(0), Json(-1), Json(1000000.5), Json("5"), Json(nullptr)})
        expect_error(grant_credits(admin, Json{{"units", units}, {"reason", "x"}}), ErrorKind::invalid, units_message);
    expect_error(grant_credits(admin, Json{{"reason", "x"}}), ErrorKind::invalid, units_message);
    // The upper limit itself is allowed. The balance is now 1,000,100, which the check further
    // down builds on.
    ASSERT_TRUE(execute_command(admin, "credits.grant", Json{{"units", 1000000}, {"reason", "big"}}).ok());
    expect_error(execute_command(admin, "credits.grant", Json{{"units", 0}, {"reason", "x"}}), ErrorKind::invalid,
                 units_message);

    expect_error(execute_command(admin, "credits.grant", Json{{"units", 1}, {"reason", "x"}, {"org", "nope"}}),
                 ErrorKind::not_found, "that organization does not exist");
    Context other = kit_org_context(kit, "Given");
    // A grant may name another organization, and without a reason an empty text is stored.
    auto to_other = grant_credits(admin, Json{{"units", 5}, {"org", *other.actor.org_id}});
    ASSERT_TRUE(to_other.ok());
    EXPECT_EQ(ledger_docs(kit, *other.actor.org_id).at(0).data["reason"], "");
    // An empty organization means the caller's own: 100 + 1,000,000 + 1. The 5 credits given to
    // the other one are not part of it.
    auto empty_org = grant_credits(admin, Json{{"units", 1}, {"org", ""}});
    ASSERT_TRUE(empty_org.ok());
    EXPECT_EQ((*empty_org)["balance"], 1000101.0);

    // The owner of an organization is not a system administrator and is refused even for their own
    // organization.
    expect_error(execute_command(other, "credits.grant", Json{{"units", 1}, {"reason", "x"}}), ErrorKind::forbidden,
                 "only a system administrator can do this");
    // Called directly, as the system: with no organization in the context and none in the
    // arguments there is nowhere to put the grant.
    expect_error(grant_credits(kit_system_context(kit), Json{{"units", 1}}), ErrorKind::invalid,
                 "this needs an organization");
}

TEST(CreditUsageTest, SeriesByReasonDayAndMonth) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string today = day_offset(0);
    const std::string now = now_text();
    insert_ledger_row(kit, kit.org, 50, "grant", "top-up", std::nullopt, now);
    // The debit and its refund share the reference j1, while j2 is never refunded. The report has
    // to keep the two directions apart.
    insert_ledger_row(kit, kit.org, -4, "debit", "Credits for model.train", std::string("j1"), now);
    insert_ledger_row(kit, kit.org, 4, "refund", "Refund for model.train", std::string("j1"), now);
    insert_ledger_row(kit, kit.org, -1.5, "debit", "Credits for model.train", std::string("j2"), now);
    insert_ledger_row(kit, kit.org, 7, "grant", "old", std::nullopt, day_offset(-40) + "T10:00:00.000Z");

    auto by_reason = execute_command(admin, "credits.usage", Json{{"group_by", "reason"}});
    ASSERT_TRUE(by_reason.ok()) << by_reason.error().message;
    // Spent is 4 + 1.5 = 5.5: the refund does not lower it and appears in its series with two
    // zeros. The series is sorted by key, and "old" is missing because it lies before the default
    // period.
    EXPECT_EQ((*by_reason)["series"],
              (Json::array({Json{{"granted", 0.0}, {"key", "Credits for model.train"}, {"spent", 5.5}},
                            Json{{"granted", 0.0}, {"key", "Refund for model.train"}, {"spent", 0.0}},
                            Json{{"granted", 50.0}, {"key", "top-up"}, {"spent", 0.0}}})));
    EXPECT_EQ((*by_reason)["granted"], 50.0);
    EXPECT_EQ((*by_reason)["spent"], 5.5);
    EXPECT_EQ((*by_reason)["refunded"], 4.0);
    // The balance covers the whole ledger and not just the period: 50 - 4 + 4 - 1.5 + 7 = 55.5.
    EXPECT_EQ((*by_reason)["balance"], 55.5);

    // Without arguments: the 31 days ending today, by day; the entry 40 days back is outside.
    auto by_day = execute_command(admin, "credits.usage", Json::object());
    ASSERT_TRUE(by_day.ok());
    // A single entry for 31 days: days without ledger entries are left out of the series.
    ASSERT_EQ((*by_day)["series"].size(), 1u);
    EXPECT_EQ((*by_day)["series"][0]["key"], today);
    EXPECT_EQ((*by_day)["granted"], 50.0);

    // Starting 45 days back takes in the entry from 40 days ago, so the granted total is 50 + 7 =
    // 57.
    auto by_month = execute_command(admin, "credits.usage",
                                    Json{{"group_by", "month"}, {"from", day_offset(-45)}, {"to", today}});
    ASSERT_TRUE(by_month.ok());
    const Json& months = (*by_month)["series"];
    ASSERT_GE(months.size(), 1u);
    ASSERT_LE(months.size(), 2u);
    // The months come in ascending order, so the current one is last.
    EXPECT_EQ(months.back()["key"], today.substr(0, 7));
    EXPECT_EQ((*by_month)["granted"], 57.0);
}

TEST(CreditUsageTest, PeriodBoundsAndErrors) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Two entries on either side of each end of January, a millisecond apart, show exactly where
    // the period begins and stops.
    insert_ledger_row(kit, kit.org, 3, "grant", "last moment", std::nullopt, "2026-01-31T23:59:59.999Z");
    insert_ledger_row(kit, kit.org, 5, "grant", "next day", std::nullopt, "2026-02-01T00:00:00.000Z");
    insert_ledger_row(kit, kit.org, 11, "grant", "first day", std::nullopt, "2026-01-01T00:00:00.000Z");
    insert_ledger_row(kit, kit.org, 13, "grant", "day before", std::nullopt, "2025-12-31T23:59:59.999Z");

    auto january = execute_command(admin, "credits.usage", Json{{"from", "2026-01-01"}, {"to", "2026-01-31"}});
    ASSERT_TRUE(january.ok()) << january.error().message;
    // The last day counts up to its final millisecond: 3 + 11 = 14, without the 5 of the next day
    // and the 13 of the day before.
    EXPECT_EQ((*january)["granted"], 14.0);
    auto only_to = execute_command(admin, "credits.usage", Json{{"to", "2026-01-31"}});
    ASSERT_TRUE(only_to.ok());
    EXPECT_EQ((*only_to)["granted"], 14.0);  // the 31 days from 2026-01-01
    // The same date at both ends means that whole day, not an empty period.
    auto one_day = execute_command(admin, "credits.usage", Json{{"from", "2026-02-01"}, {"to", "2026-02-01"}});
    ASSERT_TRUE(one_day.ok());
    EXPECT_EQ((*one_day)["granted"], 5.0);
    // A period without entries gives zeros and an empty series, while the balance is still 3 + 5 +
    // 11 + 13 = 32.
    auto quiet = execute_command(admin, "credits.usage", Json{{"from", "2020-01-01"}, {"to", "2020-01-05"}});
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(*quiet, (Json{{"balance", 32.0}, {"granted", 0.0}, {"refunded", 0.0}, {"series", Json::array()},
                            {"spent", 0.0}}));

    struct Case {
        Json args;
        const char* message;
    };
    // "to" is checked before "from", so the first case, wrong in both, names "to". A date must
    // exist in the calendar, which rules out 30 February and month 13, and must not carry a time.
    // In the last case "to" is left out and becomes today, which lies before tomorrow's "from".
    const Case cases[] = {
        {Json{{"to", "2026-02-30"}, {"from", "x"}}, "\"to\" must be a date like 2026-01-31"},
        {Json{{"to", "2026-02-28"}, {"from", "x"}}, "\"from\" must be a date like 2026-01-31"},
        {Json{{"to", "2026-13-01"}}, "\"to\" must be a date like 2026-01-31"},
        {Json{{"to", "2026-01-01T00:00:00Z"}}, "\"to\" must be a date like 2026-01-31"},
        {Json{{"from", "2026-02-02"}, {"to", "2026-02-01"}}, "\"from\" must not be after \"to\""},
        {Json{{"from", day_offset(1)}}, "\"from\" must not be after \"to\""},
    };
    for (const Case& c : cases)
        expect_error(execute_command(admin, "credits.usage", c.args), ErrorKind::invalid, c.message);
    // The parsed period ends before its second date, the day after "to". For 29 February 2024 that
    // is 1 March, so the leap day is included.
    EXPECT_EQ(*parse_usage_period(Json{{"from", "2024-02-28"}, {"to", "2024-02-29"}}),
              (UsagePeriod{"2024-02-28", "2024-03-01"}));
    expect_error(credit_usage(admin, Json{{"group_by", "week"}}), ErrorKind::invalid, "group by day, month or reason");
    expect_error(credit_usage(kit_system_context(kit), Json::object()), ErrorKind::invalid,
                 "this needs an organization");
}

}  // namespace
