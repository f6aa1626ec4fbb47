#pragma once
// The one way an e-mail leaves the system: recorded in the outbox first, delivered later on its own thread.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

// Stores an outbox message for the organisation ("queued" when a mail server or mail webhook is set,
// "recorded" otherwise) and starts its sender; no permission is checked, no hook, event or history.
// An error means nothing was stored and nothing is sent.
Result<Document> queue_mail(const Context& ctx, const std::optional<std::string>& org, const std::string& to,
                            const std::string& subject, const std::string& body);

}  // namespace vuo
