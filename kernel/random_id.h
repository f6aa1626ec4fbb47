#pragma once
// New random identifiers: the bytes of a version-4 UUID and the hexadecimal form that ids, tokens and
// digests are written in.
#include <cstddef>
#include <string>
#include <string_view>

namespace vuo {

// The 16 bytes of a new random version-4 UUID. The program stops when the random source cannot be read.
std::string random_uuid_bytes();
// n such runs of 16 bytes, one after another.
std::string random_uuid_bytes_run(std::size_t n);

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::string_view bytes);

}  // namespace vuo
