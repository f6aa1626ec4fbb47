#pragma once
// The one reading of a GeoJSON position from JSON, shared by the geometry files.
#include "kernel/geom/geometry.h"
#include "kernel/json.h"

namespace vuo {

inline bool json_number_as_double(const Json& v, double& out) {
    switch (v.type()) {
        case Json::value_t::number_float: out = v.get_ref<const Json::number_float_t&>(); return true;
        case Json::value_t::number_integer: out = static_cast<double>(v.get_ref<const Json::number_integer_t&>()); return true;
        case Json::value_t::number_unsigned: out = static_cast<double>(v.get_ref<const Json::number_unsigned_t&>()); return true;
        default: return false;
    }
}

// An array of at least two elements whose first two are numbers.
// Indexes the array itself: the checked accessors cost a call each on every position of large shapes.
inline bool read_position(const Json& v, Position& out) {
    if (!v.is_array()) return false;
    const auto& items = v.get_ref<const Json::array_t&>();
    if (items.size() < 2) return false;
    return json_number_as_double(items[0], out.x) && json_number_as_double(items[1], out.y);
}

}  // namespace vuo
