/*
 * Turns a requested list of statistic names into figures over a list of doubles, as one JSON
 * object. Names are checked first against the known list, so the computing step can match them by
 * plain comparison. It sorts one copy of the values, which then serves median, min and max, while
 * the sum is taken in the caller's order. Figures that are not finite, or have no values to rest
 * on, come out as null because JSON has no number for them.
 */
#include "modules/compute/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernel/text.h"

namespace vuo {

namespace {

// The IEEE 754 total order as a signed integer key: negative values have their magnitude bits flipped.
std::int64_t total_order_key(double v) {
    // For a negative value the arithmetic shift gives all ones, and the unsigned shift by one then
    // clears the top bit, so the XOR flips everything but the sign. -0.0 gets key -1 and 0.0 gets
    // key 0.
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void add_name(std::vector<std::string>& names, std::string_view text) {
    std::string_view name = trim_white(text);
    if (!name.empty()) names.emplace_back(name);
}

}  // namespace

Json finite_or_null(double value) {
    if (!std::isfinite(value)) return nullptr;
    return Json(value);
}

Result<std::vector<std::string>> read_stats_list(const Json& args) {
    std::vector<std::string> names;
    if (args.is_object()) {
        auto it = args.find("stats");
        if (it != args.end() && it->is_array()) {
            for (const Json& item : *it)
                if (item.is_string()) add_name(names, item.get_ref<const std::string&>());
        } else if (it != args.end() && it->is_string()) {
            std::string_view text = it->get_ref<const std::string&>();
            std::size_t start = 0;
            // Runs once more after the last comma: "sum,,max" yields "sum", an empty piece that
            // add_name drops, and "max".
            while (true) {
                std::size_t comma = text.find(',', start);
                add_name(names, text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        }
    }
    if (names.empty()) return std::vector<std::string>(kKnownStats.begin(), kKnownStats.end());
    for (const std::string& name : names) {
        if (std::find(kKnownStats.begin(), kKnownStats.end(), name) != kKnownStats.end()) continue;
        std::string all;
        for (std::string_view known : kKnownStats) {
            if (!all.empty()) all += ", ";
            all += known;
        }
        return invalid("\"" + name + "\" is not a statistic I know. Use any of: " + all + ".");
    }
    return names;
}

Json compute_stats(const std::vector<double>& values, const std::vector<std::string>& stats) {
    const std::size_t n = values.size();
    std::vector<double> sorted;
    // The sort works on a copy, since the caller's list is const and the sum below follows its
    // order.
    if (n > 0) {
        sorted = values;
        std::ranges::sort(sorted, [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    }
    // Adding to -0.0 leaves the first value as it is, sign included; a start of 0.0 would turn a
    // list of only -0.0 into 0.0.
    double sum = -0.0;
    for (double v : values) sum += v;
    Json out = Json::object();
    for (const std::string& name : stats) {
        if (name == "count") {
            out[name] = static_cast<std::uint64_t>(n);
        } else if (name == "sum") {
            // Finite values can still add up to infinity, which becomes null here and in the mean.
            out[name] = finite_or_null(sum);
        } else if (n == 0) {
            out[name] = nullptr;
        } else if (name == "mean") {
            out[name] = finite_or_null(sum / static_cast<double>(n));
        } else if (name == "median") {
            // For 1, 2, 4, 10 the middle pair is 2 and 4, giving 3; for 1, 2, 4 it is the value at
            // index 1.
            double m = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
            out[name] = finite_or_null(m);
        } else if (name == "min") {
            out[name] = finite_or_null(sorted.front());
        } else if (name == "max") {
            out[name] = finite_or_null(sorted.back());
        } else {
            out[name] = nullptr;
        }
    }
    return out;
}

}  // namespace vuo
