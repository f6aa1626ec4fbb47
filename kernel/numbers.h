#pragma once
// Strict readers of number texts: nothing but the number may stand in the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vuo {

// One optional "+" or "-", then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64_text(std::string_view text);

// One optional "+", then decimal digits only, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_uint64_text(std::string_view text);

// An optional sign, digits with at most one point and at least one digit, then an optional exponent
// ("e" or "E", an optional sign, at least one digit). With `words`, "inf", "infinity" and "nan" in any case
// and with an optional sign read as infinity or NaN. A too large exponent reads as infinity, a too small one as 0.
std::optional<double> parse_number_text(std::string_view text, bool words);

// The shortest plain decimal that reads back as the same double: no exponent and no ".0" (2, 0.5, 0.000001,
// 1000000), so messages never show "1e+06". "0" when the value cannot be written.
std::string plain_decimal_text(double value);

// A double turned into a signed 64-bit integer toward zero, saturating: NaN gives 0, values beyond the range
// give its nearest end.
std::int64_t saturating_int64(double value);

}  // namespace vuo
