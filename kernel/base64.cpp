/*
 * Encodes by packing three bytes into 24 bits and cutting them into four 6-bit indexes, and
 * decodes by collecting 6 bits per character and releasing a byte whenever 8 are there. The
 * URL-safe pair only swaps two characters around the standard functions, so length and strictness
 * rules live in one place.
 */
#include "kernel/base64.h"

#include <cstdint>

namespace vuo {

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_unpadded(std::string_view bytes) {
    std::string out;
    // The exact output length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" gives the indexes 19, 22, 5 and 46, so "TWFu". The cast through uint8_t stops a
        // negative char from spreading its sign into the higher bits.
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                          std::uint32_t(std::uint8_t(bytes[i + 2]));
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing low bits are zero, so "M" becomes "TQ"; the decoder insists on those zeros.
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

static int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decode_base64_unpadded(std::string_view text) {
    // One lone character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // "TR" leaves the four bits 0001 and is refused, while "TQ" leaves zeros and gives "M".
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string base64url_unpadded(std::string_view bytes) {
    std::string out = base64_unpadded(bytes);
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        // Refused before the swap; otherwise "+" and "-" would both decode to the same bytes.
        if (c == '+' || c == '/') return std::nullopt;
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return decode_base64_unpadded(standard);
}

}  // namespace vuo
