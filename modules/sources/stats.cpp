// What a source holds: its size and extent, its geometry types and, per property, the type, fill, distinct
// values, samples and numeric range, worked out from the first 5,000 features.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/datetime.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "modules/notify/alert_match.h"
#include "modules/sources/sources.h"

namespace vuo {

namespace {

constexpr std::size_t kStatsFeatures = 5000;
// Once a property has 100 distinct values the set stops growing, which bounds the memory one
// property can take. A reported count of 100 therefore means 100 or more.
constexpr std::size_t kMaxDistinct = 100;
constexpr std::size_t kMaxSamples = 5;

// Running tally of one property name over the features read. min and max stay empty until a number
// arrives.
struct FieldStat {
    std::optional<double> min, max;
    std::vector<Json> samples;
    std::set<std::string> types;
    std::uint64_t filled = 0;
    std::set<std::string> distinct;
};

// Does no bounds check of its own: the caller must know that s holds at least from + n characters.
bool is_digits(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The shape YYYY-MM-DD first, so free text never reaches the date reader.
bool looks_like_time(const std::string& s) {
    // This length test must come first, because the next line indexes up to position 9.
    if (s.size() < 10) return false;
    if (!is_digits(s, 0, 4) || s[4] != '-' || !is_digits(s, 5, 2) || s[7] != '-' || !is_digits(s, 8, 2)) return false;
    return parse_date_or_time(s).ok();
}

// The float test stands before is_number, which is true for floats as well. Arrays and objects
// fall through to "text".
const char* value_type(const Json& v) {
    if (v.is_boolean()) return "bool";
    if (v.is_number_float()) return "float";
    if (v.is_number()) return "int";
    if (v.is_string() && looks_like_time(v.get_ref<const std::string&>())) return "time";
    return "text";
}

// A null adds nothing to the tally, yet the caller has already made the entry. A property that is
// null in every feature is thus still listed, as "text" with filled 0.
void add_value(FieldStat& stat, const Json& v) {
    if (v.is_null()) return;
    stat.types.insert(value_type(v));
    ++stat.filled;
    // Values are compared by their JSON text, so the number 1 and the string "1" count as two.
    if (stat.distinct.size() < kMaxDistinct) stat.distinct.insert(v.dump());
    if (v.is_number()) {
        double d = v.get<double>();
        if (!stat.min || d < *stat.min) stat.min = d;
        if (!stat.max || d > *stat.max) stat.max = d;
    }
    if (stat.samples.size() < kMaxSamples) {
        // A repeated value leaves the function here, so any new step placed below would be skipped
        // for it.
        for (const auto& s : stat.samples)
            if (json_equal(s, v)) return;
        stat.samples.push_back(v);
    }
}

// Whole numbers and fractions together give "float"; any other blend, such as int with time, gives
// "mixed".
std::string field_type_verdict(const FieldStat& stat) {
    if (stat.types.empty()) return "text";
    if (stat.types.size() == 1) return *stat.types.begin();
    if (stat.types == std::set<std::string>{"float", "int"}) return "float";
    return "mixed";
}

Json field_summary(const std::string& name, const FieldStat& stat) {
    std::string type = field_type_verdict(stat);
    Json out{{"name", name},
             {"type", type},
             {"filled", stat.filled},
             {"distinct", stat.distinct.size()},
             {"samples", Json(stat.samples)}};
    // The range is collected from any number but shown only for numeric columns: 3 and "n/a" make
    // a "mixed" property without min or max.
    if ((type == "int" || type == "float") && stat.min && stat.max) {
        out["min"] = *stat.min;
        out["max"] = *stat.max;
    }
    return out;
}

Json field_summaries(const std::map<std::string, FieldStat>& stats) {
    Json out = Json::array();
    for (const auto& [name, stat] : stats) out.push_back(field_summary(name, stat));
    return out;
}

}  // namespace

// Geometry is counted before the properties are looked at, so a feature without a properties
// object still counts towards geometry_types.
Json feature_statistics(const std::vector<Document>& features) {
    std::map<std::string, std::int64_t> geometry_types;
    std::map<std::string, FieldStat> stats;
    for (const auto& feature : features) {
        if (!feature.data.is_object()) continue;
        auto g = feature.data.find("geometry");
        if (g != feature.data.end() && g->is_object()) {
            auto t = g->find("type");
            if (t != g->end() && t->is_string()) ++geometry_types[t->get<std::string>()];
        }
        auto p = feature.data.find("properties");
        if (p == feature.data.end() || !p->is_object()) continue;
        for (const auto& item : p->items()) add_value(stats[item.key()], item.value());
    }
    Json types = Json::object();
    for (const auto& [name, n] : geometry_types) types[name] = n;
    return Json{{"geometry_types", types}, {"properties", field_summaries(stats)}};
}

Result<Json> source_stats(const Context& ctx, const Document& source) {
    if (!source.org) return invalid("This source does not belong to an organization.");
    auto features = list_features(*ctx.engine, *source.org, source.id, std::nullopt, kStatsFeatures, 0);
    if (!features) return features.error();
    Json out = feature_statistics(*features);
    // Counted by a separate query, since the list above is capped: with 12,000 features this says
    // 12,000 while the summaries describe 5,000.
    auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    out["feature_count"] = *count;
    // The stored bbox is passed on as it is, and null stands for a missing one.
    auto bbox = source.data.is_object() ? source.data.find("bbox") : source.data.end();
    out["bbox"] = source.data.is_object() && bbox != source.data.end() ? *bbox : Json(nullptr);
    return out;
}

}  // namespace vuo
