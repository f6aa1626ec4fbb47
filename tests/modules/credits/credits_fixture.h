#pragma once
// Reading what the credit code wrote, straight from the kit's database, and small checks on answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

// The organisation's ledger entries in the order they were written.
std::vector<Document> ledger_docs(const TestKit& kit, const std::string& org);
double kit_balance(const TestKit& kit, const std::string& org);
// An entry with a chosen created_at, as an operator would write it with the sqlite3 shell.
void insert_ledger_row(const TestKit& kit, const std::string& org, double delta, const std::string& kind,
                       const std::string& reason, const std::optional<std::string>& ref, const std::string& created_at);
std::vector<Document> notifications_for(const TestKit& kit, const std::string& user_id);
// A price rule created by the system; the defaults already hold the usual actions.
Document add_price_rule(const TestKit& kit, const Json& data);
// A grant straight into the ledger.
void give_credits(const TestKit& kit, const std::string& org, double amount);

template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    EXPECT_EQ(r.error().message, message);
}

}  // namespace vuo::testing
