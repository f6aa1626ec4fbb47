#pragma once
// What the account tests share: an anonymous caller, the clock put back, and the mail read back.
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

// Puts the process clock back on the system's time when the test ends.
struct ClockBack {
    ~ClockBack() { reset_clock(); }
};

// A caller that has not signed in.
inline Context anonymous(const TestKit& kit) { return Context{Actor{}, kit.engine}; }
// The error's message, or what came back when it did not fail.
inline std::string failure(const Result<Json>& r) { return r ? "succeeded: " + r->dump() : r.error().message; }

// The outbox messages to that address, oldest first.
std::vector<Document> mail_to(const TestKit& kit, const std::string& address);
// The token of the first "?token=vuo_<64 hex>" in the text, or "" when there is none.
std::string link_token(const std::string& text);

}  // namespace vuo::testing
