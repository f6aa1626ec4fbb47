/*
 * Decodes UTF-8 by hand into UTF-16 with a closing 0 unit. The lead byte sets how many
 * continuation bytes must follow and the smallest value that length may encode; a sequence failing
 * a test yields U+FFFD and the scan moves on by one byte.
 */
#include "launcher/wide_text.h"

#include <cstdint>

namespace vuo::launcher {

std::u16string to_wide_nul(std::string_view text) {
    std::u16string out;
    out.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t length = 1;
        std::size_t needed = 0;
        std::uint32_t min = 0;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            needed = 1, min = 0x80, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2, min = 0x800, cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3, min = 0x10000, cp = b & 0x07;
        }
        if (needed) {
            // The index of the last byte needed must lie inside the text, so a sequence cut off at
            // the end is never read past it.
            bool whole = i + needed < text.size();
            for (std::size_t k = 1; whole && k <= needed; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) whole = false;
                else cp = (cp << 6) | (c & 0x3F);
            }
            // Overlong forms, surrogates and values past U+10FFFF are not characters.
            if (whole && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) length = needed + 1;
            else cp = 0xFFFD;
        }
        // U+1F600 less 0x10000 is 0xF600, which splits into the pair D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    out += u'\0';
    return out;
}

}  // namespace vuo::launcher
