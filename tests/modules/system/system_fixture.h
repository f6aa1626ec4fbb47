/*
 * Shortens the steps that these tests repeat: running a command for its answer, expecting an exact
 * error, narrowing an actor's permissions, and reading stored documents straight from the
 * database. The helpers that return an answer or documents record a failure and give back an empty
 * value, so the test goes on.
 */
#pragma once
// Small helpers for the system module's tests on the kit's engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

// A failed assertion leaves only this helper, not the test that called it.
template <class T>
void expect_system_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    EXPECT_EQ(r.error().message, message);
}

inline Json run_system_ok(const Context& ctx, const std::string& command, const Json& args = Json::object()) {
    auto r = execute_command(ctx, command, args);
    EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Json();
}

// An actor as an access token narrowed to these patterns makes it: no superadmin flag.
inline Context narrowed_context(const Context& ctx, std::vector<std::string> patterns) {
    // Works on a copy, so the caller's context keeps its rights.
    Context narrowed = ctx;
    narrowed.actor.permissions = std::move(patterns);
    narrowed.actor.superadmin = false;
    narrowed.actor.token_limited = true;
    return narrowed;
}

// Ordering by rowid lets the seed test compare the keys in the order of insertion.
inline std::vector<Document> system_docs_of_kind(const TestKit& kit, const std::string& kind) {
    auto rows = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = ?1 ORDER BY rowid",
                              {kind});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<Document>{};
}

}  // namespace vuo::testing
