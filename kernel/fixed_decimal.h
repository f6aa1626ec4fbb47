#pragma once
// Numbers written with a fixed number of digits after the point, for drawings and other fixed-width output.
#include <string>

namespace vuo {

// The value with exactly `digits` digits after the point (0 to 9), halves rounded away from zero: 2.45 with one
// digit gives "2.5", -0.05 gives "-0.1", -0.04 gives "0.0". A value that is not finite is written as 0.
std::string fixed_decimal_text(double value, int digits);

}  // namespace vuo
