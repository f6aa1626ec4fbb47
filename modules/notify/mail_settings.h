#pragma once
// Where the mail settings VUO_SMTP_URL, VUO_MAIL_WEBHOOK and VUO_MAIL_FROM are read, anew at each use.
#include <optional>
#include <string>

#include "kernel/config.h"

namespace vuo {

// The value when the setting exists, is valid UTF-8 and holds more than white space; used exactly as given.
std::optional<std::string> mail_setting(const std::string& name);

// Tests read the settings from `lookup` instead of the environment (which other threads may be reading);
// an empty lookup goes back to the environment.
void set_mail_settings_lookup(EnvLookup lookup);

}  // namespace vuo
