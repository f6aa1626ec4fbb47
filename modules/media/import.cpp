#include "modules/media/import.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "kernel/datetime.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/ingestion/byte_source.h"
#include "modules/ingestion/csv_reader.h"

namespace vuo {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const Json* first_present(const Json& row, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = row.find(key);
        if (it != row.end()) return &*it;
    }
    return nullptr;
}

std::optional<double> number_in(const Json& value) {
    std::optional<double> v;
    if (value.is_number()) v = value.get<double>();
    else if (value.is_string()) v = parse_number_text(trim_white(value.get_ref<const std::string&>()), false);
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

struct Candidate {
    TrackPoint point;
    bool absolute = false;
    double time = 0;           // seconds, for a relative time
    std::int64_t millis = 0;   // milliseconds since the epoch, for an absolute time
};

// A time written as text: seconds, or an RFC 3339 instant with its offset.
bool text_time(std::string_view raw, Candidate& c) {
    const std::string_view text = trim_white(raw);
    if (auto v = parse_number_text(text, false)) {
        if (!std::isfinite(*v) || *v < 0) return false;
        c.time = *v;
        return true;
    }
    if (auto millis = instant_millis(text)) {
        c.absolute = true;
        c.millis = *millis;
        return true;
    }
    return false;
}

std::optional<double> text_number(std::string_view text) {
    auto v = parse_number_text(trim_white(text), false);
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<Candidate> read_row(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    Candidate c;
    const Json* time = first_present(row, {"t", "time", "seconds", "timestamp"});
    if (!time) return std::nullopt;
    if (time->is_number()) {
        const double v = time->get<double>();
        if (!std::isfinite(v) || v < 0) return std::nullopt;
        c.time = v;
    } else if (time->is_string()) {
        if (!text_time(time->get_ref<const std::string&>(), c)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const Json* lat = first_present(row, {"lat", "latitude"});
    const Json* lon = first_present(row, {"lon", "lng", "longitude"});
    if (!lat || !lon) return std::nullopt;
    auto la = number_in(*lat);
    auto lo = number_in(*lon);
    if (!la || !lo || std::fabs(*la) > 90 || std::fabs(*lo) > 180) return std::nullopt;
    c.point.lat = *la, c.point.lon = *lo;
    if (const Json* v = first_present(row, {"alt", "altitude", "elevation"})) c.point.alt = number_in(*v);
    if (const Json* v = first_present(row, {"heading", "bearing"})) c.point.heading = number_in(*v);
    if (const Json* v = first_present(row, {"speed"})) c.point.speed = number_in(*v);
    return c;
}

// Keys trimmed and lowercased; of two that become equal, the one sorting last as written wins.
Json normalised_item(const Json& item) {
    if (!item.is_object()) return item;
    Json out = Json::object();
    std::map<std::string, std::string> chosen;  // normalised key -> original key
    for (const auto& entry : item.items()) {
        std::string key = lower(trim_white(entry.key()));
        auto it = chosen.find(key);
        if (it != chosen.end() && it->second > entry.key()) continue;
        chosen[key] = entry.key();
        out[key] = entry.value();
    }
    return out;
}

Result<std::vector<Json>> json_rows(std::string_view text) {
    bool too_deep = false;
    auto parsed = parse_json_limited(text, kMaxJsonDepth, too_deep);
    if (!parsed || too_deep) return invalid("this file is not valid JSON");
    Json& value = *parsed;
    std::vector<Json> rows;
    const Json* list = nullptr;
    if (value.is_array()) list = &value;
    else if (value.is_object() && value.contains("track")) {
        if (!value["track"].is_array()) return invalid("\"track\" must be a list");
        list = &value["track"];
    }
    if (list) {
        rows.reserve(list->size());
        for (const Json& item : *list) rows.push_back(normalised_item(item));
        return rows;
    }
    if (!value.is_object()) return invalid("this JSON file does not hold a track");
    Json feature;
    auto type = value.find("type");
    if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "Feature") feature = std::move(value);
    else feature = Json{{"geometry", std::move(value)}, {"properties", Json::object()}};
    const Json* geometry = feature.contains("geometry") ? &feature["geometry"] : nullptr;
    if (!geometry || !geometry->is_object() || !geometry->contains("coordinates") ||
        !(*geometry)["coordinates"].is_array() || !geometry->contains("type") || (*geometry)["type"] != "LineString")
        return invalid("this JSON file does not hold a track");
    const Json& coordinates = (*geometry)["coordinates"];
    const Json* properties = feature.contains("properties") ? &feature["properties"] : nullptr;
    if (!properties || !properties->is_object() || !properties->contains("times") || !(*properties)["times"].is_array())
        return invalid("a GeoJSON line needs properties.times, one time in seconds for each coordinate");
    const Json& times = (*properties)["times"];
    if (times.size() != coordinates.size()) return invalid("properties.times must have one time for each coordinate");
    rows.reserve(coordinates.size());
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
        const Json& position = coordinates[i];
        auto at = [&](std::size_t k) {
            return position.is_array() && position.size() > k ? position[k] : Json(nullptr);
        };
        rows.push_back(Json{{"t", times[i]}, {"lon", at(0)}, {"lat", at(1)}, {"alt", at(2)}});
    }
    return rows;
}

// The column a key list reads: for each name in order, the last column of that name (a later column wins).
std::vector<std::size_t> key_columns(const std::vector<std::string>& header, std::initializer_list<const char*> names) {
    std::vector<std::size_t> out;
    for (const char* name : names) {
        std::size_t at = header.size();
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) at = i;
        if (at < header.size()) out.push_back(at);
    }
    return out;
}

// The first key of the list that the record holds; a present key decides even when its value is unusable.
const std::string_view* first_field(const std::vector<std::string_view>& fields, const std::vector<std::size_t>& columns) {
    for (std::size_t c : columns)
        if (c < fields.size()) return &fields[c];
    return nullptr;
}

// CSV rows are all text, so each record is read into its candidate point directly, without a row object:
// a file of millions of rows then costs little more than its points.
Result<std::vector<std::optional<Candidate>>> csv_candidates(std::string_view text) {
    ByteSource source = ByteSource::from_buffer(text);
    ReadProgress quiet;
    std::int64_t none = 0;
    TextStream stream(source, quiet, none);
    CsvRecords records(stream, ',');
    std::vector<std::string_view> fields;
    std::vector<std::string> header;
    auto first = records.next(fields);
    if (!first) return invalid("this file is not a readable CSV");
    if (*first)
        for (std::string_view f : fields) header.push_back(lower(trim_white(f)));
    const auto time = key_columns(header, {"t", "time", "seconds", "timestamp"});
    const auto lat = key_columns(header, {"lat", "latitude"});
    const auto lon = key_columns(header, {"lon", "lng", "longitude"});
    const auto alt = key_columns(header, {"alt", "altitude", "elevation"});
    const auto heading = key_columns(header, {"heading", "bearing"});
    const auto speed = key_columns(header, {"speed"});
    if (time.empty() || lat.empty() || lon.empty())
        return invalid("the file needs a time column and latitude and longitude columns");
    std::vector<std::optional<Candidate>> rows;
    for (;;) {
        auto more = records.next(fields);
        if (!more) {
            rows.emplace_back();  // a record that cannot be read counts as an unusable row
            break;
        }
        if (!*more) break;
        std::optional<Candidate>& row = rows.emplace_back();
        Candidate c;
        const std::string_view* t = first_field(fields, time);
        const std::string_view* la = first_field(fields, lat);
        const std::string_view* lo = first_field(fields, lon);
        if (!t || !la || !lo || !text_time(*t, c)) continue;
        auto la_v = text_number(*la), lo_v = text_number(*lo);
        if (!la_v || !lo_v || std::fabs(*la_v) > 90 || std::fabs(*lo_v) > 180) continue;
        c.point.lat = *la_v, c.point.lon = *lo_v;
        if (const std::string_view* v = first_field(fields, alt)) c.point.alt = text_number(*v);
        if (const std::string_view* v = first_field(fields, heading)) c.point.heading = text_number(*v);
        if (const std::string_view* v = first_field(fields, speed)) c.point.speed = text_number(*v);
        row = c;
    }
    return rows;
}

}  // namespace

Result<ImportedTrack> import_track_file(std::string_view bytes) {
    if (!valid_utf8(bytes)) return invalid("this file is not readable text");
    std::string_view text = bytes;
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    text = trim_white(text);
    const bool json = !text.empty() && (text.front() == '[' || text.front() == '{');
    std::vector<std::optional<Candidate>> candidates;
    if (json) {
        auto rows = json_rows(text);
        if (!rows) return rows.error();
        candidates.reserve(rows->size());
        for (const Json& row : *rows) candidates.push_back(read_row(row));
    } else {
        auto rows = csv_candidates(text);
        if (!rows) return rows.error();
        candidates = std::move(*rows);
    }
    ImportedTrack out;
    bool absolute = false;
    std::int64_t base = 0;
    for (auto& c : candidates) {
        if (!c) continue;
        if (out.points.empty()) {
            absolute = c->absolute;
            base = absolute ? c->millis : 0;
        } else if (c->absolute != absolute) {
            continue;
        }
        const double t = absolute ? static_cast<double>(c->millis - base) / 1000.0 : c->time;
        if (t < 0 || (!out.points.empty() && !(t > out.points.back().t))) continue;
        c->point.t = t;
        out.points.push_back(c->point);
    }
    if (out.points.empty()) return invalid("no usable points were found in this file");
    if (out.points.size() == 1) return invalid("only 1 usable point(s) were found; a track needs at least 2");
    out.skipped = candidates.size() - out.points.size();
    return out;
}

}  // namespace vuo
