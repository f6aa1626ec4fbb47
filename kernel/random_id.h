#pragma once
// New random identifiers: the bytes of a version-4 UUID and the hexadecimal form that ids, tokens and
// digests are written in.
#include <string>
#include <string_view>

namespace vuo {

// The 16 bytes of a new random version-4 UUID. The program stops when the random source cannot be read.
std::string random_uuid_bytes();

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::string_view bytes);

}  // namespace vuo
