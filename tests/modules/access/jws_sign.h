#pragma once
// Signing compact JWS tokens the way identity providers do, for the stand-in provider and the benchmarks:
// RS256 and ES256 (r||s), and the JWKS entries of the public keys.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "kernel/base64.h"
#include "kernel/json.h"

namespace vuo::testing {

inline std::string jwk_number(EVP_PKEY* key, const char* name, int pad) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string out(static_cast<std::size_t>(pad > 0 ? pad : BN_num_bytes(bn)), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return base64url_unpadded(out);
}

inline Json rsa_jwk(EVP_PKEY* key, const std::string& kid) {
    return Json{{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", "RS256"},
                {"n", jwk_number(key, OSSL_PKEY_PARAM_RSA_N, 0)}, {"e", jwk_number(key, OSSL_PKEY_PARAM_RSA_E, 0)}};
}

inline Json ec_jwk(EVP_PKEY* key, const std::string& kid) {
    return Json{{"kty", "EC"}, {"kid", kid}, {"crv", "P-256"},
                {"x", jwk_number(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)}, {"y", jwk_number(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
}

// SHA-256 signature as OpenSSL writes it (DER for EC keys).
inline std::string digest_sign(EVP_PKEY* key, const std::string& input) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    std::size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
}

inline std::string raw_ecdsa(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

// header.payload.signature for "RS256" with an RSA key or "ES256" with a P-256 key.
inline std::string sign_jws(EVP_PKEY* key, const std::string& alg, const std::string& kid, const Json& payload) {
    Json header{{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
    std::string input = base64url_unpadded(header.dump()) + "." + base64url_unpadded(payload.dump());
    std::string signature = digest_sign(key, input);
    if (alg == "ES256") signature = raw_ecdsa(signature);
    return input + "." + base64url_unpadded(signature);
}

}  // namespace vuo::testing
