#include "kernel/validate/json_depth.h"

#include <utility>
#include <vector>

namespace vuo {

bool json_deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> stack;
    if (value.is_structured()) stack.emplace_back(&value, 1);
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (depth > limit) return true;
        for (const auto& child : *v) {
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

std::optional<Json> parse_json_limited(std::string_view text, std::size_t limit, bool& too_deep) {
    too_deep = false;
    // The parser itself keeps its own stack; refusing deep containers here keeps them out of the tree.
    Json::parser_callback_t keep = [&too_deep, limit](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= limit) {
            too_deep = true;
            return false;
        }
        return true;
    };
    try {
        Json v = Json::parse(text.begin(), text.end(), keep, false);
        if (v.is_discarded()) return std::nullopt;
        return v;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace vuo
