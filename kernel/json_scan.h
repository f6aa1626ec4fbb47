#pragma once
// The pieces of JSON's grammar that the direct readers of our own stored text share. Each steps `at` over
// what it reads, or answers false at the first character it does not take; the readers then leave the text
// to the general parser.
#include <string_view>

#include "kernel/text.h"

namespace vuo::json_scan {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline void skip_space(const char*& at, const char* end) {
    while (at != end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
}

// A number as JSON writes one; `whole` says it has neither a fraction nor an exponent.
inline bool number(const char*& at, const char* end, bool& whole) {
    whole = true;
    if (at != end && *at == '-') ++at;
    if (at == end) return false;
    if (*at == '0') {
        ++at;
    } else if (is_digit(*at)) {
        while (at != end && is_digit(*at)) ++at;
    } else {
        return false;
    }
    if (at != end && *at == '.') {
        ++at;
        if (at == end || !is_digit(*at)) return false;
        while (at != end && is_digit(*at)) ++at;
        whole = false;
    }
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        if (at != end && (*at == '+' || *at == '-')) ++at;
        if (at == end || !is_digit(*at)) return false;
        while (at != end && is_digit(*at)) ++at;
        whole = false;
    }
    return true;
}

// A string without escapes or control characters, in valid UTF-8, as its text; `at` is on its opening quote.
inline bool plain_string(const char*& at, const char* end, std::string_view& out) {
    if (at == end || *at != '"') return false;
    const char* start = ++at;
    bool wide = false;
    while (at != end && *at != '"') {
        const auto c = static_cast<unsigned char>(*at);
        if (c == '\\' || c < 0x20) return false;
        wide = wide || c >= 0x80;
        ++at;
    }
    if (at == end) return false;
    out = std::string_view(start, std::size_t(at - start));
    ++at;
    return !wide || valid_utf8(out);
}

}  // namespace vuo::json_scan
