/*
 * Checks the credits that are granted without a request, on joining and each month, and the
 * warning when a balance runs low. Each test starts its own kit, creates organizations, runs the
 * grant or the warning as the system, and then reads back ledger entries, notifications, events
 * and the stored day marker. Repeated runs are the main concern: a ledger reference per month and
 * a marker per day keep a second run from granting or warning again. Some tests also run the kit's
 * ticks, to show that the scheduled work follows the same path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/run_now.h"
#include "modules/credits/credits.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Creates an organization as the administrator, with the slug as its name too. On failure it
// records the error and returns an empty id, and the test goes on.
std::string new_org(const TestKit& kit, const std::string& slug) {
    auto org = create_doc(kit_admin_context(kit), "organizations", Json{{"name", slug}, {"slug", slug}});
    EXPECT_TRUE(org.ok()) << (org ? "" : org.error().message);
    return org ? org->id : "";
}

// ASSERT_TRUE leaves only this helper, not the test that called it, so a failed update shows up
// here and the test continues.
void set_org_plan(const TestKit& kit, const std::string& org, const std::string& plan) {
    ASSERT_TRUE(update_doc(kit_system_context(kit), "organizations", org, Json{{"plan", plan}}).ok());
}

// The first seven characters of the current time, as 2000-01, the form in which the monthly
// references name their month.
std::string this_month() { return now_text().substr(0, 7); }

TEST(WelcomeCreditsTest, NewOrganizationsGetTheConfiguredGrant) {
    struct Case {
        const char* name;
        bool billing;
        double welcome;
        std::size_t entries;
    };
    for (const Case& c : {Case{"default", true, 100, 1}, Case{"zero", true, 0, 0}, Case{"negative", true, -5, 0},
                          Case{"billing off", false, 100, 0}}) {
        // The settings are changed while the kit starts, so they already hold when the
        // organization is created.
        TestKit kit = start_test_kit({}, [&](Config& config) {
            config.billing = c.billing;
            config.welcome_credits = c.welcome;
        });
        const std::string org = new_org(kit, "acme");
        auto rows = ledger_docs(kit, org);
        ASSERT_EQ(rows.size(), c.entries) << c.name;
        // Without this the checks below would read the first element of an empty list.
        if (c.entries == 0) continue;
        EXPECT_EQ(rows[0].data["kind"], "grant");
        EXPECT_EQ(rows[0].data["delta"], 100.0);
        EXPECT_EQ(rows[0].data["reason"], "Welcome credits");
        // The reference carries the organization's id, which ties the entry to that one
        // organization.
        EXPECT_EQ(rows[0].data["ref"], "welcome:" + org);
    }
}

TEST(MonthlyCreditsTest, EachPlanGrantsOncePerMonth) {
    TestKit kit = start_test_kit();
    const std::string team = new_org(kit, "team-org");
    const std::string earlier = new_org(kit, "earlier-org");
    const std::string free = new_org(kit, "free-org");
    const std::string ghost = new_org(kit, "ghost-org");
    set_org_plan(kit, team, "team");
    set_org_plan(kit, earlier, "team");
    set_org_plan(kit, free, "free");
    set_org_plan(kit, ghost, "no-such-plan");
    // This organization already has a monthly entry, but for another month. It must get the
    // current one as well, so the check has to go by the month in the reference and not by the
    // reason.
    insert_ledger_row(kit, earlier, 100, "grant", "monthly plan credits", std::string("monthly:2000-01"),
                      "2000-01-01T00:00:00.000Z");

    Context system = kit_system_context(kit);
    // Two direct runs and then the ticks: three chances to grant, of which only the first may
    // write an entry.
    ASSERT_TRUE(grant_monthly_credits(system).ok());
    ASSERT_TRUE(grant_monthly_credits(system).ok());
    EXPECT_GE(run_ticks_now(kit), 2);
    for (const std::string& org : {team, earlier}) {
        auto rows = ledger_docs(kit, org);
        ASSERT_FALSE(rows.empty());
        // ledger_docs gives the entries in the order they were written, so the last one is the
        // newest.
        EXPECT_EQ(rows.back().data["reason"], "monthly plan credits");
        EXPECT_EQ(rows.back().data["ref"], "monthly:" + this_month());
        EXPECT_EQ(rows.back().data["delta"], 100.0);
    }
    // One entry in total for the first team and two for the other. The free plan and the unknown
    // plan get nothing, and neither stops the run for the others.
    EXPECT_EQ(ledger_docs(kit, team).size(), 1u);
    EXPECT_EQ(ledger_docs(kit, earlier).size(), 2u);
    EXPECT_TRUE(ledger_docs(kit, free).empty());
    EXPECT_TRUE(ledger_docs(kit, ghost).empty());

    auto has = ledger_has_ref(*kit.engine->db, team, "monthly:" + this_month());
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has);
    EXPECT_FALSE(*ledger_has_ref(*kit.engine->db, free, "monthly:" + this_month()));
}

TEST(MonthlyCreditsTest, BillingOffGrantsNothing) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    const std::string team = new_org(kit, "team-org");
    set_org_plan(kit, team, "team");
    ASSERT_TRUE(grant_monthly_credits(kit_system_context(kit)).ok());
    EXPECT_TRUE(ledger_docs(kit, team).empty());
    // The balance is 0, so with billing on a warning would be due. The call still succeeds, but it
    // leaves no marker.
    ASSERT_TRUE(low_credit_warning(kit_system_context(kit)).ok());
    auto marker = kv_get(*kit.engine->db, "credits.low:" + team);
    ASSERT_TRUE(marker.ok());
    EXPECT_FALSE(*marker);
}

// Keeps the running kit together with the ids of the one organization under test and of its owner,
// who receives the notifications.
struct LowKit {
    TestKit kit;
    std::string org;
    std::string owner;
};

// The new organization's balance is exactly the amount given. Its ids are copied out as plain
// strings before the kit is moved into the result.
LowKit low_kit(double balance) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Low");
    const std::string org = *owner.actor.org_id;
    give_credits(kit, org, balance);
    return LowKit{std::move(kit), org, *owner.actor.user_id};
}

// Takes everything waiting in the receiver and keeps the low-credit events. A report of missed
// events does not end the loop, since later ones may still follow; any other result that is not an
// event does. As the receiver is emptied, the next call returns only what came after this one.
std::vector<Event> low_events(EventReceiver& events) {
    std::vector<Event> out;
    for (;;) {
        EventRead read = events.try_read();
        if (read.kind == EventRead::Kind::missed) continue;
        if (read.kind != EventRead::Kind::event) break;
        if (read.event.name == "credits.low") out.push_back(read.event);
    }
    return out;
}

TEST(LowCreditTest, OwnersAreWarnedOnceADay) {
    LowKit k = low_kit(9.5);
    // Subscribed before the warning runs, so that its event is waiting when the test reads.
    EventReceiver events = k.kit.engine->events.subscribe();
    Context system = kit_system_context(k.kit);
    // The marker holds only the day, the first ten characters of the time, which is what limits
    // the warning to one a day.
    const std::string today = now_text().substr(0, 10);
    const std::string key = "credits.low:" + k.org;
    // Other organisations of the kit (the default one holds 0 credits) are warned as well; look at ours.
    ASSERT_TRUE(low_credit_warning(system).ok());
    EXPECT_EQ(*kv_get(*k.kit.engine->db, key), today);
    auto seen = low_events(events);
    // The test looks for its own organization among the events and makes sure it was found before
    // reading the entry.
    auto ours = std::find_if(seen.begin(), seen.end(), [&](const Event& e) { return e.org == k.org; });
    ASSERT_NE(ours, seen.end());
    EXPECT_EQ(ours->data, (Json{{"balance", 9.5}, {"threshold", 10.0}}));
    auto notes = notifications_for(k.kit, k.owner);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].data["level"], "warning");
    EXPECT_EQ(notes[0].data["title"], "Credits are running low");
    EXPECT_EQ(notes[0].data["body"],
              "Your organization has 9.5 credits left. Ask for a top-up before work is refused.");
    EXPECT_EQ(notes[0].data["link"], "#/credit_requests");

    // The marker already holds today, so nobody is warned again. The events were drained above, so
    // an empty list here covers the other organizations too.
    ASSERT_TRUE(low_credit_warning(system).ok());
    EXPECT_EQ(notifications_for(k.kit, k.owner).size(), 1u);
    EXPECT_TRUE(low_events(events).empty());

    // An old day in the marker makes the organization due again, and this time the warning comes
    // from the ticks instead of a direct call.
    ASSERT_TRUE(kv_set(*k.kit.engine->db, key, "2000-01-01", std::nullopt).ok());
    run_ticks_now(k.kit);
    EXPECT_EQ(notifications_for(k.kit, k.owner).size(), 2u);
    EXPECT_EQ(*kv_get(*k.kit.engine->db, key), today);
}

TEST(LowCreditTest, ThresholdComesFromTheSetting) {
    struct Case {
        const char* name;
        double balance;
        Json setting;  // null: no setting
        bool warned;
    };
    // The warning needs a balance below the threshold, so exactly 10 is not enough. A number is
    // accepted as text with spaces around it. True does not count as 1: a balance of 9.5 is warned
    // under it and 42 is not, which fits the threshold of 10.
    const Case cases[] = {
        {"exactly ten", 10, nullptr, false},
        {"three", 3, nullptr, true},
        {"text fifty", 42, " 50 ", true},
        {"number fifty", 42, 50, true},
        {"not a number", 42, "abc", false},
        {"boolean", 9.5, true, true},
        {"boolean above", 42, true, false},
    };
    for (const Case& c : cases) {
        // A new kit for each case, because the marker of the day would silence the second case on
        // a shared one.
        LowKit k = low_kit(c.balance);
        // The system module seeds the built-in threshold; each case stores its own value in its place.
        ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                     "DELETE FROM docs WHERE kind = 'settings' AND "
                                     "json_extract(data, '$.key') = 'credits.low_threshold'",
                                     {})
                        .ok());
        // For a null case the setting stays deleted, so the threshold has to come from the code
        // and not from a stored row.
        if (!c.setting.is_null()) {
            ASSERT_TRUE(insert_doc_row(*k.kit.engine, "settings", std::nullopt,
                                       Json{{"key", "credits.low_threshold"}, {"value", c.setting}}, std::nullopt)
                            .ok());
        }
        ASSERT_TRUE(low_credit_warning(kit_system_context(k.kit)).ok()) << c.name;
        auto notes = notifications_for(k.kit, k.owner);
        EXPECT_EQ(notes.size(), c.warned ? 1u : 0u) << c.name;
        // A whole balance is written as 3 and not 3.0, unlike the 9.5 in the test above.
        if (c.warned && !notes.empty() && c.balance == 3) {
            EXPECT_EQ(notes[0].data["body"], "Your organization has 3 credits left. Ask for a top-up before work is refused.");
        }
    }
}

// An organization nobody owns has no one to notify, but it goes through the same steps: its
// balance of 0 sets the marker and sends the event.
TEST(LowCreditTest, OrganizationsWithoutOwnersStillGetTheirMarker) {
    TestKit kit = start_test_kit();
    const std::string lonely = new_org(kit, "lonely");
    EventReceiver events = kit.engine->events.subscribe();
    ASSERT_TRUE(low_credit_warning(kit_system_context(kit)).ok());
    EXPECT_EQ(*kv_get(*kit.engine->db, "credits.low:" + lonely), now_text().substr(0, 10));
    auto seen = low_events(events);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Event& e) { return e.org == lonely; }));
}

}  // namespace
