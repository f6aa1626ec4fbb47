/*
 * Picks texts out of JSON whose shape is not known beforehand: types are checked before reading,
 * so a mismatch gives an empty result, not an exception.
 */
#include "kernel/string_list.h"

namespace vuo {

std::vector<std::string> json_string_list(const Json& values) {
    std::vector<std::string> out;
    if (!values.is_array()) return out;
    // ["a", 3, "b"] gives "a" and "b".
    for (const auto& v : values)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> doc_str_list(const Document& doc, const std::string& name) {
    if (!doc.data.is_object()) return {};
    auto it = doc.data.find(name);
    return it == doc.data.end() ? std::vector<std::string>{} : json_string_list(*it);
}

std::string arg_text(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vuo
