#pragma once
// Two-step sign-in: a person's authenticator app (one `mfa_factors` document), its recovery codes, and the
// check that password sign-in and single sign-on run before a session is made.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/db/field_set.h"
#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// A code that matched: the factor as it is to be stored and the members that changed.
struct FactorUse {
    Document factor;
    FieldValues changed;
};

// A time code after the factor's `last_step` first, then an unused recovery code; none when neither fits.
std::optional<FactorUse> verify_factor_code(const Document& factor, const std::string& code, std::uint64_t now);

// The oldest factor of the person, any organisation.
Result<std::optional<Document>> find_user_factor(Engine& engine, const std::string& user_id);

// Passes people without two-step sign-in; others need "otp", checked and used up in one transaction.
Result<void> check_second_factor(const Context& ctx, const Document& user, const Json& args);

Result<Json> mfa_setup(const Context& ctx, const Json& args);
Result<Json> mfa_enable(const Context& ctx, const Json& args);
Result<Json> mfa_disable(const Context& ctx, const Json& args);

// "otpauth://totp/Vuo%20Zurur:<email>?secret=<secret>&issuer=Vuo%20Zurur".
std::string provisioning_url(const std::string& email, const std::string& secret);

}  // namespace vuo
