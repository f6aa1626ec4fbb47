#pragma once
// Which engine events an open stream may pass on, and how one goes on the wire.
#include <optional>
#include <string>
#include <string_view>

#include "kernel/actor.h"
#include "kernel/context.h"

namespace vuo {

// The name starts with the prefix; the organisation matches (system administrators see every one);
// "notification.created" goes only to its user; anything else needs "<kind>:read" ("job" reads as "jobs"),
// where a "!" pattern refuses wherever it stands.
bool event_visible_to(const Event& event, const Actor& actor, std::string_view prefix);

// "event: vuo", one "data: " line with {"at", "data", "name"}, an empty line. None when it cannot be written.
std::optional<std::string> event_message(const Event& event);

inline constexpr std::string_view kStreamKeepAlive = ":\n\n";

}  // namespace vuo
