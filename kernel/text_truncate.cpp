/*
 * Both cuts walk by next_code_point and step one byte over malformed input, so no well-formed
 * character is split.
 */
#include "kernel/text.h"

namespace vuo {

std::string truncate_text(std::string_view text, std::size_t n) {
    if (code_point_length(text) <= n) return std::string(text);
    std::size_t pos = 0;
    // With n = 3, "abcd" keeps two code points and becomes "ab…".
    for (std::size_t kept = 0; kept + 1 < n && pos < text.size(); ++kept) {
        if (!next_code_point(text, pos)) ++pos;
    }
    return std::string(text.substr(0, pos)) + "\u2026";
}

std::string first_code_points(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t kept = 0; kept < n && pos < text.size(); ++kept) {
        if (!next_code_point(text, pos)) ++pos;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace vuo
