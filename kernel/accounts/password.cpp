/*
 * Turns passwords into self-describing text and checks them against it. Hashing and checking share
 * one PBKDF2 function, which counts its runs in a process-wide atomic. Checking takes the
 * iteration count, salt and key length from the stored text, so hashes made under an older count
 * still verify after the configured count changes. Random passwords come from UUID digits passed
 * through Base64 and a filter for letters and digits.
 */
#include "kernel/accounts/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/base64.h"
#include "kernel/numbers.h"

namespace vuo {

static constexpr std::string_view kScheme = "pbkdf2-sha256";
static std::atomic<std::uint64_t> derivations{0};

std::uint64_t password_derivations() { return derivations.load(); }

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t count, std::size_t length) {
    if (length == 0) return {};
    derivations.fetch_add(1);
    // OpenSSL refuses a count of 0; one iteration is what RFC 8018 gives for it.
    if (count == 0) count = 1;
    // OpenSSL takes the count as an int, so a larger one is held at 2147483647 instead of turning
    // negative in the cast.
    if (count > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) count = std::numeric_limits<int>::max();
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(count), EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        // A failed derivation ends the process, because going on would return the zero-filled
        // buffer as if it were a key.
        std::fputs("PBKDF2 failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string hash_password(std::string_view password, std::uint32_t iterations) {
    std::string salt = random_uuid_bytes();
    std::string key = pbkdf2_sha256(password, salt, iterations, 32);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64_unpadded(salt) + "$" +
           base64_unpadded(key);
}

bool verify_password(std::string_view password, std::string_view stored) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Text with fewer than three dollar signs runs out early and leaves fewer than 4 pieces, which
    // is refused below.
    while (pieces.size() < 4) {
        auto dollar = stored.find('$', start);
        if (dollar == std::string_view::npos) {
            pieces.push_back(stored.substr(start));
            break;
        }
        pieces.push_back(stored.substr(start, dollar - start));
        start = dollar + 1;
    }
    if (pieces.size() < 4 || pieces[0] != kScheme) return false;
    auto count = parse_uint64_text(pieces[1]);
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return false;
    auto salt = decode_base64_unpadded(pieces[2]);
    auto key = decode_base64_unpadded(pieces[3]);
    // An empty key must be refused: comparing 0 bytes would succeed whatever the password.
    if (!salt || !key || key->empty()) return false;
    // Deriving as many bytes as the stored key has keeps the comparison inside both buffers.
    std::string derived = pbkdf2_sha256(password, *salt, static_cast<std::uint32_t>(*count), key->size());
    return CRYPTO_memcmp(derived.data(), key->data(), key->size()) == 0;
}

const std::string& dummy_password_hash(std::uint32_t iterations) {
    // A function-local static: concurrent first callers wait for the one computation.
    static const std::string kept = hash_password("not-anyones-secret!", iterations);
    return kept;
}

std::string keep_alnum_20(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == 20) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

// The 64 hexadecimal digits become 86 Base64 characters, well over the 20 that are kept.
std::string random_password() { return keep_alnum_20(base64_unpadded(random_uuid_hex() + random_uuid_hex())); }

}  // namespace vuo
