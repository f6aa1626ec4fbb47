#include "tests/modules/notify/mail_fixture.h"

#include <memory>

#include "kernel/db/database.h"
#include "kernel/engine/mail_senders.h"
#include "modules/notify/mail_settings.h"

namespace vuo {

MailSettingsScope::MailSettingsScope(std::map<std::string, std::string> values) {
    auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(values));
    set_mail_settings_lookup([shared](const std::string& name) -> std::optional<std::string> {
        auto it = shared->find(name);
        if (it == shared->end()) return std::nullopt;
        return it->second;
    });
}

MailSettingsScope::~MailSettingsScope() { set_mail_settings_lookup({}); }

std::optional<Document> outbox_after_senders(const EngineHandle& engine, const std::string& id, double seconds) {
    wait_for_mail_senders(*engine, seconds);
    auto doc = load_doc(*engine, "outbox", id);
    if (!doc) return std::nullopt;
    return *doc;
}

}  // namespace vuo
