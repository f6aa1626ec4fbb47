#pragma once
// Stored passwords: "pbkdf2-sha256$<count>$<salt>$<key>" with unpadded Base64 salt and key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vuo {

// PBKDF2 with HMAC-SHA-256 (RFC 8018). A count of 0 works as 1; a length of 0 gives no bytes.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t count, std::size_t length);

// A fresh 16-byte salt and a 32-byte key.
std::string hash_password(std::string_view password, std::uint32_t iterations);

// False for any stored text that is not well formed; the key comparison takes the same time wherever the
// bytes differ.
bool verify_password(std::string_view password, std::string_view stored);

// Made once per process, with the count of its first call; later calls answer the same text whatever
// count they pass. Checking a password against it costs what checking a real one costs.
const std::string& dummy_password_hash(std::uint32_t iterations);

// How many key derivations this process has run; tests count them instead of timing sign-ins.
std::uint64_t password_derivations();

// 20 ASCII letters and digits.
std::string random_password();

// The first 20 ASCII letters and digits of the text, in order.
std::string keep_alnum_20(std::string_view text);

// The fewest characters (not bytes) a password may have.
inline constexpr std::size_t kMinPasswordChars = 10;

}  // namespace vuo
