#pragma once
// The one way an e-mail leaves the system: recorded in the outbox first, delivered later on its own thread.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Stores an outbox message for the organisation ("queued" when a mail server or mail webhook is set,
// "recorded" otherwise) and starts its sender; no permission is checked, no hook, event or history.
// An error means nothing was stored and nothing is sent. `admin_only` marks mail that carries a sign-in
// link (a password reset, an invitation): only system administrators may read it in the outbox.
Result<Document> queue_mail(const Context& ctx, const std::optional<std::string>& org, const std::string& to,
                            const std::string& subject, const std::string& body, bool admin_only = false);

// What one sender thread delivers: addresses as read when the message was queued.
struct MailDelivery {
    std::string id;  // of the outbox message
    std::optional<std::string> smtp_url;
    std::optional<std::string> webhook_url;
    Json message;  // {"to", "subject", "body"}
    EngineHandle engine;
};

// Delivers by SMTP when an address is set, else to the webhook, and writes "sent" or "failed" onto the
// message, unless it was deleted meanwhile.
void send_outbox_message(MailDelivery delivery);

// Run by the owner of the data folder each time it takes the folder: queued mail older than five minutes
// (whose sender died with its process) is sent again, or failed when over a day old.
void resend_stale_mail(const EngineHandle& engine);

}  // namespace vuo
