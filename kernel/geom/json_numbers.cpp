/*
 * Three readers turn a JSON array into doubles through the shared json_number_as_double and differ
 * in how they treat any other element: skip it, try it as text, or give up the whole list.
 */
#include "kernel/geom/json_numbers.h"

#include <cmath>

#include "kernel/geom/position_read.h"
#include "kernel/numbers.h"

namespace vuo {

std::vector<double> json_number_list(const Json& value) {
    std::vector<double> out;
    if (!value.is_array()) return out;
    double d;
    for (const auto& item : value)
        if (json_number_as_double(item, d)) out.push_back(d);
    return out;
}

std::vector<double> json_number_text_list(const Json& value) {
    std::vector<double> out;
    if (!value.is_array()) return out;
    double d;
    for (const auto& item : value) {
        if (json_number_as_double(item, d)) {
            out.push_back(d);
        } else if (item.is_string()) {
            auto parsed = parse_number_text(item.get_ref<const std::string&>(), false);
            // A text whose value is not finite is skipped, like one that does not parse.
            if (parsed && std::isfinite(*parsed)) out.push_back(*parsed);
        }
    }
    return out;
}

std::optional<std::vector<double>> strict_json_number_list(const Json& list) {
    std::vector<double> out;
    // The two readers above give an empty list here instead.
    if (!list.is_array()) return std::nullopt;
    out.reserve(list.size());
    double d;
    for (const auto& item : list) {
        // So [1, "2", 3] gives none, where json_number_list gives 1 and 3.
        if (!json_number_as_double(item, d)) return std::nullopt;
        out.push_back(d);
    }
    return out;
}

}  // namespace vuo
