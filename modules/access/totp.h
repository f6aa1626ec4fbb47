#pragma once
// Time-based one-time codes as authenticator apps show them (HMAC-SHA-1, 30-second steps), the Base32 text
// of their shared secret, and recovery codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuo {

inline constexpr std::uint64_t kTotpStepSeconds = 30;
inline constexpr unsigned kTotpDigits = 6;

// The code of the step holding `time`, with `digits` decimal digits (at most 9), zero-padded.
std::string totp_code(std::string_view secret, std::uint64_t time, unsigned digits);

struct TotpCheck {
    bool accepted = false;
    std::uint64_t step = 0;  // the step that matched, else the last one tried
};

// Tries the steps after, at and before the current one, in that order, skipping every step that is not
// later than `last_step` so a code works once. The code is compared exactly and in constant time.
TotpCheck check_totp(std::string_view secret, std::string_view code, std::uint64_t time,
                     std::optional<std::uint64_t> last_step = std::nullopt);

// RFC 4648 alphabet, upper case, never padded.
std::string base32_encode(std::string_view bytes);
// Case-insensitive; spaces, "-" and "=" are skipped; any other character outside the alphabet gives none.
std::optional<std::string> base32_decode(std::string_view text);

// n bytes gathered from new random UUIDs.
std::string random_bytes(std::size_t n);

// Display form "xxxx-xxxx-xxxx" over a-z and 0-9.
std::vector<std::string> new_recovery_codes(std::size_t count);
// The ASCII letters and digits of the text, in order.
std::string keep_alnum(std::string_view text);
// keep_alnum with ASCII capitals lowered: the form that is hashed.
std::string normalize_recovery_code(std::string_view text);
std::vector<std::string> hash_recovery_codes(const std::vector<std::string>& codes);

}  // namespace vuo
