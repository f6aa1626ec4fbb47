#pragma once
// Text helpers shared by every area: UTF-8 checks and the Unicode White_Space set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vuo {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Decodes the code point starting at pos and advances pos; none on malformed input.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Membership in the Unicode White_Space property.
bool is_white_space(char32_t cp);

// A letter (Unicode Alphabetic) or a number (Nd, Nl, No): the word character of the word rules.
bool alphanumeric(char32_t cp);

// Removes leading and trailing White_Space; the text is assumed to be valid UTF-8.
std::string_view trim_white(std::string_view text);

// True when the text is empty or holds only White_Space.
bool is_blank(std::string_view text);

// The number of code points of valid UTF-8 text.
std::size_t code_point_length(std::string_view text);

// A-Z become a-z; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing in the root locale (final sigma included). Malformed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD, one per maximal ill-formed part (a
// sequence cut at the end of the bytes included), so any file becomes text.
std::string repair_utf8(std::string_view bytes);

// How many bytes at the end of a chunk begin a sequence that the next chunk may complete (0 to 3). A
// streaming reader repairs the rest and carries these over.
std::size_t utf8_open_tail(std::string_view bytes);

// The first character (not byte) is "[" or "{"; nothing is skipped and an empty text gives false.
bool looks_like_json(std::string_view text);

// A text of at most n code points stays; a longer one becomes its first n - 1 code points and "…".
std::string truncate_text(std::string_view text, std::size_t n);

// The first n code points, cut without a mark (a malformed byte counts as one).
std::string first_code_points(std::string_view text, std::size_t n);

}  // namespace vuo
