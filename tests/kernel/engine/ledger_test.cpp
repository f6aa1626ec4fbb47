/*
 * Drives grants, debits and refunds of credits through an engine started for the test, and checks
 * both the balance a call answers and the ledger rows it leaves behind. Rows are read back in the
 * order they were written, so a test can take the last one as the entry just made. Where a call
 * must change nothing, the number of rows is compared before and after it. The last test runs
 * debits from several threads at once against one balance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/ledger.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

struct Row {
    LedgerEntry entry;
    Document doc;
};

// Ordered by rowid, so back() is the newest entry. A document that does not parse as a ledger
// entry fails the test with its JSON and is left out of the result.
std::vector<Row> ledger(NotesKit& k) {
    auto docs = db_query_docs(*k.engine().db,
                              "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs "
                              "WHERE kind = 'credit_ledger' ORDER BY rowid",
                              {});
    EXPECT_TRUE(docs);
    std::vector<Row> out;
    for (const auto& d : *docs) {
        auto e = ledger_entry(d);
        EXPECT_TRUE(e) << d.data.dump();
        if (e) out.push_back({*e, d});
    }
    return out;
}

double balance(NotesKit& k, const std::string& org) {
    DbLock lock(*k.engine().db);
    auto b = credit_balance(lock, org);
    EXPECT_TRUE(b);
    // NAN equals nothing, itself included, so a failed read cannot pass a comparison with an
    // expected balance.
    return b ? *b : NAN;
}

void expect_error(const Result<double>& r, ErrorKind kind, const std::string& message) {
    // ASSERT leaves this helper before error() is read from a result that holds a value; the
    // calling test goes on.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
}

TEST(LedgerTest, GrantsAndDebits) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    EXPECT_EQ(balance(k, "A"), 0.0);

    auto granted = ledger_grant(ann, "A", 30, "Welcome credits", std::nullopt);
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, 30.0);
    auto rows = ledger(k);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.delta, 30.0);
    EXPECT_EQ(rows[0].entry.balance_after, 30.0);
    EXPECT_EQ(rows[0].entry.kind, "grant");
    EXPECT_EQ(rows[0].entry.reason, "Welcome credits");
    EXPECT_FALSE(rows[0].entry.ref);
    EXPECT_TRUE(rows[0].doc.data.at("ref").is_null());
    EXPECT_EQ(rows[0].doc.org, "A");
    EXPECT_EQ(rows[0].doc.created_by, "u-ann");
    EXPECT_EQ(rows[0].doc.created_at, rows[0].doc.updated_at);

    // 30.5 against a balance of 30 is refused whole: no part of it is taken and no row is written.
    expect_error(debit_credits(ann, 30.5, "Credits for x", std::nullopt), ErrorKind::quota, "not enough credits");
    EXPECT_EQ(ledger(k).size(), 1u);
    auto debited = debit_credits(ann, 30, "Credits for x", std::nullopt);
    ASSERT_TRUE(debited);
    EXPECT_EQ(*debited, 0.0);
    rows = ledger(k);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].entry.delta, -30.0);
    EXPECT_EQ(rows[1].entry.kind, "debit");

    // A negative amount debits as much as a positive one, never grants.
    ASSERT_TRUE(ledger_grant(ann, "A", 10, "g", std::nullopt));
    auto negative = debit_credits(ann, -10, "Credits for y", std::nullopt);
    ASSERT_TRUE(negative);
    EXPECT_EQ(*negative, 0.0);
    EXPECT_EQ(ledger(k).back().entry.delta, -10.0);

    // Other organisations are not touched.
    EXPECT_EQ(balance(k, "B"), 0.0);
}

TEST(LedgerTest, RefundsAreCappedByTheirReference) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    ASSERT_TRUE(ledger_grant(ann, "A", 100, "g", std::nullopt));
    ASSERT_TRUE(debit_credits(ann, 30, "Credits for job", std::string("job1")));

    // 50 is asked, but job1 was debited only 30, so 30 is given back: 70 + 30 = 100.
    auto refunded = ledger_refund(ann, "A", 50, "Refund for job", std::string("job1"));
    ASSERT_TRUE(refunded);
    EXPECT_EQ(*refunded, 100.0);
    EXPECT_EQ(ledger(k).back().entry.delta, 30.0);
    EXPECT_EQ(ledger(k).back().entry.ref, "job1");
    EXPECT_EQ(ledger(k).back().entry.kind, "refund");

    std::size_t before = ledger(k).size();
    // Nothing of job1's 30 is left to refund. The call still succeeds, answers the unchanged
    // balance and adds no row.
    auto again = ledger_refund(ann, "A", 5, "Refund for job", std::string("job1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 100.0);
    EXPECT_EQ(ledger(k).size(), before);

    // Without a reference there is no debit to cap by, so the full 7 is added.
    auto loose = ledger_refund(ann, "A", 7, "Refund", std::nullopt);
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, 107.0);
    EXPECT_EQ(ledger(k).back().entry.delta, 7.0);

    before = ledger(k).size();
    // A zero refund leaves no row, while the zero grant below is recorded.
    auto zero_refund = ledger_refund(ann, "A", 0, "Refund", std::nullopt);
    ASSERT_TRUE(zero_refund);
    EXPECT_EQ(*zero_refund, 107.0);
    EXPECT_EQ(ledger(k).size(), before);
    auto zero_grant = ledger_grant(ann, "A", 0, "nothing", std::nullopt);
    ASSERT_TRUE(zero_grant);
    EXPECT_EQ(*zero_grant, 107.0);
    EXPECT_EQ(ledger(k).size(), before + 1);
    EXPECT_EQ(ledger(k).back().entry.kind, "grant");
}

TEST(LedgerTest, ZeroOnDoublesIsZero) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    ASSERT_TRUE(ledger_grant(ann, "A", 0.3, "g", std::nullopt));
    ASSERT_TRUE(debit_credits(ann, 0.1, "d", std::nullopt));
    // In doubles 0.3 - 0.1 is 0.19999999999999998, a hair less than the 0.2 asked here, and the
    // debit must still go through.
    auto last = debit_credits(ann, 0.2, "d", std::nullopt);
    ASSERT_TRUE(last);
    EXPECT_NEAR(*last, 0.0, 1e-9);
    EXPECT_NEAR(ledger(k).back().entry.balance_after, 0.0, 1e-9);
    std::size_t before = ledger(k).size();
    // The slack for rounding must stay below a millionth of a credit, or this debit would pass on
    // an empty balance.
    expect_error(debit_credits(ann, 0.000001, "d", std::nullopt), ErrorKind::quota, "not enough credits");
    EXPECT_EQ(ledger(k).size(), before);
}

TEST(LedgerTest, BillingOffWritesNothing) {
    NotesKit k = start_notes_kit({}, [](Config& c) { c.billing = false; });
    Context ann = k.as(ann_actor());
    ASSERT_TRUE(ledger_grant(ann, "A", 12.5, "g", std::nullopt));
    // With billing off a debit succeeds and answers the balance as it stands, 12.5, not 7.5. The
    // one row is the grant, which is written regardless.
    auto answer = debit_credits(ann, 5, "d", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 12.5);
    EXPECT_EQ(ledger(k).size(), 1u);
}

TEST(LedgerTest, DebitNeedsAnOrganization) {
    for (bool billing : {true, false}) {
        SCOPED_TRACE(billing);
        NotesKit k = start_notes_kit({}, [billing](Config& c) { c.billing = billing; });
        // The root actor has no organisation to charge. The refusal must not depend on the billing
        // switch, so both settings expect the same error.
        expect_error(debit_credits(k.as(root_actor()), 1, "d", std::nullopt), ErrorKind::invalid,
                     "this needs an organization");
        EXPECT_EQ(k.count("credit_ledger"), 0);
    }
}

TEST(LedgerTest, ConcurrentDebitsNeverOverdraw) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    ASSERT_TRUE(ledger_grant(ann, "A", 100, "g", std::nullopt));
    // Counted from four threads at once, hence atomic. Errors other than quota are kept apart, so
    // a failing database cannot pass for a refusal.
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                auto r = debit_credits(ann, 1, "d", std::nullopt);
                if (r) ++ok;
                else if (r.error().kind == ErrorKind::quota) ++refused;
                else ++other;
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads of 40 debits make 160 attempts at 1 credit each. The grant covers 100 of them, so
    // exactly 60 must be refused, however the threads interleave.
    EXPECT_EQ(ok.load(), 100);
    EXPECT_EQ(refused.load(), 60);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(balance(k, "A"), 0.0);
}

}  // namespace
