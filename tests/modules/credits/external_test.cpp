/*
 * Checks charges that outside apps make against an organization's credits. A charge is identified
 * by app and reference together, and repeating it answers with a duplicate instead of a second
 * debit. The tests go through the registered command or call the function behind it, then compare
 * the answer with the ledger. They cover refused charges, the order of the argument checks,
 * billing switched off and several threads charging at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kernel/engine/engine.h"
#include "kernel/registry/commands.h"
#include "modules/credits/credits.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Runs the command and returns its answer; an error is recorded and gives a null Json, so the
// comparison in the test fails as well. Charges that should be refused use execute_command
// directly.
Json charge(const Context& who, const Json& args) {
    auto r = execute_command(who, "credits.charge_external", args);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    return r ? *r : Json();
}

TEST(ExternalChargeTest, EachAppAndReferenceIsChargedOnce) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Buyer");
    const std::string org = *owner.actor.org_id;
    give_credits(kit, org, 75);

    // Both names are trimmed before they are stored: the next charge, without the spaces, is
    // recognised as the same one. The balance goes from 75 to 50.
    EXPECT_EQ(charge(owner, Json{{"app", " a "}, {"units", 25}, {"reference", " r1 "}}),
              (Json{{"balance", 50.0}, {"charged", 25.0}, {"duplicate", false}}));
    auto rows = ledger_docs(kit, org);
    EXPECT_EQ(rows.back().data["reason"], "external app a");
    EXPECT_EQ(rows.back().data["ref"], "r1");
    EXPECT_EQ(rows.back().data["kind"], "debit");
    EXPECT_EQ(charge(owner, Json{{"app", "a"}, {"units", 25}, {"reference", "r1"}}),
              (Json{{"balance", 50.0}, {"charged", 0}, {"duplicate", true}}));
    // The reference r1 is taken for app a only, so app b is charged and 25 credits remain.
    EXPECT_EQ(charge(owner, Json{{"app", "b"}, {"units", 25}, {"reference", "r1"}})["charged"], 25.0);

    // 26 credits against a balance of 25.
    expect_error(execute_command(owner, "credits.charge_external", Json{{"app", "a"}, {"units", 26}, {"reference", "r2"}}),
                 ErrorKind::quota, "not enough credits");
    // The grant and two debits: the refused charge left no entry. That is why r2 can be used again
    // once a credit is added, and 25 + 1 - 26 may go down to exactly 0.
    EXPECT_EQ(ledger_docs(kit, org).size(), 3u);
    give_credits(kit, org, 1);
    EXPECT_EQ(charge(owner, Json{{"app", "a"}, {"units", 26}, {"reference", "r2"}})["balance"], 0.0);
}

TEST(ExternalChargeTest, ArgumentsAreCheckedInOrder) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string units = "the credits must be more than 0 and at most 1,000,000";
    const std::string names = "say which app is charging and give a reference";
    struct Case {
        Json args;
        std::string message;
    };
    // The units are checked before the names, as the first case shows: it lacks both names and
    // still gets the message about units. The text "5" is not taken as a number, names of blanks
    // count as missing, and 1,000,001 is just over the limit.
    const Case cases[] = {
        {Json{{"units", 0}}, units},
        {Json{{"units", 1000001}, {"app", "a"}, {"reference", "r"}}, units},
        {Json{{"units", "5"}, {"app", "a"}, {"reference", "r"}}, units},
        {Json{{"units", 5}, {"app", "  "}, {"reference", "r"}}, names},
        {Json{{"units", 5}, {"app", "a"}, {"reference", "\t"}}, names},
        {Json{{"units", 5}, {"app", 3}, {"reference", "r"}}, names},
        {Json{{"units", 5}}, names},
    };
    for (const Case& c : cases) expect_error(charge_external(admin, c.args), ErrorKind::invalid, c.message);
    // The arguments are valid here, so the error comes from the system context, which belongs to
    // no organization.
    expect_error(charge_external(kit_system_context(kit), Json{{"units", 5}, {"app", "a"}, {"reference", "r"}}),
                 ErrorKind::invalid, "this needs an organization");
    expect_error(execute_command(admin, "credits.charge_external", Json{{"units", 0}, {"app", "a"}, {"reference", "r"}}),
                 ErrorKind::invalid, units);
}

TEST(ExternalChargeTest, BillingOffChargesNothing) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    // With billing off the answer reports the 5 units as charged, but the balance stays 0.0 and no
    // entry is written.
    EXPECT_EQ(charge(admin, Json{{"app", "a"}, {"units", 5}, {"reference", "r"}}),
              (Json{{"balance", 0.0}, {"charged", 5.0}, {"duplicate", false}}));
    EXPECT_TRUE(ledger_docs(kit, kit.org).empty());
}

TEST(ExternalChargeTest, SimultaneousChargesOfOneReferenceDebitOnce) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Racer");
    const std::string org = *owner.actor.org_id;
    give_credits(kit, org, 100);
    std::vector<std::thread> threads;
    // One slot for each thread, all created beforehand. The list never grows while the threads run
    // and each writes only its own element, so no lock is needed.
    std::vector<Result<Json>> answers(8, Result<Json>(Json()));
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            // The index is captured by value, since the loop changes it while the threads are
            // running.
            answers[i] = charge_external(owner, Json{{"app", "a"}, {"units", 10}, {"reference", "same"}});
        });
    // All threads must be finished before the answers are read.
    for (auto& t : threads) t.join();
    int charged = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok()) << a.error().message;
        if (!(*a)["duplicate"].get<bool>()) ++charged;
    }
    // Whichever thread comes first is charged; the other seven get a successful answer marked as
    // duplicate. The ledger holds the grant and one debit, 100 - 10 = 90.
    EXPECT_EQ(charged, 1);
    EXPECT_EQ(ledger_docs(kit, org).size(), 2u);
    EXPECT_EQ(kit_balance(kit, org), 90.0);
}

}  // namespace
