#pragma once
// One-time secrets: their form, and the digest under which they are stored.
#include <string>
#include <string_view>

namespace vuo {

// The 16 bytes of a new random version-4 UUID.
std::string random_uuid_bytes();
// The same, written as 32 lower-case hexadecimal digits without hyphens.
std::string random_uuid_hex();

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// "vuo_" and the hexadecimal digits of two new random UUIDs: 68 characters. Only its sha256_hex is stored.
std::string new_token();

}  // namespace vuo
