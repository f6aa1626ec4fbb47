#pragma once
// Spectral indices: the normalised difference of two bands, named by a word ("ndvi", "ndwi") or written out
// as nd(first,second), with band roles resolved through a `band_names` object.
#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct IndexFormula {
    std::string label;  // the text trimmed and lower-cased
    std::size_t first = 0, second = 0;  // band positions counted from 0
};

// `band_names` may be any JSON value (null when absent); the picture models pass their own band count.
Result<IndexFormula> index_formula(std::string_view text, const Json& band_names, std::size_t band_count);
Result<std::size_t> resolve_band_role(std::string_view role, const Json& band_names, std::size_t band_count,
                                      std::string_view label);
// NaN when either value is NaN or their sum is 0.
double normalised_difference(double first, double second);

}  // namespace vuo
