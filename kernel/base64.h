#pragma once
// Base64 without "=" padding, both ways: the standard alphabet and the URL-safe one.
#include <optional>
#include <string>
#include <string_view>

namespace vuo {

std::string base64_unpadded(std::string_view bytes);

// Refuses padding, characters outside the alphabet, a length that leaves a lone character and left-over
// bits that are not zero, so every byte string has exactly one accepted text.
std::optional<std::string> decode_base64_unpadded(std::string_view text);

// The URL and file-name safe alphabet ("-" and "_" for "+" and "/"), also without padding and as strict.
std::string base64url_unpadded(std::string_view bytes);
std::optional<std::string> decode_base64url_unpadded(std::string_view text);

}  // namespace vuo
