/*
 * Turns the outcome of a tool call into bounded text for the language model. compact_tool_result
 * first strips the items of a list down to a few members, and every outcome then goes through
 * cut_tool_result, which writes it as compact JSON and cuts it by code points. A failed outcome
 * takes the same way, as an object holding only its error message.
 */
#include <array>

#include "kernel/text.h"
#include "modules/assistant/tools.h"

namespace vuo {

namespace {

constexpr std::size_t kResultLimit = 8000;
constexpr std::string_view kCutEnding = "\n[The rest of this result was cut because it is too long.]";

// What the model needs of each listed document to choose its next step.
constexpr std::array<const char*, 16> kListItemKeys = {
    "id",      "name",    "title", "kind",  "status", "state",  "architecture", "feature_count",
    "bbox",    "progress", "message", "error", "email", "source", "default",      "created_at",
};

Json reduce_item(const Json& item) {
    Json out = Json::object();
    // An item that is no object becomes {}, so the reduced list keeps its length and order.
    if (!item.is_object()) return out;
    for (const char* key : kListItemKeys) {
        auto it = item.find(key);
        if (it != item.end()) out[key] = *it;
    }
    return out;
}

}  // namespace

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string cut_text(std::string_view text, std::size_t limit, std::string_view ending) {
    if (code_point_length(text) <= limit) return std::string(text);
    const std::size_t end_len = code_point_length(ending);
    // The test keeps the unsigned subtraction from wrapping. With a limit of 10 and an ending of
    // 3, the first 7 code points stay.
    const std::size_t keep = limit > end_len ? limit - end_len : 0;
    std::string out = first_code_points(text, keep);
    out += ending;
    return out;
}

std::string cut_tool_result(const ToolOutcome& outcome) {
    const std::string text = outcome ? compact_json(*outcome) : compact_json(Json{{"error", outcome.error().message}});
    return cut_text(text, kResultLimit, kCutEnding);
}

std::string compact_tool_result(const std::string& name, const ToolOutcome& outcome) {
    // Trimming comes before the cut so that more items fit under the limit. Members besides
    // "items" and "total" are dropped, and a missing total reads null.
    if (name == "vuo_list" && outcome && outcome->is_object()) {
        auto items = outcome->find("items");
        if (items != outcome->end() && items->is_array()) {
            Json reduced = Json::array();
            for (const Json& item : *items) reduced.push_back(reduce_item(item));
            auto total = outcome->find("total");
            Json shaped{{"items", std::move(reduced)}, {"total", total != outcome->end() ? *total : Json(nullptr)}};
            return cut_tool_result(ToolOutcome(std::move(shaped)));
        }
    }
    return cut_tool_result(outcome);
}

}  // namespace vuo
