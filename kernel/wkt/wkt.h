#pragma once
// Well-Known Text in longitude and latitude: the seven classic shapes, two dimensions.
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// A GeoJSON geometry object, or invalid "WKT: <reason> (at character N)", N counting code points from 1
// after trimming and after the SRID prefix.
Result<Json> parse_wkt(std::string_view text);

// The WKT of a geometry or of a Feature's geometry; the structure is checked, the values are not.
Result<std::string> geometry_to_wkt(const Json& value);

// The shortest decimal form that reads back, without an exponent (1e21 with 22 digits, -0 as "-0").
std::string wkt_number(double value);

}  // namespace vuo
