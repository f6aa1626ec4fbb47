#pragma once
// The one way a notification for a person is created.
#include <optional>
#include <string>

#include "kernel/context.h"

namespace vuo {

// Stored in the person's own organisation whatever the caller acts for; no permission is checked.
// Never fails its caller: an unknown user id is skipped silently, other failures are printed.
// "notification.created" goes to the event channel only, so no listener (alert rules among them) sees it.
void notify_user(const Context& ctx, const std::string& user_id, const std::string& level, const std::string& title,
                 const std::string& body, const std::optional<std::string>& link);

}  // namespace vuo
