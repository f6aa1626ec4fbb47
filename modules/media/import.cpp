#include "modules/media/import.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "kernel/datetime.h"
#include "kernel/json.h"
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

// The time of a row: none, seconds on the file's own time line, or an instant.
struct RowTime {
    enum Kind : std::uint8_t { unusable, relative, absolute } kind = unusable;
    double seconds = 0;
    std::int64_t millis = 0;  // since the epoch
};

// A time written as text: seconds, or an RFC 3339 instant with its offset.
RowTime text_time(std::string_view raw) {
    const std::string_view text = trim_white(raw);
    RowTime out;
    if (auto v = parse_number_text(text, false)) {
        if (std::isfinite(*v) && *v >= 0) out.kind = RowTime::relative, out.seconds = *v;
        return out;
    }
    if (auto millis = instant_millis(text)) out.kind = RowTime::absolute, out.millis = *millis;
    return out;
}

RowTime number_time(double v) {
    RowTime out;
    if (std::isfinite(v) && v >= 0) out.kind = RowTime::relative, out.seconds = v;
    return out;
}

std::optional<double> text_number(std::string_view text) {
    auto v = parse_number_text(trim_white(text), false);
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<double> finite(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Keeps the usable rows in file order: the first fixes the kind of time, each later one must come after the
// last kept point. Rows are never collected, so a file costs little more than its points.
class TrackBuilder {
public:
    void unusable() { ++rows_; }

    void add(const RowTime& time, double lat, double lon, const std::optional<double>& alt,
             const std::optional<double>& heading, const std::optional<double>& speed) {
        ++rows_;
        if (time.kind == RowTime::unusable || std::fabs(lat) > 90 || std::fabs(lon) > 180) return;
        const bool absolute = time.kind == RowTime::absolute;
        if (out_.points.empty()) {
            absolute_ = absolute;
            base_ = absolute ? time.millis : 0;
        } else if (absolute != absolute_) {
            return;
        }
        const double t = absolute ? static_cast<double>(time.millis - base_) / 1000.0 : time.seconds;
        if (t < 0 || (!out_.points.empty() && !(t > out_.points.back().t))) return;
        TrackPoint& p = out_.points.emplace_back();
        p.t = t, p.lat = lat, p.lon = lon, p.alt = alt, p.heading = heading, p.speed = speed;
    }

    void clear() { *this = TrackBuilder(); }

    Result<ImportedTrack> finish() {
        if (out_.points.empty()) return invalid("no usable points were found in this file");
        if (out_.points.size() == 1) return invalid("only 1 usable point(s) were found; a track needs at least 2");
        out_.skipped = rows_ - out_.points.size();
        return std::move(out_);
    }

private:
    ImportedTrack out_;
    std::uint64_t rows_ = 0;
    bool absolute_ = false;
    std::int64_t base_ = 0;
};

// ---- JSON: read event by event, so that no value is built for a row or a vertex.

// The keys a list item is read by, after trimming and lowercasing, in the order of their look-up lists.
constexpr std::array<std::string_view, 15> kRowKeys = {"t",   "time",     "seconds",   "timestamp", "lat",
                                                       "latitude", "lon", "lng", "longitude", "alt",
                                                       "altitude", "elevation", "heading", "bearing", "speed"};
enum RowKey : std::uint8_t {
    k_t, k_time, k_seconds, k_timestamp, k_lat, k_latitude, k_lon, k_lng, k_longitude, k_alt, k_altitude,
    k_elevation, k_heading, k_bearing, k_speed, k_none
};

// Whether `text` lowercased (ASCII letters only) is `lower_key`.
bool same_lowered(std::string_view text, std::string_view lower_key) {
    if (text.size() != lower_key.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_key[i]) return false;
    }
    return true;
}

// One scalar of the text: a number, a text, or anything else (null, true, false, a list or an object).
struct Scalar {
    enum Kind : std::uint8_t { number, text, other } kind = other;
    double value = 0;
    const std::string* string = nullptr;
};

std::optional<double> number_of(const Scalar& v) {
    if (v.kind == Scalar::number) return finite(v.value);
    if (v.kind == Scalar::text) return text_number(*v.string);
    return std::nullopt;
}

RowTime time_of(const Scalar& v) {
    if (v.kind == Scalar::number) return number_time(v.value);
    if (v.kind == Scalar::text) return text_time(*v.string);
    return {};
}

// A present key of a list item: the key as written, which decides between two that normalise alike (the one
// sorting last wins), and its value as a time or as a number.
struct RowSlot {
    bool present = false;
    std::string written;
    RowTime time;
    std::optional<double> number;
};

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();  // every kept value is finite

struct Vertex {
    double lon = kNoValue, lat = kNoValue, alt = kNoValue;
};

std::optional<double> vertex_value(double v) {
    if (std::isnan(v)) return std::nullopt;
    return v;
}

// What the containers open at the moment are to the reader.
enum class Frame : std::uint8_t { rows, top, geometry, properties, item, coordinates, position, times, skipped };

// The member names the reader looks at in the top object, a geometry and the properties.
enum Member : std::uint8_t { m_none, m_track, m_type, m_coordinates, m_geometry, m_properties, m_times };

enum class TypeName : std::uint8_t { other, feature, line_string };

TypeName type_name(const Scalar& v) {
    if (v.kind != Scalar::text) return TypeName::other;
    if (*v.string == "Feature") return TypeName::feature;
    if (*v.string == "LineString") return TypeName::line_string;
    return TypeName::other;
}

// The file's shape, read with the library's event parser behind a nesting limit. A member given twice counts
// once, with its last value, as it would in a parsed object. List items go straight into the builder; the
// vertices and times of a line are kept compactly, since either list may come first.
class TrackSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit TrackSax(TrackBuilder& rows) : rows_(rows) {}

    bool null() { return scalar({}); }
    bool boolean(bool) { return scalar({}); }
    bool number_integer(number_integer_t v) { return scalar({Scalar::number, static_cast<double>(v)}); }
    bool number_unsigned(number_unsigned_t v) { return scalar({Scalar::number, static_cast<double>(v)}); }
    bool number_float(number_float_t v, const string_t&) { return scalar({Scalar::number, v}); }
    bool string(string_t& v) { return scalar({Scalar::text, 0, &v}); }
    bool binary(binary_t&) { return scalar({}); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name);
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    Result<void> finish();

private:
    bool open(bool object);
    bool close();
    bool scalar(const Scalar& v);
    void value_in_item(const Scalar& v);
    void end_item();

    TrackBuilder& rows_;
    std::vector<Frame> frames_;
    std::uint8_t target_ = m_none;    // what the value after the last member name is (a Member or a RowKey)
    std::size_t position_at_ = 0;     // the index of the next value in a vertex's position
    std::array<RowSlot, kRowKeys.size()> slots_;

    bool top_object_ = false;
    bool has_track_ = false, track_is_list_ = false;
    TypeName top_type_ = TypeName::other;
    bool top_coordinates_ = false;  // the top object's own coordinates are a list (a bare geometry)
    bool has_geometry_ = false, geometry_object_ = false, geometry_line_ = false, geometry_coordinates_ = false;
    bool has_properties_ = false, properties_object_ = false, has_times_ = false;
    std::vector<Vertex> vertices_;
    std::vector<RowTime> times_;
};

bool TrackSax::key(string_t& name) {
    switch (frames_.back()) {
    case Frame::top:
        target_ = name == "track"         ? m_track
                  : name == "type"        ? m_type
                  : name == "coordinates" ? m_coordinates
                  : name == "geometry"    ? m_geometry
                  : name == "properties"  ? m_properties
                                          : m_none;
        break;
    case Frame::geometry:
        target_ = name == "type" ? m_type : name == "coordinates" ? m_coordinates : m_none;
        break;
    case Frame::properties:
        target_ = name == "times" ? m_times : m_none;
        break;
    case Frame::item: {
        target_ = k_none;
        const std::string_view normal = trim_white(name);
        for (std::size_t k = 0; k < kRowKeys.size(); ++k) {
            if (!same_lowered(normal, kRowKeys[k])) continue;
            RowSlot& slot = slots_[k];
            // Of keys that normalise alike the one sorting last as written wins; the same key again replaces.
            if (slot.present && name < slot.written) break;
            slot.written = name;
            target_ = static_cast<std::uint8_t>(k);
            break;
        }
        break;
    }
    default:
        break;
    }
    return true;
}

bool TrackSax::open(bool object) {
    if (frames_.size() >= kMaxJsonDepth) return false;  // too deep: refused like any text that is no JSON
    Frame frame = Frame::skipped;
    if (frames_.empty()) {
        top_object_ = object;
        frame = object ? Frame::top : Frame::rows;
    } else {
        switch (frames_.back()) {
        case Frame::top:
            if (target_ == m_track) {
                has_track_ = true, track_is_list_ = !object;
                rows_.clear();
                if (!object) frame = Frame::rows;
            } else if (target_ == m_type) {
                top_type_ = TypeName::other;
            } else if (target_ == m_coordinates) {
                top_coordinates_ = !object;
            } else if (target_ == m_geometry) {
                has_geometry_ = true, geometry_object_ = object, geometry_line_ = false, geometry_coordinates_ = false;
                vertices_.clear();
                if (object) frame = Frame::geometry;
            } else if (target_ == m_properties) {
                has_properties_ = true, properties_object_ = object, has_times_ = false;
                times_.clear();
                if (object) frame = Frame::properties;
            }
            break;
        case Frame::geometry:
            if (target_ == m_type) {
                geometry_line_ = false;
            } else if (target_ == m_coordinates) {
                geometry_coordinates_ = !object;
                vertices_.clear();
                if (!object) frame = Frame::coordinates;
            }
            break;
        case Frame::properties:
            if (target_ == m_times) {
                has_times_ = !object;
                times_.clear();
                if (!object) frame = Frame::times;
            }
            break;
        case Frame::rows:
            if (object) {
                for (RowSlot& slot : slots_) slot.present = false;
                frame = Frame::item;
            } else {
                rows_.unusable();
            }
            break;
        case Frame::item:
            value_in_item({});
            break;
        case Frame::coordinates:
            vertices_.emplace_back();
            position_at_ = 0;
            if (!object) frame = Frame::position;
            break;
        case Frame::position:
            ++position_at_;
            break;
        case Frame::times:
            times_.emplace_back();
            break;
        case Frame::skipped:
            break;
        }
    }
    frames_.push_back(frame);
    return true;
}

bool TrackSax::close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::item) end_item();
    return true;
}

bool TrackSax::scalar(const Scalar& v) {
    if (frames_.empty()) return true;
    switch (frames_.back()) {
    case Frame::top:
        if (target_ == m_track) {
            has_track_ = true, track_is_list_ = false;
        } else if (target_ == m_type) {
            top_type_ = type_name(v);
        } else if (target_ == m_coordinates) {
            top_coordinates_ = false;
        } else if (target_ == m_geometry) {
            has_geometry_ = true, geometry_object_ = false;
            vertices_.clear();
        } else if (target_ == m_properties) {
            has_properties_ = true, properties_object_ = false, has_times_ = false;
            times_.clear();
        }
        break;
    case Frame::geometry:
        if (target_ == m_type) {
            geometry_line_ = type_name(v) == TypeName::line_string;
        } else if (target_ == m_coordinates) {
            geometry_coordinates_ = false;
            vertices_.clear();
        }
        break;
    case Frame::properties:
        if (target_ == m_times) {
            has_times_ = false;
            times_.clear();
        }
        break;
    case Frame::rows:
        rows_.unusable();
        break;
    case Frame::item:
        value_in_item(v);
        break;
    case Frame::coordinates:
        vertices_.emplace_back();
        break;
    case Frame::position: {
        const std::size_t at = position_at_++;
        if (at > 2) break;
        const double value = number_of(v).value_or(kNoValue);
        Vertex& vertex = vertices_.back();
        (at == 0 ? vertex.lon : at == 1 ? vertex.lat : vertex.alt) = value;
        break;
    }
    case Frame::times:
        times_.push_back(time_of(v));
        break;
    case Frame::skipped:
        break;
    }
    return true;
}

void TrackSax::value_in_item(const Scalar& v) {
    if (target_ >= k_none) return;
    RowSlot& slot = slots_[target_];
    slot.present = true;
    if (target_ <= k_timestamp) slot.time = time_of(v);
    else slot.number = number_of(v);
}

// A list item as a row: for each value the first of its keys that is present decides, usable or not.
void TrackSax::end_item() {
    auto first = [&](RowKey from, RowKey to) -> const RowSlot* {
        for (int k = from; k <= to; ++k)
            if (slots_[k].present) return &slots_[k];
        return nullptr;
    };
    const RowSlot* time = first(k_t, k_timestamp);
    const RowSlot* lat = first(k_lat, k_latitude);
    const RowSlot* lon = first(k_lon, k_longitude);
    if (!time || !lat || !lon || time->time.kind == RowTime::unusable || !lat->number || !lon->number)
        return rows_.unusable();
    auto optional = [&](RowKey from, RowKey to) {
        const RowSlot* slot = first(from, to);
        return slot ? slot->number : std::nullopt;
    };
    rows_.add(time->time, *lat->number, *lon->number, optional(k_alt, k_elevation), optional(k_heading, k_bearing),
              optional(k_speed, k_speed));
}

Result<void> TrackSax::finish() {
    if (!top_object_) return {};
    if (has_track_) {
        if (!track_is_list_) return invalid("\"track\" must be a list");
        return {};
    }
    const bool feature = top_type_ == TypeName::feature;
    // A bare geometry is read as a feature without properties.
    const bool line = feature ? has_geometry_ && geometry_object_ && geometry_coordinates_ && geometry_line_
                              : top_coordinates_ && top_type_ == TypeName::line_string;
    if (!line) return invalid("this JSON file does not hold a track");
    if (!feature || !has_properties_ || !properties_object_ || !has_times_)
        return invalid("a GeoJSON line needs properties.times, one time in seconds for each coordinate");
    if (times_.size() != vertices_.size()) return invalid("properties.times must have one time for each coordinate");
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        const Vertex& v = vertices_[i];
        if (std::isnan(v.lat) || std::isnan(v.lon)) {
            rows_.unusable();
            continue;
        }
        rows_.add(times_[i], v.lat, v.lon, vertex_value(v.alt), std::nullopt, std::nullopt);
    }
    return {};
}

Result<void> json_track(std::string_view text, TrackBuilder& rows) {
    TrackSax sax(rows);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) return invalid("this file is not valid JSON");
    return sax.finish();
}

// ---- CSV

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

std::optional<double> field_number(const std::vector<std::string_view>& fields, const std::vector<std::size_t>& columns) {
    const std::string_view* v = first_field(fields, columns);
    return v ? text_number(*v) : std::nullopt;
}

// CSV rows are all text, so each record is read into its point directly, without a row object.
Result<void> csv_track(std::string_view text, TrackBuilder& rows) {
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
    for (;;) {
        auto more = records.next(fields);
        if (!more) {
            rows.unusable();  // a record that cannot be read counts as an unusable row
            break;
        }
        if (!*more) break;
        const std::string_view* t = first_field(fields, time);
        auto la = field_number(fields, lat), lo = field_number(fields, lon);
        if (!t || !la || !lo) {
            rows.unusable();
            continue;
        }
        rows.add(text_time(*t), *la, *lo, field_number(fields, alt), field_number(fields, heading),
                 field_number(fields, speed));
    }
    return {};
}

}  // namespace

Result<ImportedTrack> import_track_file(std::string_view bytes) {
    if (!valid_utf8(bytes)) return invalid("this file is not readable text");
    std::string_view text = bytes;
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    text = trim_white(text);
    const bool json = !text.empty() && (text.front() == '[' || text.front() == '{');
    TrackBuilder rows;
    if (auto read = json ? json_track(text, rows) : csv_track(text, rows); !read) return read.error();
    return rows.finish();
}

}  // namespace vuo
