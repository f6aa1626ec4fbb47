/*
 * Gives typed reads of a document's JSON data, builds its outgoing JSON form, and makes the
 * timestamps and ids that rows carry. The typed readers share one lookup, and a missing field and
 * one of the wrong type both come back as nullopt, so a caller cannot tell them apart. Text is not
 * parsed into numbers or booleans.
 */
#include "kernel/document.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kernel/clock.h"
#include "kernel/random_id.h"

namespace vuo {

// The pointer leads into doc.data, so it holds only while that data lives unchanged.
static const Json* member(const Document& doc, const std::string& name) {
    if (!doc.data.is_object()) return nullptr;
    auto it = doc.data.find(name);
    return it == doc.data.end() ? nullptr : &*it;
}

std::optional<std::string> doc_str(const Document& doc, const std::string& name) {
    auto v = member(doc, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> doc_int(const Document& doc, const std::string& name) {
    auto v = member(doc, name);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    // Unsigned is a separate storage form for which is_number_integer is also true.
    // 9223372036854775807 is still returned; one more does not fit and gives nullopt.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<double> doc_float(const Document& doc, const std::string& name) {
    auto v = member(doc, name);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> doc_bool(const Document& doc, const std::string& name) {
    auto v = member(doc, name);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<Json> doc_value(const Document& doc, const std::string& name) {
    auto v = member(doc, name);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

Json doc_to_json(const Document& doc) {
    Json out = doc.data.is_object() ? doc.data : Json::object();
    // Set after the data is copied, so the row's own columns win over data fields of the same
    // name.
    out["id"] = doc.id;
    out["org"] = doc.org ? Json(*doc.org) : Json(nullptr);
    out["created_at"] = doc.created_at;
    out["updated_at"] = doc.updated_at;
    out["created_by"] = doc.created_by ? Json(*doc.created_by) : Json(nullptr);
    return out;
}

// The process clock, which tests move instead of waiting.
std::string now_text() { return time_text(wall_now()); }

std::string time_text(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int frac = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1 ms
    // gives secs 0 and frac -1, corrected here to -1 and 999, or 23:59:59.999 of the day before.
    if (frac < 0) { frac += 1000; --secs; }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

std::string new_id() {
    std::string hex = lower_hex(random_uuid_bytes());
    // Inserted from back to front, so an insertion does not shift the positions still to come; 32
    // digits become groups of 8-4-4-4-12.
    for (std::size_t at : {20, 16, 12, 8}) hex.insert(at, 1, '-');
    return hex;
}

}  // namespace vuo
