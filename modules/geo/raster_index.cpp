#include "modules/geo/raster_index.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel/text.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Decimal digits with at most one leading "+"; nothing past 64 bits.
std::optional<std::uint64_t> band_number_text(std::string_view role) {
    if (!role.empty() && role.front() == '+') role.remove_prefix(1);
    if (role.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : role) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<std::uint64_t> band_number_named(std::string_view role, const Json& band_names) {
    if (!band_names.is_object()) return std::nullopt;
    auto it = band_names.find(unicode_lower(role));
    if (it == band_names.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        // 2^64 is the first double past the unsigned range.
        if (std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 18446744073709551616.0)
            return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

Result<std::size_t> resolve_band_role(std::string_view role, const Json& band_names, std::size_t band_count,
                                      std::string_view label) {
    role = trim_white(role);
    auto number = band_number_text(role);
    if (!number) number = band_number_named(role, band_names);
    if (!number) {
        std::string r(role);
        return invalid("the index " + std::string(label) + " needs a band called \"" + r +
                       "\". Say which band it is, for example band_names {\"" + r + "\": 3}");
    }
    if (*number < 1 || *number > band_count)
        return invalid("the index " + std::string(label) + " uses band " + std::to_string(*number) +
                       ", but the picture has " + std::to_string(band_count) + " band" +
                       (band_count == 1 ? "" : "s"));
    return static_cast<std::size_t>(*number - 1);
}

Result<IndexFormula> index_formula(std::string_view text, const Json& band_names, std::size_t band_count) {
    IndexFormula f;
    f.label = unicode_lower(trim_white(text));
    std::string_view first, second;
    std::string_view label = f.label;
    if (label == "ndvi") {
        first = "nir", second = "red";
    } else if (label == "ndwi") {
        first = "green", second = "nir";
    } else if (label.size() > 3 && label.substr(0, 3) == "nd(" && label.back() == ')' &&
               label.substr(3, label.size() - 4).find(',') != std::string_view::npos) {
        auto inner = label.substr(3, label.size() - 4);
        auto comma = inner.find(',');
        first = trim_white(inner.substr(0, comma));
        second = trim_white(inner.substr(comma + 1));
    } else {
        return invalid("the index \"" + std::string(text) +
                       "\" is not known. Use ndvi, ndwi, or nd(first,second) such as nd(nir,red) for "
                       "(first - second) / (first + second)");
    }
    auto a = resolve_band_role(first, band_names, band_count, f.label);
    if (!a) return a.error();
    auto b = resolve_band_role(second, band_names, band_count, f.label);
    if (!b) return b.error();
    f.first = *a;
    f.second = *b;
    return f;
}

double normalised_difference(double first, double second) {
    if (std::isnan(first) || std::isnan(second)) return std::numeric_limits<double>::quiet_NaN();
    double sum = first + second;
    if (sum == 0) return std::numeric_limits<double>::quiet_NaN();
    return (first - second) / sum;
}

// This area declares nothing yet; its resources, commands and hooks arrive with its own work.
void register_raster_index(Registry&) {}

}  // namespace vuo
