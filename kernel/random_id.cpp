#include "kernel/random_id.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace vuo {

std::string random_uuid_bytes() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::fputs("the system's random-number source cannot be read\n", stderr);
        std::abort();
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string lower_hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace vuo
