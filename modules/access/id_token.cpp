/*
 * Turns a provider's published keys into OpenSSL keys and checks ID tokens against them.
 * parse_jwks builds the key list, and verify_id_token splits a token, picks one key by its header,
 * checks the signature and only then reads the claims. Key material passes through OpenSSL's
 * parameter builder, and ES256 signatures are rewritten from raw to DER form before verification.
 * Nothing is kept between calls; a refusal comes back as an error, with a flag when no key fitted.
 */
#include "modules/access/id_token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "kernel/base64.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

namespace {

using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// A missing member, one that is not a string and an empty string all read as "", so callers that
// must tell these apart have to look at the object themselves.
std::string member_text(const Json& object, const char* name) {
    if (!object.is_object()) return "";
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<std::string> b64_member(const Json& object, const char* name) {
    return decode_base64url_unpadded(member_text(object, name));
}

// The builder only refers to the numbers and buffers pushed into it, so the caller must keep those
// alive until this returns. Null means that OpenSSL refused the parameters or ran out of memory;
// on success the shared pointer owns the key.
std::shared_ptr<EVP_PKEY> key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
    if (!params) return nullptr;
    PkeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsa_key(const Json& jwk) {
    auto n = b64_member(jwk, "n");
    auto e = b64_member(jwk, "e");
    if (!n || !e || n->empty() || e->empty()) return nullptr;
    // Both members are unsigned big-endian bytes, the form BN_bin2bn reads.
    BigNum bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr), BN_free);
    BigNum bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr), BN_free);
    ParamBuilder bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        return nullptr;
    auto key = key_from_params("RSA", bld.get());
    // The size is measured on the finished key, so leading zero bytes in the modulus cannot make a
    // short key pass.
    if (!key || EVP_PKEY_get_bits(key.get()) < 2048) return nullptr;
    return key;
}

std::shared_ptr<EVP_PKEY> ec_key(const Json& jwk) {
    if (member_text(jwk, "crv") != "P-256") return nullptr;
    auto x = b64_member(jwk, "x");
    auto y = b64_member(jwk, "y");
    // Coordinates have a fixed width of 32 bytes, leading zeros included; a shorter one would
    // shift the bytes of the joined point.
    if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
    // The prefix 04 marks an uncompressed point, making 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04" + *x + *y;
    ParamBuilder bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    return key_from_params("EC", bld.get());
}

// ES256 signs as r||s of 32 bytes each; OpenSSL verifies the DER form.
std::optional<std::string> ecdsa_der(std::string_view raw) {
    if (raw.size() != 64) return std::nullopt;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return std::nullopt;
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are still
    // ours and are freed one by one, while after success ECDSA_SIG_free releases them along with
    // sig.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The audience may be one string or a list; in a list, one entry equal to client_id is enough and
// entries that are not strings are passed over.
bool audience_holds(const Json& payload, const std::string& client_id) {
    auto it = payload.find("aud");
    if (it == payload.end()) return false;
    if (it->is_string()) return it->get<std::string>() == client_id;
    if (it->is_array())
        for (const auto& item : *it)
            if (item.is_string() && item.get<std::string>() == client_id) return true;
    return false;
}

IdTokenCheck refused(const char* message, bool unknown_key = false) {
    IdTokenCheck check;
    check.error = forbidden(message);
    check.unknown_key = unknown_key;
    return check;
}

std::optional<Json> json_object_of(std::string_view part) {
    auto bytes = decode_base64url_unpadded(part);
    if (!bytes) return std::nullopt;
    JsonFault fault;
    auto value = read_json_text(*bytes, fault);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<SigningKey> parse_jwks(const Json& jwks) {
    std::vector<SigningKey> keys;
    if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) return keys;
    for (const auto& jwk : jwks["keys"]) {
        if (!jwk.is_object()) continue;
        // A "use" that is present but not a string counts as a wrong use, so that key is skipped.
        if (jwk.contains("use") && !(jwk["use"].is_string() && jwk["use"].get<std::string>() == "sig")) continue;
        std::string kty = member_text(jwk, "kty");
        std::shared_ptr<EVP_PKEY> key;
        if (kty == "RSA") key = rsa_key(jwk);
        else if (kty == "EC") key = ec_key(jwk);
        if (key) keys.push_back(SigningKey{member_text(jwk, "kid"), kty, std::move(key)});
    }
    return keys;
}

bool verify_jws_signature(const SigningKey& key, std::string_view alg, std::string_view signing_input,
                          std::string_view signature) {
    std::string der;
    if (alg == "ES256") {
        auto converted = ecdsa_der(signature);
        if (!converted) return false;
        der = std::move(*converted);
        // The view now points into der, which is declared outside the block so that it lives until
        // the verification at the end.
        signature = der;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // SHA-256 serves both algorithms and the key's type decides between RSA and ECDSA. alg is not
    // compared with that type here; verify_id_token does so when it picks the key.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) != 1) return false;
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

IdTokenCheck verify_id_token(std::string_view token, const std::vector<SigningKey>& keys, const IdTokenRules& rules) {
    // A compact token has exactly two dots; fewer or more are refused before anything is decoded.
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return refused(kNotVerified);
    auto header = json_object_of(token.substr(0, first));
    auto payload = json_object_of(token.substr(first + 1, second - first - 1));
    auto signature = decode_base64url_unpadded(token.substr(second + 1));
    if (!header || !payload || !signature) return refused(kNotVerified);

    std::string alg = member_text(*header, "alg");
    // The header may name only these two algorithms, and each is tied to one key type, so a token
    // cannot have an RSA key used for ES256. Other values, "none" included, end here.
    const char* kty = alg == "RS256" ? "RSA" : alg == "ES256" ? "EC" : nullptr;
    if (!kty) return refused(kNotVerified);
    const SigningKey* chosen = nullptr;
    // A header with a kid must match a key by name and type, and if several match, the last one is
    // used. An empty kid matches nothing, since keys without a name also store "".
    if (header->contains("kid")) {
        std::string kid = member_text(*header, "kid");
        for (const auto& key : keys)
            if (key.kty == kty && !kid.empty() && key.kid == kid) chosen = &key;
    } else {
        int fitting = 0;
        for (const auto& key : keys)
            if (key.kty == kty) {
                chosen = &key;
                ++fitting;
            }
        // Without a kid the choice must be clear: two RSA keys for an RS256 token count as no key
        // at all, not as a guess.
        if (fitting != 1) chosen = nullptr;
    }
    if (!chosen) return refused(kNotVerified, true);
    // The signature covers the encoded text of the first two parts with the dot between them, not
    // the decoded JSON. It is checked before the claims, so the messages below are given only for
    // tokens the provider signed.
    if (!verify_jws_signature(*chosen, alg, token.substr(0, second), *signature)) return refused(kNotVerified);

    // Slashes at the end are dropped on both sides, so an issuer set up with one still matches a
    // token written without it.
    if (without_trailing_slashes(member_text(*payload, "iss")) != without_trailing_slashes(rules.issuer))
        return refused("the sign-in answer came from another provider");
    if (!audience_holds(*payload, rules.client_id)) return refused("the sign-in answer was meant for another application");
    auto exp = payload->find("exp");
    // Allows 60 seconds for clocks that differ: with exp at 1000 the token passes at 1059 and is
    // refused at 1060.
    if (exp == payload->end() || !exp->is_number() || !(static_cast<double>(rules.now) < exp->get<double>() + 60))
        return refused("the sign-in answer has expired; please start again");
    // A token without a nonce reads as "", which would equal an empty rule; the second test
    // refuses that case.
    if (member_text(*payload, "nonce") != rules.nonce || rules.nonce.empty())
        return refused("the sign-in answer does not belong to this sign-in; please start again");
    IdTokenCheck passed;
    passed.payload = std::move(*payload);
    return passed;
}

}  // namespace vuo
