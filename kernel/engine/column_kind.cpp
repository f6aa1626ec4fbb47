#include "kernel/engine/column_kind.h"

#include <cmath>
#include <optional>
#include <unordered_set>

#include "kernel/numbers.h"
#include "kernel/text.h"

namespace vuo {

// A value as a finite number, or none. Booleans count as 0 and 1.
static std::optional<double> number_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (v.is_string()) {
        auto d = parse_number_text(trim_white(v.get_ref<const std::string&>()), false);
        if (d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

ColumnProfile column_kind(const std::string& name, const std::vector<Json>& values) {
    ColumnProfile p;
    p.name = name;
    std::size_t numbers = 0;
    bool whole = true;
    std::unordered_set<std::string> seen;
    for (const auto& v : values) {
        if (auto d = number_of(v)) {
            ++numbers;
            // Integers read as JSON numbers are whole by construction; only a fraction breaks it.
            if (!v.is_number_integer() && std::trunc(*d) != *d) whole = false;
        }
        seen.insert(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    p.distinct = seen.size();
    p.numeric = !values.empty() && 10 * numbers >= 9 * values.size();
    if (p.numeric) p.kind = whole && p.distinct <= 10 ? "label" : "numeric";
    else p.kind = p.distinct >= 1 && p.distinct <= 20 ? "label" : "text";
    return p;
}

}  // namespace vuo
