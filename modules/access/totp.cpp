/*
 * Derives short decimal codes from a shared secret and the clock, checks typed codes against
 * neighbouring time steps, and makes the Base32 text and recovery codes that go with them. A check
 * and a display both run through code_of_step, so they cannot disagree on rounding or padding.
 * Nothing is remembered between calls: a caller that wants a code to work once has to keep the
 * step of an accepted check and hand it back as last_step next time.
 */
#include "modules/access/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "kernel/accounts/secrets.h"
#include "kernel/random_id.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr const char* kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr const char* kRecoveryAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// The step goes into the MAC as eight bytes, highest first. The low four bits of the last SHA-1
// byte choose where to read: at most 15, so the four bytes read end at index 18 of 20. Clearing
// the top bit leaves a 31-bit number.
std::uint32_t truncated_mac(std::string_view secret, std::uint64_t step) {
    std::array<unsigned char, 8> counter{};
    for (int i = 7; i >= 0; --i) {
        counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(step & 0xff);
        step >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(), mac, &len);
    unsigned offset = mac[19] & 0x0f;
    return (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | static_cast<std::uint32_t>(mac[offset + 3]);
}

std::string code_of_step(std::string_view secret, std::uint64_t step, unsigned digits) {
    // 10^9 still fits in 32 bits, while 10^10 would overflow the modulus.
    if (digits > 9) digits = 9;
    std::uint32_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i) modulus *= 10;
    std::string text = std::to_string(truncated_mac(secret, step) % modulus);
    if (digits == 0) return text;
    // A remainder of 1234 with six digits becomes "001234"; without the zeros the length test in
    // same_code would fail.
    if (text.size() < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be found equal
// first.
bool same_code(const std::string& expected, std::string_view given) {
    return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

}  // namespace

std::string totp_code(std::string_view secret, std::uint64_t time, unsigned digits) {
    return code_of_step(secret, time / kTotpStepSeconds, digits);
}

TotpCheck check_totp(std::string_view secret, std::string_view code, std::uint64_t time,
                     std::optional<std::uint64_t> last_step) {
    // An empty key would make codes that anyone could compute, so nothing is accepted.
    if (secret.empty()) return {};
    std::uint64_t step = time / kTotpStepSeconds;
    // Time 95 lies in step 3, so 4, 3 and 2 are tried. At step 0 the last entry stays 0, because
    // subtracting would wrap to a huge step.
    std::array<std::uint64_t, 3> steps{step + 1, step, step == 0 ? 0 : step - 1};
    TotpCheck result;
    for (std::uint64_t candidate : steps) {
        result.step = candidate;
        if (last_step && candidate <= *last_step) continue;
        if (same_code(code_of_step(secret, candidate, kTotpDigits), code)) {
            result.accepted = true;
            return result;
        }
    }
    return result;
}

std::string base32_encode(std::string_view bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        // At most four bits wait between bytes, so older bits shifted out of the buffer have
        // already been written. The byte 0xff gives 31 ("7"), then its last three bits padded to
        // 28 ("4").
        while (bits >= 5) {
            out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp) return std::nullopt;
        char32_t c = *cp;
        if (c == ' ' || c == '-' || c == '=') continue;
        std::uint32_t value;
        if (c >= 'a' && c <= 'z') value = c - 'a';
        else if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= '2' && c <= '7') value = c - '2' + 26;
        else return std::nullopt;
        // At most seven bits wait before a character adds five, so twelve bits are all that must
        // be kept.
        buffer = ((buffer << 5) | value) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    // Leftover bits short of a byte are dropped: "74" gives 0xff and loses two bits, and a single
    // letter gives an empty result rather than none.
    return out;
}

std::string random_bytes(std::size_t n) {
    std::string out;
    while (out.size() < n) out += random_uuid_bytes();
    out.resize(n);
    return out;
}

std::vector<std::string> new_recovery_codes(std::size_t count) {
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < count; ++i) {
        std::string raw = random_bytes(12);
        std::string code;
        for (std::size_t j = 0; j < raw.size(); ++j) {
            if (j == 4 || j == 8) code.push_back('-');
            code.push_back(kRecoveryAlphabet[static_cast<unsigned char>(raw[j]) % 36]);
        }
        codes.push_back(std::move(code));
    }
    return codes;
}

std::string keep_alnum(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

std::string normalize_recovery_code(std::string_view text) { return ascii_lower(keep_alnum(text)); }

std::vector<std::string> hash_recovery_codes(const std::vector<std::string>& codes) {
    std::vector<std::string> hashes;
    hashes.reserve(codes.size());
    // Hashing the normalized form lets a code typed in capitals or without dashes match, provided
    // the typed text goes through the same normalization.
    for (const auto& code : codes) hashes.push_back(sha256_hex(normalize_recovery_code(code)));
    return hashes;
}

}  // namespace vuo
