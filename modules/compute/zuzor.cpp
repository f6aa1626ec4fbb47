/*
 * Reads the settings an optimizer may try from JSON and turns them into concrete combinations.
 * Parsing makes each setting a list of values, given or stepped, or an open range, and rejects bad
 * input with a message naming the setting. A grid search then takes grid_size and asks
 * grid_settings for each index below it, while a random search passes one SplitMix64 through its
 * draws, so the order of the calls decides the values. The functions that pick values rely on
 * parsed settings, whose lists are never empty.
 */
#include "modules/compute/zuzor.h"

#include <cmath>
#include <limits>

namespace vuo {

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

bool is_int64(const Json& v) {
    // An unsigned number also passes is_number_integer, so its size has to be checked first: one
    // above INT64_MAX is treated as a double instead.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    return v.is_number_integer();
}

Json finite_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

std::uint64_t SplitMix64::next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The shift keeps the top 53 bits, which a double holds exactly, so the result never rounds up to
// 1.
double SplitMix64::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Expects min and max to be numbers with min <= max, as parse_search_zuzor has checked. The step
// is checked here.
Result<SettingZuzor> step_values(const std::string& name, const Json& min_json, const Json& max_json,
                                 const Json& step_json) {
    const double step = step_json.is_number() ? step_json.get<double>() : 0.0;
    if (!step_json.is_number() || !std::isfinite(step) || !(step > 0.0))
        return invalid("For " + quoted(name) + ", step must be a number above 0.");
    const double min = min_json.get<double>(), max = max_json.get<double>();
    // The small addition makes up for rounding: 0.3 / 0.1 comes out just under 3, yet 0 to 0.3 by
    // 0.1 must give four values. For 1 to 10 by 4, 2.25 is floored to 2, giving three values: 1, 5
    // and 9.
    const double steps = std::floor((max - min) / step + 1e-9) + 1.0;
    // Written as a negation so that NaN is refused as well. The check precedes the cast, which
    // needs a number that fits.
    if (!(steps <= static_cast<double>(kMaxZuzorValues)))
        return invalid(quoted(name) + " has more than " + std::to_string(kMaxZuzorValues) + " steps. Use a bigger step.");
    const auto count = static_cast<std::size_t>(std::max(steps, 1.0));
    SettingZuzor out;
    if (is_int64(min_json) && is_int64(max_json) && is_int64(step_json)) {
        // Wrapping arithmetic keeps a value past the 64-bit end defined; it cannot be reached within max.
        const auto first = static_cast<std::uint64_t>(min_json.get<std::int64_t>());
        const auto by = static_cast<std::uint64_t>(step_json.get<std::int64_t>());
        for (std::size_t i = 0; i < count; ++i) out.values.push_back(static_cast<std::int64_t>(first + by * i));
    } else {
        // Multiplying by the index avoids the rounding error that repeated adding would build up.
        for (std::size_t i = 0; i < count; ++i) out.values.push_back(finite_number(static_cast<double>(i) * step + min));
    }
    return out;
}

Result<SettingZuzor> parse_search_zuzor(const std::string& name, const Json& value) {
    if (!value.is_object()) return invalid("The setting " + quoted(name) + " needs a list of values or a min and max.");
    // A list wins: when "values" is present, min, max, step and log are not looked at.
    if (auto it = value.find("values"); it != value.end()) {
        if (!it->is_array() || it->empty() || it->size() > kMaxZuzorValues)
            return invalid("The values for " + quoted(name) + " must be a list of 1 to " +
                           std::to_string(kMaxZuzorValues) + " items.");
        SettingZuzor out;
        out.values = *it;
        return out;
    }
    auto min = value.find("min"), max = value.find("max");
    if (min == value.end() || max == value.end() || !min->is_number() || !max->is_number())
        return invalid("The setting " + quoted(name) + " needs either values, or a min and a max.");
    const double lo = min->get<double>(), hi = max->get<double>();
    if (lo > hi) return invalid("For " + quoted(name) + ", min must not be bigger than max.");
    // A step turns the range into a list that a grid can walk through; "log" is not read in that
    // case.
    if (auto step = value.find("step"); step != value.end()) return step_values(name, *min, *max, *step);
    auto log = value.find("log");
    const bool log_scale = log != value.end() && log->is_boolean() && log->get<bool>();
    if (log_scale && lo <= 0.0) return invalid("For " + quoted(name) + ", a log scale needs min to be above 0.");
    SettingZuzor out;
    out.range = true;
    out.values = Json::array();
    out.min = lo;
    out.max = hi;
    out.log = log_scale;
    return out;
}

Result<SearchZuzor> parse_zuzor(const Json& zuzor) {
    SearchZuzor space;
    // Anything but an object means no settings: the grid then has one combination, the empty one.
    if (!zuzor.is_object()) return space;
    for (const auto& [name, value] : zuzor.items()) {
        auto setting = parse_search_zuzor(name, value);
        if (!setting) return setting.error();
        space.settings.emplace_back(name, std::move(*setting));
    }
    return space;
}

Json zuzor_value_at(const SettingZuzor& setting, std::size_t index) {
    if (setting.range) return Json(setting.min);
    return setting.values.at(index);
}

std::uint64_t grid_size(const SearchZuzor& space) {
    std::uint64_t size = 1;
    for (const auto& [name, setting] : space.settings) {
        const std::uint64_t n = setting.range ? 1 : setting.values.size();
        // Dividing first finds the overflow before the product can wrap; the test for zero guards
        // that division.
        if (n != 0 && size > std::numeric_limits<std::uint64_t>::max() / n) return std::numeric_limits<std::uint64_t>::max();
        size *= n;
    }
    return size;
}

// With two values for "a" and three for "b", index 3 gives a = 3 % 2 = 1, then b = (3 / 2) % 3 =
// 1. An index at or past grid_size starts over: 6 gives the same as 0. Lists must not be empty,
// since n divides.
Json grid_settings(const SearchZuzor& space, std::uint64_t k) {
    Json settings = Json::object();
    for (const auto& [name, setting] : space.settings) {
        const std::uint64_t n = setting.range ? 1 : setting.values.size();
        settings[name] = zuzor_value_at(setting, static_cast<std::size_t>(k % n));
        k /= n;
    }
    return settings;
}

// Lists and ranges both use up one draw, so a setting's kind does not shift the draws of those
// after it.
Json draw_zuzor_value(const SettingZuzor& setting, SplitMix64& random) {
    if (!setting.range) return setting.values.at(static_cast<std::size_t>(random.next() % setting.values.size()));
    const double u = random.uniform();
    if (!setting.log) return finite_number((setting.max - setting.min) * u + setting.min);
    // Even spacing in the logarithm: from 1 to 100, a draw of 0.5 gives 10 instead of 50.5. The
    // logarithm needs min above 0, which parsing ensures.
    const double ln_min = std::log(setting.min);
    return finite_number(std::exp(u * (std::log(setting.max) - ln_min) + ln_min));
}

Json random_settings(const SearchZuzor& space, SplitMix64& random) {
    Json settings = Json::object();
    // Draws follow the order of the settings, so adding one in front changes the values of the
    // later ones for the same seed.
    for (const auto& [name, setting] : space.settings) settings[name] = draw_zuzor_value(setting, random);
    return settings;
}

}  // namespace vuo
