#pragma once
// Verifying the ID token of an OpenID Connect provider: a compact JWS signed with RS256 or ES256 under a
// key of the provider's JWKS, then its issuer, audience, expiry and nonce.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vuo {

struct SigningKey {
    std::string kid;  // empty when the key names none
    std::string kty;  // "RSA" or "EC"
    std::shared_ptr<EVP_PKEY> key;
};

// The usable signing keys of a JWKS document: RSA of at least 2048 bits and EC P-256, "use" absent or
// "sig". Other entries are skipped.
std::vector<SigningKey> parse_jwks(const Json& jwks);

struct IdTokenRules {
    std::string issuer;
    std::string client_id;
    std::string nonce;
    std::int64_t now = 0;  // Unix seconds
};

struct IdTokenCheck {
    std::optional<Json> payload;  // set when the token passed
    std::optional<Error> error;
    bool unknown_key = false;  // no key of the set fits the header: a fresh JWKS may know it
};

IdTokenCheck verify_id_token(std::string_view token, const std::vector<SigningKey>& keys, const IdTokenRules& rules);

// The signature alone over the signing input, for a raw JWS signature (ES256's as r||s).
bool verify_jws_signature(const SigningKey& key, std::string_view alg, std::string_view signing_input,
                          std::string_view signature);

inline constexpr const char* kNotVerified = "the sign-in provider's answer could not be verified";

}  // namespace vuo
