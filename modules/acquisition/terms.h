#pragma once
// Supplier terms: what a provider asks buyers to accept, and the organisation's acceptances.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Its `eula_text` holds something besides white space.
bool provider_has_terms(const Document& provider);
// `eula_version` when it is a non-empty text, else "1".
std::string terms_version(const Document& provider);
// The organisation's newest acceptance of the provider's current version, or none.
Result<std::optional<Document>> find_acceptance(const Context& ctx, const Document& provider);
// conflict "Read and accept <name>'s terms first." while terms are required and not accepted.
Result<void> require_terms_accepted(const Context& ctx, const Document& provider);
// The actor's user id, else unauthorized "sign in first".
Result<std::string> require_user_id(const Context& ctx);
// acquire.eula: {accepted, accepted_at, accepted_by, required, text, title, version}.
Result<Json> show_terms(const Context& ctx, const std::optional<std::string>& provider_id);
// acquire.accept_eula: records the acceptance once, then answers show_terms.
Result<Json> accept_terms(const Context& ctx, const std::optional<std::string>& provider_id, const Json& version);

}  // namespace vuo
