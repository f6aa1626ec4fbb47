#pragma once
// Signing in with e-mail and password, under a throttle of failed attempts per e-mail.
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::uint32_t kMaxSignInFailures = 5;
inline constexpr std::int64_t kSignInWindowSeconds = 900;

// The e-mail as typed, trimmed and with ASCII letters lower-cased: the throttle's key, account or not.
std::string sign_in_key(std::string_view email);

// Counts a failure in the key's window, or starts a new window of 1 when the old one is 900 s old.
void record_failed_login(Engine& engine, const std::string& key);
void clear_failed_logins(Engine& engine, const std::string& key);

// {"token", "expires_at", "user"}. Every attempt that passes the throttle is counted when it starts, so
// parallel attempts cannot run more than five password checks per window; success clears the count and
// an outcome that is not the person's fault (suspended organisation, database failure) gives it back.
Result<Json> login(const EngineHandle& engine, const std::string& email, const std::string& password,
                   const Json& args);

// For the context's own user: a new session, `last_login` recorded, and the answer
// {"token", "expires_at", "user"}. Checks nothing about the account; callers decide it may sign in.
Result<Json> open_session_answer(const Context& ctx, const Document& user);

// Handler of "auth.login": uses only the context's engine, never its actor.
Result<Json> login_command(const Context& ctx, const Json& args);

}  // namespace vuo
