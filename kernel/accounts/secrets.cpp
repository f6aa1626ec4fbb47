#include "kernel/accounts/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace vuo {

static const char kHex[] = "0123456789abcdef";

static std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string random_uuid_bytes() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::fputs("the system's random-number source cannot be read\n", stderr);
        std::abort();
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string random_uuid_hex() { return hex(random_uuid_bytes()); }

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        std::fputs("SHA-256 is not available\n", stderr);
        std::abort();
    }
    return hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string new_token() { return "vuo_" + random_uuid_hex() + random_uuid_hex(); }

}  // namespace vuo
