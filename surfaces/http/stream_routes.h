#pragma once
// Live updates: a short-lived ticket for the signed-in person, then the stream it opens.
#include <optional>
#include <string>

#include "kernel/actor.h"
#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {

inline constexpr std::int64_t kStreamTicketSeconds = 600;
inline constexpr const char* kStreamExpired = "this live-update link has expired; reload the page";

// {"ticket", "expires_in": 600}; only the ticket's SHA-256 is kept, with the user and the token behind it.
Result<Json> issue_stream_ticket(const Context& ctx);

// The actor the ticket stands for, rebuilt now. The ticket stays usable until it expires.
Result<Actor> open_event_stream(Engine& engine, const std::string& ticket);

// Whether a person and the token a stream was opened with still may hold it: the user exists and is
// "active", and the token (when there was one) is still theirs and unexpired. Gives the rebuilt actor.
Result<Actor> stream_actor(Engine& engine, const std::string& user_id, const std::optional<std::string>& token_id);

// Events that can take a stream's rights away; each one asks for a check of the open streams.
bool event_may_end_streams(const std::string& name);

Reply handle_stream_ticket(const AppState& app, HttpRequest& request);
Reply handle_event_stream(const AppState& app, HttpRequest& request);

}  // namespace vuo
