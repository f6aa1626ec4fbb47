#include "kernel/accounts/secrets.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vuo {

std::string random_uuid_hex() { return lower_hex(random_uuid_bytes()); }

std::string sha256_hex(std::string_view bytes) {
    // Fetched once: EVP_sha256() makes every digest look the algorithm up again under the library's locks.
    static const EVP_MD* const sha256 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    // One digest context per thread, set up again for each digest instead of made and freed.
    struct Ctx {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Ctx held;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!held.ctx || EVP_DigestInit_ex2(held.ctx, sha256, nullptr) != 1 ||
        EVP_DigestUpdate(held.ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(held.ctx, digest, &len) != 1) {
        std::fputs("SHA-256 is not available\n", stderr);
        std::abort();
    }
    return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string new_token() { return "vuo_" + random_uuid_hex() + random_uuid_hex(); }

}  // namespace vuo
