/*
 * Runs the credit charging functions against a freshly started test kit and checks the ledger
 * rows, the balance and the errors they leave behind. A test builds a kit with one price rule,
 * grants credits, then sends work through run_charged or calls the charge, refund, quote and debit
 * functions directly. The grant is itself a ledger row, so a ledger of size one means that nothing
 * was charged or refunded. The work callbacks count their runs in a variable of the test, which
 * shows whether the work was started at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

const std::string kRef = "job-r";

// A stored job whose log the charging code can write to.
JobContext job_for(const TestKit& kit, const Context& payer) {
    // The log list starts out empty, so the first line that charging writes ends up at index 0.
    auto job = insert_doc_row(*kit.engine, "jobs", payer.actor.org_id, Json{{"kind", "test.work"}, {"logs", Json::array()}},
                              payer.actor.user_id);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed insert is
    // reported here and the next line falls back to an empty document instead of dereferencing the
    // error.
    EXPECT_TRUE(job.ok());
    return JobContext{payer, job ? *job : Document{}};
}

// The counter is captured by reference, so it has to outlive the returned callback.
ChargedWork failing_work(int& runs) {
    return [&runs]() -> Result<Json> {
        ++runs;
        return conflict("the work broke");
    };
}

ChargedWork fine_work(int& runs) {
    return [&runs]() -> Result<Json> {
        ++runs;
        return Json{{"done", true}};
    };
}

struct ChargingKit {
    TestKit kit;
    Context payer;
    std::string org;
};

// The rule has a flat unit, so a quantity of 1 costs exactly `price`. `extra` can change the
// registry while the kit starts, and `billing` switches charging on or off in its configuration.
ChargingKit charging_kit(double price, bool billing = true, const RegisterFn& extra = {}) {
    TestKit kit = start_test_kit(extra, [billing](Config& c) { c.billing = billing; });
    add_price_rule(kit, Json{{"action", "test.work"}, {"unit", "flat"}, {"rate", price}});
    Context payer = kit_org_context(kit, "Payer");
    // Copied out before the payer is moved into the result on the next line.
    std::string org = *payer.actor.org_id;
    return ChargingKit{std::move(kit), std::move(payer), std::move(org)};
}

TEST(ChargingTest, FailedWorkIsRefundedOnceUnderItsReference) {
    ChargingKit k = charging_kit(2);
    give_credits(k.kit, k.org, 10);
    int runs = 0;
    // The debit is written before the work runs, so a failure has to be answered with a matching
    // refund while the caller still receives the work's own error.
    auto r = run_charged(job_for(k.kit, k.payer), k.payer, "test.work", 1, kRef, failing_work(runs));
    expect_error(r, ErrorKind::conflict, "the work broke");
    EXPECT_EQ(runs, 1);

    auto rows = ledger_docs(k.kit, k.org);
    // Row 0 is the grant of 10, row 1 the debit and row 2 the refund: 10 - 2 + 2 = 10. The size
    // check is fatal because the rows are indexed below.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].data["delta"], -2.0);
    EXPECT_EQ(rows[1].data["kind"], "debit");
    EXPECT_EQ(rows[1].data["reason"], "Credits for test.work");
    EXPECT_EQ(rows[1].data["ref"], kRef);
    EXPECT_EQ(rows[2].data["delta"], 2.0);
    EXPECT_EQ(rows[2].data["kind"], "refund");
    EXPECT_EQ(rows[2].data["reason"], "Refund for test.work");
    EXPECT_EQ(rows[2].data["ref"], kRef);
    EXPECT_EQ(kit_balance(k.kit, k.org), 10.0);

    // The cap of the reference is used up: a second refund succeeds and writes nothing.
    EXPECT_TRUE(refund_credits(k.payer, 2, "Refund for test.work", kRef).ok());
    EXPECT_EQ(ledger_docs(k.kit, k.org).size(), 3u);
    EXPECT_EQ(kit_balance(k.kit, k.org), 10.0);

    // Work that succeeds keeps its debit and answers its own result.
    auto ok = run_charged(job_for(k.kit, k.payer), k.payer, "test.work", 1, std::string("job-s"), fine_work(runs));
    // The new reference keeps this charge apart from the debit and refund already written under
    // kRef. Nothing is given back this time, so 10 - 2 leaves 8.
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (Json{{"done", true}}));
    EXPECT_EQ(kit_balance(k.kit, k.org), 8.0);
}

// A balance equal to the price is enough: 1.5 - 1.5 leaves 0. With 1.4 the charge is refused
// before the work starts, so the counter stays at 1 and the ledger keeps only its grant.
TEST(ChargingTest, BalanceMustCoverThePrice) {
    ChargingKit k = charging_kit(1.5);
    give_credits(k.kit, k.org, 1.5);
    int runs = 0;
    ASSERT_TRUE(run_charged(job_for(k.kit, k.payer), k.payer, "test.work", 1, kRef, fine_work(runs)).ok());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(kit_balance(k.kit, k.org), 0.0);

    Context poorer = kit_org_context(k.kit, "Poorer");
    const std::string org = *poorer.actor.org_id;
    give_credits(k.kit, org, 1.4);
    auto r = run_charged(job_for(k.kit, poorer), poorer, "test.work", 1, kRef, fine_work(runs));
    expect_error(r, ErrorKind::quota, "not enough credits");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ledger_docs(k.kit, org).size(), 1u);
    expect_error(charge_credits(poorer, "test.work", 1, "Credits for test.work", kRef), ErrorKind::quota,
                 "not enough credits");
    EXPECT_EQ(ledger_docs(k.kit, org).size(), 1u);

    // The first payer spent everything above, so even a new reference cannot be charged.
    auto charged = charge_credits(k.payer, "test.work", 1, "Credits for test.work", std::string("c1"));
    expect_error(charged, ErrorKind::quota, "not enough credits");
}

// Covers two ways to a price of zero: billing switched off, and an action that matches no price
// rule. The work still runs and its error still comes through, but neither a debit nor a refund
// joins the grant.
TEST(ChargingTest, NothingIsWrittenWithoutBillingOrPrice) {
    {
        ChargingKit k = charging_kit(2, false);
        give_credits(k.kit, k.org, 10);
        int runs = 0;
        auto charged = charge_credits(k.payer, "test.work", 1, "Credits for test.work", kRef);
        ASSERT_TRUE(charged.ok());
        EXPECT_EQ(*charged, 0.0);
        auto r = run_charged(job_for(k.kit, k.payer), k.payer, "test.work", 1, kRef, failing_work(runs));
        expect_error(r, ErrorKind::conflict, "the work broke");
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ledger_docs(k.kit, k.org).size(), 1u);
        auto quoted = quote_credits(k.payer, "test.work", 1);
        ASSERT_TRUE(quoted.ok());
        EXPECT_EQ(*quoted, 0.0);
    }
    ChargingKit k = charging_kit(2);
    give_credits(k.kit, k.org, 10);
    int runs = 0;
    auto r = run_charged(job_for(k.kit, k.payer), k.payer, "no.such.action", 1, kRef, failing_work(runs));
    expect_error(r, ErrorKind::conflict, "the work broke");
    EXPECT_EQ(ledger_docs(k.kit, k.org).size(), 1u);
}

TEST(ChargingTest, EveryChargeAndRefundNeedsAReference) {
    ChargingKit k = charging_kit(2);
    give_credits(k.kit, k.org, 10);
    // A missing reference and an empty one are treated alike.
    for (const std::optional<std::string>& ref : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        expect_error(refund_credits(k.payer, 2, "Refund for test.work", ref), ErrorKind::internal, "internal error");
        expect_error(charge_credits(k.payer, "test.work", 1, "Credits for test.work", ref), ErrorKind::internal,
                     "internal error");
        int runs = 0;
        expect_error(run_charged(job_for(k.kit, k.payer), k.payer, "test.work", 1, ref, fine_work(runs)),
                     ErrorKind::internal, "internal error");
        // The reference is checked before the work starts, so a bad one never leads to work that
        // cannot be charged.
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(ledger_docs(k.kit, k.org).size(), 1u);
    // Nothing to give back needs no reference and no organisation.
    EXPECT_TRUE(refund_credits(k.payer, 0, "x", std::nullopt).ok());
    // An amount of zero or less returns early, before the reference and the organisation are
    // looked at. The next call asks for 1 credit, and there the missing organisation does matter.
    EXPECT_TRUE(refund_credits(kit_system_context(k.kit), -1, "x", std::nullopt).ok());
    expect_error(refund_credits(kit_system_context(k.kit), 1, "x", kRef), ErrorKind::invalid,
                 "this needs an organization");
}

TEST(ChargingTest, AFailedRefundIsWrittenToTheJobLog) {
    ChargingKit k = charging_kit(2);
    give_credits(k.kit, k.org, 10);
    JobContext job = job_for(k.kit, k.payer);
    int runs = 0;
    // The trigger rejects only ledger rows of kind refund, and it is created inside the work, when
    // the debit is already stored. The lock ends with the callback, before run_charged turns to
    // the refund.
    auto work = [&]() -> Result<Json> {
        ++runs;
        DbLock lock(*k.kit.engine->db);
        auto r = exec_batch_locked(lock,
                                   "CREATE TRIGGER block_refunds BEFORE INSERT ON docs WHEN NEW.kind = 'credit_ledger' "
                                   "AND json_extract(NEW.data, '$.kind') = 'refund' BEGIN SELECT RAISE(ABORT, 'blocked'); END");
        EXPECT_TRUE(r.ok());
        return invalid("the picture is empty");
    };
    // The caller sees why the work failed, not why the refund did. As the refund was blocked, the
    // balance stays at 10 - 2 = 8.
    expect_error(run_charged(job, k.payer, "test.work", 1, kRef, work), ErrorKind::invalid, "the picture is empty");
    EXPECT_EQ(kit_balance(k.kit, k.org), 8.0);
    // Read again from the database, because `job` still holds the copy made when the row was
    // inserted.
    auto stored = load_doc(*k.kit.engine, "jobs", job.job.id);
    ASSERT_TRUE(stored.ok() && *stored);
    const Json& logs = (*stored)->data["logs"];
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].get<std::string>().find(" could not give the credits back: internal error"), std::string::npos)
        << logs[0];
}

TEST(ChargingTest, OddQuoteAnswersCountAsFree) {
    // The engine's registry is read only, so the quote command hands each call to what the test sets here.
    auto answer = std::make_shared<CommandHandler>();
    // The handler and the test share one function object, so assigning to it changes the answer
    // after start-up. It is empty until the first assignment, and a quote made before then would
    // throw.
    ChargingKit k = charging_kit(2, true, [answer](Registry& r) {
        r.commands.at("credits.quote").handler = [answer](const Context& ctx, const Json& args) {
            return (*answer)(ctx, args);
        };
    });
    // A negative number, a missing field, a number written as text, a null and an answer that is
    // no object: each has to come out as a price of 0 rather than as an error.
    const Json answers[] = {Json{{"units", -3}}, Json::object(), Json{{"units", "5"}}, Json{{"units", nullptr}},
                            Json::array()};
    for (const Json& odd : answers) {
        *answer = [odd](const Context&, const Json&) -> Result<Json> { return odd; };
        auto price = quote_credits(k.payer, "test.work", 1);
        ASSERT_TRUE(price.ok());
        EXPECT_EQ(*price, 0.0) << odd;
    }
    *answer = [](const Context&, const Json&) -> Result<Json> { return Json{{"units", 7}}; };
    // A price of 7 instead of the rule's 2 shows that the replaced handler is the one being asked.
    EXPECT_EQ(*quote_credits(k.payer, "test.work", 1), 7.0);
    *answer = [](const Context&, const Json&) -> Result<Json> { return not_found("no rule"); };
    EXPECT_EQ(*quote_credits(k.payer, "test.work", 1), 0.0);
    *answer = [](const Context&, const Json&) -> Result<Json> { return unavailable("busy"); };
    // Only not_found is read as free; another error has to reach the caller, or a busy quote
    // command would give work away.
    expect_error(quote_credits(k.payer, "test.work", 1), ErrorKind::unavailable, "busy");

    // With the command gone from the registry, a quote is 0 as well.
    ChargingKit without = charging_kit(2, true, [](Registry& r) { r.commands.erase("credits.quote"); });
    EXPECT_EQ(*quote_credits(without.payer, "test.work", 1), 0.0);
}

TEST(ChargingTest, LedgerArithmeticIsTheKernels) {
    ChargingKit k = charging_kit(2);
    give_credits(k.kit, k.org, 0.3);
    // In doubles 0.3 - 0.1 is 0.19999999999999998, a hair below 0.2, yet the second debit must go
    // through. The balance is compared with a tolerance for the same reason.
    ASSERT_TRUE(debit_credits(k.payer, 0.1, "a", std::string("r1")).ok());
    ASSERT_TRUE(debit_credits(k.payer, 0.2, "b", std::string("r2")).ok());
    EXPECT_NEAR(kit_balance(k.kit, k.org), 0.0, 1e-9);
    give_credits(k.kit, k.org, 20);
    // The sign of the amount is dropped: a debit of -10 still takes 10 away, so about 10 of the 20
    // remain.
    ASSERT_TRUE(debit_credits(k.payer, -10, "c", std::string("r3")).ok());
    EXPECT_EQ(ledger_docs(k.kit, k.org).back().data["delta"], -10.0);

    auto balance = org_credit_balance(k.payer);
    ASSERT_TRUE(balance.ok());
    EXPECT_NEAR(*balance, 10.0, 1e-9);
    expect_error(org_credit_balance(kit_system_context(k.kit)), ErrorKind::invalid, "this needs an organization");
}

}  // namespace
