#pragma once
// One button of the list of single sign-on providers.
#include <optional>

#include "kernel/document.h"
#include "kernel/json.h"

namespace vuo {

// {"button_label", "id", "name"}, or none for a provider whose "enabled" is false.
std::optional<Json> sign_in_option_entry(const Document& provider);

}  // namespace vuo
