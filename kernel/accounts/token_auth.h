#pragma once
// Turning the bearer token of a request into the Actor it runs as.
#include <optional>
#include <string>

#include "kernel/actor.h"
#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"

namespace vuo {

// Refuses malformed, unknown and expired tokens, disabled accounts and (for anyone but a superadmin)
// suspended organisations; narrows the Actor to the token's own list and records the use at most once
// a minute.
Result<Actor> authenticate_token(Engine& engine, const std::string& token);

// What authenticate_token answers when that needs no read or write of the database (a malformed token, or
// one seen lately whose use needs no recording); none otherwise. Never waits on the database.
std::optional<Result<Actor>> known_token_actor(Engine& engine, const std::string& token);

// Without a token, the anonymous actor: no name, no permissions, no user, clearance 0.
Result<Context> request_context(const EngineHandle& engine, const std::optional<std::string>& token);

// Whether `last_used` should be written again: no text, no time, or 61 whole seconds or more ago.
bool token_use_due(const std::optional<std::string>& last_used);

inline constexpr std::size_t kMaxTokenBytes = 200;

}  // namespace vuo
