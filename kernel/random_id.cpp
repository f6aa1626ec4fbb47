/*
 * Fills a string with OpenSSL random bytes in bounded draws, then stamps the UUID version and
 * variant into each group of 16; the hexadecimal writer works separately on whatever bytes it is
 * given.
 */
#include "kernel/random_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vuo {

std::string random_uuid_bytes() { return random_uuid_bytes_run(1); }

std::string random_uuid_bytes_run(std::size_t n) {
    // Few draws for the whole run: each draw asks the process id again to notice a fork.
    constexpr std::size_t kDraw = std::size_t{1} << 20;
    std::string out(16 * n, '\0');
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t at = 0; at < out.size(); at += kDraw) {
        const std::size_t size = std::min(kDraw, out.size() - at);
        // RAND_bytes takes its length as an int; a draw of at most 1 MiB keeps the cast in range
        // however large n is.
        if (RAND_bytes(b + at, static_cast<int>(size)) != 1) {
            std::fputs("the system's random-number source cannot be read\n", stderr);
            std::abort();
        }
    }
    for (std::size_t at = 0; at < out.size(); at += 16) {
        // The low four bits stay random: 0xAB becomes 0x4B. In byte 8 six bits stay: 0xFF becomes
        // 0xBF.
        b[at + 6] = static_cast<unsigned char>((b[at + 6] & 0x0F) | 0x40);
        b[at + 8] = static_cast<unsigned char>((b[at + 8] & 0x3F) | 0x80);
    }
    return out;
}

std::string lower_hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xF3 would otherwise shift as a negative number and
        // index before the table.
        auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace vuo
