#pragma once
// One-time secrets: their form, and the digest under which they are stored.
#include <string>
#include <string_view>

#include "kernel/random_id.h"

namespace vuo {

// A new random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// "vuo_" and the hexadecimal digits of two new random UUIDs: 68 characters. Only its sha256_hex is stored.
std::string new_token();

}  // namespace vuo
