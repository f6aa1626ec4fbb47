#pragma once
// Single sign-on through OpenID Connect providers: the providers, their endpoints, and the sign-in exchange
// (state, browser binding, PKCE and nonce, a verified ID token) that ends in the usual session answer.
#include <optional>
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct ProviderEndpoints {
    std::string authorize_url;
    std::string token_url;
    std::optional<std::string> userinfo_url;
    std::string jwks_url;
};

bool provider_enabled(const Document& provider);
Result<Document> find_enabled_provider(Engine& engine, const std::string& id);
// The set addresses, the rest from the issuer's discovery document; discovered ones must pass the https rule.
Result<ProviderEndpoints> sso_discovery(const Json& data);

// https, or http to this computer (localhost, 127.0.0.0/8, [::1]).
bool provider_address_allowed(std::string_view address);
// "/" alone, "/x..." but not "//" or "/\", or "#..."; at most 500 bytes; no control characters.
bool return_page_allowed(std::string_view page);
// base64url of SHA-256 of the verifier: the S256 code challenge.
std::string pkce_challenge(std::string_view verifier);

Result<Json> sso_providers(const Context& ctx, const Json& args);
// {"url", "binding"}: the server moves the binding into the browser's sign-in cookie.
Result<Json> sso_start(const Context& ctx, const Json& args);
// The session answer plus "redirect", or {"second_step", "redirect"} for an account with two-step sign-in.
Result<Json> sso_finish(const Context& ctx, const Json& args);
Result<Json> sso_verify(const Context& ctx, const Json& args);

}  // namespace vuo
