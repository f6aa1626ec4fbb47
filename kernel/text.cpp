#include "kernel/text.h"

#include <cstdint>
#include <cstring>

namespace vuo {

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (pos + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
    for (int i = 1; i <= extra; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += extra + 1;
    return cp;
}

bool valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Runs of ASCII are passed over eight bytes at a time.
        while (pos + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + pos, 8);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos >= s.size()) break;
        if (!next_code_point(s, pos)) return false;
    }
    return true;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t p = start;
        auto cp = next_code_point(s, p);
        if (!cp || !is_white_space(*cp)) break;
        start = p;
    }
    // Ending in an ASCII character that is no white space, the walk below would stop at the end whatever lies
    // between (an invalid sequence keeps the rest too), so it is not needed.
    if (start < s.size()) {
        auto last = static_cast<unsigned char>(s.back());
        if (last < 0x80 && !is_white_space(last)) return s.substr(start);
    }
    // Walk forward remembering where the last non-space code point ends.
    std::size_t end = start;
    std::size_t p = start;
    while (p < s.size()) {
        auto cp = next_code_point(s, p);
        if (!cp) { end = s.size(); break; }
        if (!is_white_space(*cp)) end = p;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_white(s).empty(); }

std::size_t code_point_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

namespace {

// The length of the well-formed part of the sequence starting at pos (Unicode's "maximal subpart"), and
// whether it is a whole code point. Bytes past the end count as missing.
struct Utf8Step {
    std::size_t length;
    bool whole;
};

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {1, true};
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) extra = 1;
    else if (b0 == 0xE0) { extra = 2; lo = 0xA0; }
    else if (b0 == 0xED) { extra = 2; hi = 0x9F; }
    else if (b0 >= 0xE1 && b0 <= 0xEF) extra = 2;
    else if (b0 == 0xF0) { extra = 3; lo = 0x90; }
    else if (b0 == 0xF4) { extra = 3; hi = 0x8F; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) extra = 3;
    else return {1, false};
    std::size_t n = 1;
    for (int i = 0; i < extra; ++i) {
        if (pos + n >= s.size()) return {n, false};
        auto b = static_cast<unsigned char>(s[pos + n]);
        if (b < lo || b > hi) return {n, false};
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return {n, true};
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto step = utf8_step(bytes, pos);
        if (step.whole) out.append(bytes.substr(pos, step.length));
        else out.append("\xEF\xBF\xBD");
        pos += step.length;
    }
    return out;
}

std::size_t utf8_open_tail(std::string_view bytes) {
    std::size_t start = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    for (std::size_t pos = start; pos < bytes.size(); ++pos) {
        if ((static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80) continue;
        auto step = utf8_step(bytes, pos);
        if (!step.whole && pos + step.length == bytes.size()) return bytes.size() - pos;
    }
    return 0;
}

bool looks_like_json(std::string_view text) { return !text.empty() && (text[0] == '[' || text[0] == '{'); }

}  // namespace vuo
