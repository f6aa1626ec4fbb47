#pragma once
// Sessions and access tokens: one api_tokens document per token, holding only the token's digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

struct Engine;

struct NewSession {
    std::string token;  // shown once, kept nowhere
    Document doc;
};

// For the context's user, in its organisation. `expires_at` only with a lifetime, `perms` only when not
// empty. unauthorized "sign in first" without a user.
Result<NewSession> create_session(const Context& ctx, const std::string& name, const std::string& kind,
                                  std::optional<std::int64_t> lifetime_hours, const std::vector<std::string>& perms);
// The same ending at a time text already worked out (none: it never expires).
Result<NewSession> create_session_until(const Context& ctx, const std::string& name, const std::string& kind,
                                        std::optional<std::string> expires_at, const std::vector<std::string>& perms);

// The time text `hours` from now, held at 9999-12-31T23:59:59.999Z (and at 1970 for a lifetime far in
// the past), the last instant a time text can write.
std::string expiry_after_hours(std::int64_t hours);

// True when the organisation exists and its status is "suspended"; false without an id.
Result<bool> org_suspended_check(Engine& engine, const std::optional<std::string>& org);

inline constexpr const char* kOrgSuspended = "this organization is suspended. Ask a system administrator.";

}  // namespace vuo
