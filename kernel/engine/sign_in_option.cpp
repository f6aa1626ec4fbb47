/*
 * Turns a provider document into the entry for its sign-in button.
 */
#include "kernel/engine/sign_in_option.h"

namespace vuo {

std::optional<Json> sign_in_option_entry(const Document& provider) {
    // Only a definite false hides the provider; without an answer it stays listed.
    if (doc_bool(provider, "enabled") == std::optional<bool>(false)) return std::nullopt;
    std::string name = doc_str(provider, "name").value_or("");
    auto label = doc_str(provider, "button_label");
    Json entry = Json::object();
    // A provider named "Demo" without a label gets "Sign in with Demo".
    entry["button_label"] = label && !label->empty() ? *label : "Sign in with " + name;
    entry["id"] = provider.id;
    entry["name"] = name;
    return entry;
}

}  // namespace vuo
