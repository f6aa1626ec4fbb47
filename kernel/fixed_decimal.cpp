/*
 * Writes a number as decimal text by scaling it to whole units of the last digit and splitting
 * those with integer division. Numbers too large for that go through std::to_chars.
 */
#include "kernel/fixed_decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace vuo {

std::string fixed_decimal_text(double value, int digits) {
    digits = digits < 0 ? 0 : digits > 9 ? 9 : digits;
    if (!std::isfinite(value)) value = 0;
    double scale = std::pow(10.0, digits);
    double rounded = std::round(value * scale);
    char buf[400];
    // Below 2^53 a double holds each whole number exactly, so the cast to an integer loses
    // nothing.
    if (std::fabs(rounded) < 9007199254740992.0) {
        // Whole units of the last digit, so the text never shows the binary value's own rounding.
        auto units = static_cast<std::int64_t>(rounded);
        bool negative = units < 0;
        std::uint64_t magnitude = units < 0 ? static_cast<std::uint64_t>(-units) : static_cast<std::uint64_t>(units);
        auto whole = magnitude / static_cast<std::uint64_t>(scale);
        auto part = magnitude % static_cast<std::uint64_t>(scale);
        std::string text = negative ? "-" : "";
        text += std::to_string(whole);
        if (digits > 0) {
            std::string fraction = std::to_string(part);
            // Leading zeros of the fraction are put back: 3.05 with two digits is 305 units, whole
            // 3 and part 5, padded to "05".
            text += "." + std::string(static_cast<std::size_t>(digits) - fraction.size(), '0') + fraction;
        }
        return text;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace vuo
