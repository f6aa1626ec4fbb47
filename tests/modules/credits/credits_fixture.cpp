/*
 * Helpers that let the credit tests read and prepare database rows beside the code under test. The
 * readers query the docs table directly and return rows in the order they were written. The
 * writers go either through the engine, as grants and price rules do, or straight into the table
 * when a test needs a date of its own. A failure is recorded in the running test, and the readers
 * then return a neutral value.
 */
#include "tests/modules/credits/credits_fixture.h"

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"

namespace vuo::testing {

// Sorting by rowid and not by created_at keeps the writing order even when a row was inserted with
// a date in the past.
std::vector<Document> ledger_docs(const TestKit& kit, const std::string& org) {
    auto docs = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'credit_ledger' AND org = ?1 ORDER BY rowid",
                              {org});
    EXPECT_TRUE(docs.ok());
    return docs ? *docs : std::vector<Document>{};
}

// The balance is read while the database lock is held. If that fails, the result is a number no
// test expects, so it cannot pass for a real balance of 0.
double kit_balance(const TestKit& kit, const std::string& org) {
    DbLock lock(*kit.engine->db);
    auto b = credit_balance(lock, org);
    EXPECT_TRUE(b.ok());
    return b ? *b : -1e300;
}

// Skips the ledger code, so nothing is checked here. balance_after is a fixed 0.0 and not a
// running balance; tests should rely on the deltas.
void insert_ledger_row(const TestKit& kit, const std::string& org, double delta, const std::string& kind,
                       const std::string& reason, const std::optional<std::string>& ref, const std::string& created_at) {
    Json data = {{"balance_after", 0.0}, {"delta", delta}, {"kind", kind}, {"reason", reason},
                 {"ref", ref ? Json(*ref) : Json(nullptr)}};
    auto r = db_run_statement(*kit.engine->db,
                              "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?1, "
                              "'credit_ledger', ?2, ?3, ?4, ?4)",
                              {new_id(), org, data.dump(), created_at});
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// Finds notifications by the user in their data, whichever organization they belong to.
std::vector<Document> notifications_for(const TestKit& kit, const std::string& user_id) {
    auto docs = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1 "
                                  "ORDER BY rowid",
                              {user_id});
    EXPECT_TRUE(docs.ok());
    return docs ? *docs : std::vector<Document>{};
}

Document add_price_rule(const TestKit& kit, const Json& data) {
    auto rule = create_doc(kit_system_context(kit), "price_rules", data);
    EXPECT_TRUE(rule.ok()) << (rule ? "" : rule.error().message);
    return rule ? *rule : Document{};
}

// The grant has no reference, so a test can give credits to one organization several times and
// each grant counts.
void give_credits(const TestKit& kit, const std::string& org, double amount) {
    auto r = ledger_grant(kit_system_context(kit), org, amount, "test grant", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

}  // namespace vuo::testing
