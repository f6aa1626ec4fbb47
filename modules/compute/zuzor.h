#pragma once
// The settings an optimizer run may try ("zuzor"): lists of values or ranges, the combinations of a grid
// search in a fixed order, and the seeded draws of a random search, so one seed repeats one search.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxZuzorValues = 500;

// Either a list of values (1 to 500, any JSON) or a range min <= max (min > 0 on a log scale) that only a
// random search can use.
struct SettingZuzor {
    bool range = false;
    Json values = Json::array();
    double min = 0;
    double max = 0;
    bool log = false;
};

// The settings in ascending byte order of their names.
struct SearchZuzor {
    std::vector<std::pair<std::string, SettingZuzor>> settings;
};

// The published SplitMix64: the state is the seed, one step per draw.
struct SplitMix64 {
    std::uint64_t state = 0;
    std::uint64_t next();
    // (next >> 11) x 2^-53, in [0, 1).
    double uniform();
};

Result<SettingZuzor> parse_search_zuzor(const std::string& name, const Json& value);
Result<SearchZuzor> parse_zuzor(const Json& zuzor);
// The values min, min + step, ... up to max (at most 500): whole numbers when min, max and step all are.
Result<SettingZuzor> step_values(const std::string& name, const Json& min, const Json& max, const Json& step);

// Item `index` of a list; a range's min.
Json zuzor_value_at(const SettingZuzor& setting, std::size_t index);
// The product of the list lengths (a range counts as one), saturating.
std::uint64_t grid_size(const SearchZuzor& space);
// Combination k as a mixed-radix number whose fastest digit is the first setting by name.
Json grid_settings(const SearchZuzor& space, std::uint64_t k);
Json draw_zuzor_value(const SettingZuzor& setting, SplitMix64& random);
Json random_settings(const SearchZuzor& space, SplitMix64& random);

}  // namespace vuo
