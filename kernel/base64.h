#pragma once
// Standard Base64 (A-Z, a-z, 0-9, "+", "/") without "=" padding, both ways.
#include <optional>
#include <string>
#include <string_view>

namespace vuo {

std::string base64_unpadded(std::string_view bytes);

// Refuses padding, characters outside the alphabet, a length that leaves a lone character and left-over
// bits that are not zero, so every byte string has exactly one accepted text.
std::optional<std::string> decode_base64_unpadded(std::string_view text);

}  // namespace vuo
