#pragma once
// One row of docs, copied out of the database, and the accessors that read its data.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/json.h"

namespace vuo {

struct Document {
    std::string id;
    std::string kind;
    std::optional<std::string> org;
    Json data = Json::object();
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> created_by;
};

// A document about to be created, as before_create hooks see and may change it.
struct NewDoc {
    std::string id;
    std::optional<std::string> org;
    Json data = Json::object();
};

std::optional<std::string> doc_str(const Document& doc, const std::string& name);
std::optional<std::int64_t> doc_int(const Document& doc, const std::string& name);
std::optional<double> doc_float(const Document& doc, const std::string& name);
std::optional<bool> doc_bool(const Document& doc, const std::string& name);
std::optional<Json> doc_value(const Document& doc, const std::string& name);
Json doc_to_json(const Document& doc);

// The current UTC time as 2024-05-01T10:20:30.123Z; such texts sort in time order.
std::string now_text();
// Any instant in that same form.
std::string time_text(std::chrono::system_clock::time_point at);
// A random version-4 UUID in lower-case hyphenated form.
std::string new_id();

}  // namespace vuo
