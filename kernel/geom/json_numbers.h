#pragma once
// Reading the numbers of a JSON array, as coordinate pairs and boxes are read everywhere.
#include <vector>

#include "kernel/json.h"

namespace vuo {

// The numbers among the elements, in order, as 64-bit floats; everything else is skipped.
std::vector<double> json_number_list(const Json& value);
// The same, also taking texts that read wholly as a decimal number.
std::vector<double> json_number_text_list(const Json& value);

}  // namespace vuo
