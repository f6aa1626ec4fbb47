#pragma once
// Reading the numbers of a JSON array, as coordinate pairs and boxes are read everywhere.
#include <optional>
#include <vector>

#include "kernel/json.h"

namespace vuo {

// The numbers among the elements, in order, as 64-bit floats; everything else is skipped.
std::vector<double> json_number_list(const Json& value);
// The same, also taking texts that read wholly as a decimal number.
std::vector<double> json_number_text_list(const Json& value);
// Every element as a 64-bit float, or none as soon as one element is not a number (a box or a list of
// weights must not quietly lose a member); an empty list gives an empty list.
std::optional<std::vector<double>> strict_json_number_list(const Json& list);

}  // namespace vuo
