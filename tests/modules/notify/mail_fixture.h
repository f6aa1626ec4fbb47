#pragma once
// Mail settings for one test without touching the environment, and waiting for an outbox message.
#include <map>
#include <optional>
#include <string>

#include "kernel/document.h"
#include "kernel/engine/engine.h"

namespace vuo {

// While alive, VUO_SMTP_URL, VUO_MAIL_WEBHOOK and VUO_MAIL_FROM read from `values` (absent means unset).
class MailSettingsScope {
public:
    explicit MailSettingsScope(std::map<std::string, std::string> values);
    ~MailSettingsScope();
    MailSettingsScope(const MailSettingsScope&) = delete;
    MailSettingsScope& operator=(const MailSettingsScope&) = delete;
};

// Waits until the engine's mail senders are done (at most `seconds`), then reads the message again.
std::optional<Document> outbox_after_senders(const EngineHandle& engine, const std::string& id, double seconds = 20);

}  // namespace vuo
