/*
 * Reads mail settings from the process environment, or from a replacement lookup shared between
 * threads under a mutex.
 */
#include "modules/notify/mail_settings.h"

#include <memory>
#include <mutex>

#include "kernel/text.h"

namespace vuo {

namespace {

std::mutex lookup_mutex;
std::shared_ptr<const EnvLookup> lookup_override;

}  // namespace

std::optional<std::string> mail_setting(const std::string& name) {
    std::shared_ptr<const EnvLookup> lookup;
    {
        // Only the pointer is copied under the lock. The lookup runs outside it, kept alive by the
        // copy even if set_mail_settings_lookup replaces it meanwhile.
        std::lock_guard<std::mutex> g(lookup_mutex);
        lookup = lookup_override;
    }
    std::optional<std::string> value = lookup ? (*lookup)(name) : process_env()(name);
    if (!value || !valid_utf8(*value) || is_blank(*value)) return std::nullopt;
    return value;
}

void set_mail_settings_lookup(EnvLookup lookup) {
    std::lock_guard<std::mutex> g(lookup_mutex);
    if (lookup)
        lookup_override = std::make_shared<const EnvLookup>(std::move(lookup));
    else
        lookup_override.reset();
}

}  // namespace vuo
