#pragma once
// How a user's band text or a band list item names a band of a picture, and the statistics of sampled values.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"

namespace vuo {

// "3", " band 3 ", "Band3", "+3", "03" name band index 2; none or blank is band 0.
Result<std::uint32_t> parse_band_ref(const Picture& picture, std::optional<std::string_view> text);
// One item of a "bands" list: a whole number ≥ 0 or a text.
Result<std::uint32_t> band_ref_from_json(const Picture& picture, const Json& item);
// A band number a trained model reads.
Result<std::uint32_t> model_band_ref(const Picture& picture, std::uint64_t band);

struct BandStats {
    std::uint64_t count = 0;  // values that are not NaN (infinities count)
    std::optional<double> min, max, mean, p2, p98;
    // The smallest and largest finite values, so stretches stay finite when the band holds infinities.
    std::optional<double> finite_min, finite_max;
};

BandStats band_stats(const std::vector<double>& values);
std::vector<BandStats> band_stats_list(const std::vector<std::vector<double>>& lists);
// (low, width) per list: p2 and p98 − p2, with 0 and 1 where they are missing or flat.
std::vector<std::pair<double, double>> band_stretch(const std::vector<std::vector<double>>& lists);

}  // namespace vuo
