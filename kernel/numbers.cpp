/*
 * Reads whole numbers and decimals out of text, and turns doubles into text or integers. Both
 * integer readers strip their sign and leave the digits to one shared helper that refuses
 * overflow, so the signed reader has only its narrower range left to check. The decimal reader
 * walks the grammar by hand, lets std::from_chars compute the value, and falls back on the digit
 * positions it recorded when the result does not fit a double.
 */
#include "kernel/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "kernel/text.h"

namespace vuo {

static std::optional<std::uint64_t> digits_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161 the digit 5 gives exactly the largest number and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::int64_t> parse_int64_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto magnitude = digits_value(text);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > max + 1) return std::nullopt;
        // The magnitude 9223372036854775808 does not fit the signed type, so it cannot be cast and
        // then negated like the smaller ones.
        if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_uint64_text(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return digits_value(text);
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> parse_number_text(std::string_view text, bool words) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (words) {
        std::string word = ascii_lower(text.substr(i));
        if (word == "inf" || word == "infinity")
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    }

    // Check the grammar first: std::from_chars alone would also take the words and other spellings.
    std::size_t int_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    std::size_t int_end = i;
    // Without a point the fraction stays an empty range, which the digit check below relies on.
    std::size_t frac_begin = i, frac_end = i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        frac_begin = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        frac_end = i;
    }
    // "5." and ".5" pass; "", "+" and "." are refused. From here on the text is not empty, so
    // text[0] may be read.
    if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        std::size_t exp_begin = i;
        while (i < text.size() && is_digit(text[i])) {
            // Saturate: beyond this the value is infinity or zero anyway.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == exp_begin) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    // std::from_chars refuses a leading "+", so start after it.
    std::size_t start = text[0] == '+' ? 1 : 0;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc() && ptr == text.data() + text.size()) return value;
    // std::from_chars leaves value untouched here and does not say whether the number was too
    // large or too small.
    if (ec != std::errc::result_out_of_range) return std::nullopt;

    // Out of range: decide by the decimal exponent of the first non-zero digit.
    std::int64_t lead = 0;
    bool found = false;
    std::int64_t int_len = static_cast<std::int64_t>(int_end - int_begin);
    for (std::size_t k = int_begin; k < int_end; ++k) {
        if (text[k] != '0') {
            // For "123e400" the first digit stands at exponent 2, and 2 + 400 is above 0:
            // infinity.
            lead = int_len - 1 - static_cast<std::int64_t>(k - int_begin);
            found = true;
            break;
        }
    }
    if (!found) {
        for (std::size_t k = frac_begin; k < frac_end; ++k) {
            if (text[k] != '0') {
                // For "0.001e-400" it stands at exponent -3, and -3 - 400 is below 0: zero.
                lead = -1 - static_cast<std::int64_t>(k - frac_begin);
                found = true;
                break;
            }
        }
    }
    double magnitude = (found && lead + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

std::string plain_decimal_text(double value) {
    // The longest doubles need a little under 330 characters in this form.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::int64_t saturating_int64(double value) {
    if (std::isnan(value)) return 0;
    // The literal rounds to 2^63, the first double past the range, so the comparison must include
    // equality: casting that value would be undefined.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace vuo
