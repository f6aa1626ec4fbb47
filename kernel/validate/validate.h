#pragma once
// Checking and normalising values by their field kind.
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// partial: an update (only the given fields are tested, no defaults). readonly_allowed: only the system
// actor sets read-only fields of documents; arguments always may.
Result<Json> validate_doc(const std::vector<Field>& fields, const Json& body, bool partial, bool readonly_allowed,
                          const std::string& label);
// Null counts as an empty object; any other non-object is "<label>: arguments must be a JSON object".
Result<Json> validate_arguments(const std::vector<Field>& fields, const Json& args, const std::string& label);
// The normalised value, or an Error whose message does not yet name the field.
Result<Json> validate_field_value(const Field& field, const Json& value);
Result<std::string> value_as_text(const Json& value);
// The most positions one GeoJSON value may hold.
inline constexpr std::size_t kMaxGeoJsonPoints = 500'000;
Result<void> validate_geojson(const Json& value, std::size_t& points, int depth);
Result<void> validate_geojson(const Json& value);

}  // namespace vuo
