#pragma once
// The {{name}} blanks of report blocks and the display text of any value: what a table cell, a kpi figure,
// a chart label or a filled blank shows. Shortening a text with "…" is kernel/text.h's truncate_text.
#include <string>
#include <string_view>

#include "kernel/json.h"

namespace vuo {

// A copy of `value` in which every string has each blank replaced by the text of its variable (nothing
// when the name finds none). Keys are never filled; a string always stays a string.
Json fill_report_placeholders(const Json& value, const Json& variables);

// The value under a dotted name: object keys, or list indexes from 0 (digits with one optional "+").
// Empty parts are skipped, so "." names the variables themselves. Null when the name finds nothing; else
// a pointer into `variables`.
const Json* lookup_variable(const Json& variables, std::string_view name);

// null "", booleans "true"/"false", numbers through number_text, strings as they are, lists and objects
// as compact JSON with keys in ascending order.
std::string value_text(const Json& value);

// Rounded to 4 decimals (halves away from zero) and written as the shortest plain decimal; "" when not
// finite. A value that rounds to zero is "0", never "-0"; one too large to hold 4 decimals stays as it is.
std::string number_text(double value);

}  // namespace vuo
