#pragma once
// People, tokens and clock moves that the account tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/testkit/testkit.h"

namespace vuo::accounttest {

template <class T>
::testing::AssertionResult fails_with(const Result<T>& r, ErrorKind kind, const std::string& message) {
    if (r) return ::testing::AssertionFailure() << "succeeded, wanted " << error_code(kind) << " \"" << message << "\"";
    if (r.error().kind == kind && r.error().message == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << error_code(r.error().kind) << " \"" << r.error().message
                                         << "\", wanted " << error_code(kind) << " \"" << message << "\"";
}

template <class T>
::testing::AssertionResult succeeds(const Result<T>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << error_code(r.error().kind) << " \"" << r.error().message << "\"";
}

// Puts the process clock back when the test ends.
struct ClockGuard {
    ClockGuard() { reset_clock(); }
    ~ClockGuard() { reset_clock(); }
    void advance(std::int64_t seconds) { advance_clock(std::chrono::seconds(seconds)); }
};

inline constexpr const char* kPassword = "correct-horse-1";

// A person in the organisation with the password kPassword; the stored document.
Document add_person(const TestKit& kit, const std::string& org, const std::string& email,
                    const std::vector<std::string>& roles);
Context context_of(const TestKit& kit, const Document& user);

// "auth.login" as the surfaces run it: an anonymous caller.
Result<Json> sign_in(const TestKit& kit, const std::string& email, const std::string& password);
// The token of a fresh sign-in; the test fails when it does not sign in.
std::string session_token(const TestKit& kit, const std::string& email);

// A command run with the actor a bearer token gives.
Result<Json> run_with_token(const TestKit& kit, const std::string& token, const std::string& command,
                            const Json& args = Json::object());

Document stored(const TestKit& kit, const std::string& kind, const std::string& id);
std::int64_t count_rows(const TestKit& kit, const std::string& sql, const SqlParams& params = {});

}  // namespace vuo::accounttest
