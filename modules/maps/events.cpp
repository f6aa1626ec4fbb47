/*
 * Keeps world events, answers them as a GeoJSON collection with counts, and turns live feed
 * records into events. A list call lets the document query handle category, severity, status,
 * search words and start time; event_passes_filter then applies the end time and area in memory.
 * On the feed side, save_feed_events derives title, start, severity and category from each
 * record's properties and looks up an external id to choose between update and create. Both sides
 * depend on times being stored in one normalised text form, because they are compared as text.
 */
#include "modules/maps/events.h"

#include <algorithm>
#include <limits>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/maps/geostreams.h"
#include "modules/maps/maps.h"

namespace vuo {

namespace {

// A value of another type counts as absent, so a numeric "category" leaves the list unfiltered
// instead of failing the call.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Turns `limit` into 1 to 1000 without ever refusing it: 0 and -5 become 1, 5000 becomes 1000, and
// a text such as "20" or a fraction gives 1000.
std::int64_t answer_size(const Json& args) {
    auto it = args.find("limit");
    if (it == args.end() || !it->is_number_integer()) return kMaxAnsweredEvents;
    // Large unsigned values have to be caught before the signed read below, where one above the
    // 64-bit signed range would turn negative and be clamped to 1 instead of 1000.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(kMaxAnsweredEvents)) return kMaxAnsweredEvents;
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, kMaxAnsweredEvents);
}

// An event whose field is missing or not text is counted under "other", so each event that passes
// the filter adds one to both count tables.
std::string count_key(const Document& event, const char* field) {
    auto it = event.data.find(field);
    return it != event.data.end() && it->is_string() ? it->get<std::string>() : "other";
}

void count(Json& counts, const std::string& key) {
    counts[key] = counts.contains(key) ? counts[key].get<std::int64_t>() + 1 : 1;
}

}  // namespace

// Passes when either time is missing or not text, which leaves an event without an end valid.
// Equal start and end times pass too; only an end strictly before the start is refused.
Result<void> check_event_times(const Json& data) {
    auto starts = data.find("starts_at");
    auto ends = data.find("ends_at");
    if (starts == data.end() || ends == data.end() || !starts->is_string() || !ends->is_string()) return {};
    // Stored times are one normalised form, so text order is time order.
    if (ends->get_ref<const std::string&>() < starts->get_ref<const std::string&>())
        return invalid("An event cannot end before it starts.");
    return {};
}

// Both forms end up in one list of numbers, which must hold exactly four. Non-numbers are dropped
// before that count, so "1,2,x,3,4" is read as 1, 2, 3, 4, while "1,2,x,4" has three left and is
// refused.
Result<AreaFilter> read_bbox_filter(const Json& value) {
    std::vector<double> numbers;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = text.find(',', start);
            std::string_view piece(text.data() + start, (comma == std::string::npos ? text.size() : comma) - start);
            // The piece is a view into the argument's own text, trimmed before parsing, so "10,
            // 20, 30, 40" reads the same as "10,20,30,40". An empty piece between two commas is
            // not a number and adds nothing.
            if (auto n = parse_number_text(trim_white(piece), false)) numbers.push_back(*n);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (item.is_number()) numbers.push_back(item.get<double>());
    }
    const Error refused = invalid("the area must be four numbers: west, south, east, north");
    if (numbers.size() != 4) return refused;
    AreaFilter area{numbers[0], numbers[1], numbers[2], numbers[3]};
    // Written as negated comparisons so that a NaN, which compares false with everything, is
    // refused as well. West may equal east, which gives a line or a point, but an area running
    // across the 180 degree meridian (170 to -170) is refused.
    if (!(area[0] <= area[2]) || !(area[1] <= area[3])) return refused;
    return area;
}

bool event_passes_filter(const Document& event, const std::optional<std::string>& from,
                         const std::optional<AreaFilter>& area) {
    if (from) {
        auto ends = event.data.find("ends_at");
        // Only an event with a stored end can be too old: one without `ends_at` counts as still
        // going on and passes whatever its start. An end equal to `from` passes.
        if (ends != event.data.end() && ends->is_string() && ends->get_ref<const std::string&>() < *from) return false;
    }
    if (area) {
        // Once an area is asked for, an event without a geometry or without positions is left out,
        // since it cannot be placed.
        auto geometry = event.data.find("geometry");
        if (geometry == event.data.end() || geometry->is_null()) return false;
        auto positions = all_positions(*geometry);
        if (positions.empty()) return false;
        // The bounds start inverted, at plus and minus infinity, so the first position sets all
        // four. This holds only because an empty list of positions has returned already.
        double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
        double max_x = -min_x, max_y = -min_x;
        for (const auto& p : positions) {
            min_x = std::min(min_x, p.x);
            max_x = std::max(max_x, p.x);
            min_y = std::min(min_y, p.y);
            max_y = std::max(max_y, p.y);
        }
        const auto& [west, south, east, north] = *area;
        // Compares bounding boxes, not exact shapes, so a bent line can pass when only its box
        // touches the area. Edges count: with the area 0,0,10,10 a point at x 10, y 5 passes.
        if (!(west <= max_x && east >= min_x && south <= max_y && north >= min_y)) return false;
    }
    return true;
}

Json event_feature(const Document& event) {
    Json properties = Json::object();
    for (const char* key : {"title", "category", "severity", "starts_at", "ends_at", "summary", "url", "source_name",
                            "status", "tags"}) {
        // Empty members are left out instead of sent as null, while the geometry below is written
        // as null when missing, because a GeoJSON Feature must carry that member.
        auto it = event.data.find(key);
        if (it != event.data.end() && !it->is_null()) properties[key] = *it;
    }
    auto geometry = event.data.find("geometry");
    return Json{{"type", "Feature"},
                {"id", event.id},
                {"geometry", geometry != event.data.end() ? *geometry : Json()},
                {"properties", std::move(properties)}};
}

Result<Json> list_world_events(const Context& ctx, const Json& args) {
    // Newest start first matters beyond display: reading stops at kMaxListedEvents and the answer
    // at `size`, so this order decides which events are dropped.
    ListQuery query = set_sort(ListQuery{}, "starts_at", true);
    for (const char* field : {"category", "severity", "status"})
        if (auto value = text_arg(args, field); value && !value->empty()) query = add_eq_filter(query, field, *value);
    if (auto q = text_arg(args, "q"); q && !q->empty()) query = set_search_text(query, *q);
    // Inclusive, so an event starting exactly at `to` is listed. `from` is not part of the query,
    // because it is compared with the end time and an event without an end must still pass.
    if (auto to = text_arg(args, "to")) query = add_filter(query, "starts_at", FilterOp::lte, Json(*to));
    std::optional<AreaFilter> area;
    // A null `bbox` means no area, the same as leaving it out; any other value has to read as an
    // area or the whole call fails.
    if (auto bbox = args.find("bbox"); bbox != args.end() && !bbox->is_null()) {
        auto read = read_bbox_filter(*bbox);
        if (!read) return read.error();
        area = *read;
    }
    const std::int64_t size = answer_size(args);
    const auto from = text_arg(args, "from");

    // Only the newest events by start are read, in pages the list accepts.
    std::vector<Document> listed;
    query = set_limit(query, 500);
    // Pages through at most 10,000 events, 20 full pages of 500. The cap applies before `from` and
    // the area are checked, so events that those two drop still use it up.
    while (listed.size() < kMaxListedEvents) {
        query.offset = listed.size();
        query.limit = std::min<std::uint64_t>(query.limit, kMaxListedEvents - listed.size());
        auto page = list_docs(ctx, "world_events", query);
        if (!page) return page.error();
        for (auto& doc : page->items) listed.push_back(std::move(doc));
        // A page shorter than asked for is the last one. Moving the documents out above leaves the
        // vector's size unchanged, so it can still be compared here.
        if (page->items.size() < query.limit) break;
    }

    Json features = Json::array();
    Json by_category = Json::object();
    Json by_severity = Json::object();
    for (const auto& event : listed) {
        if (!event_passes_filter(event, from, area)) continue;
        // `size` limits the features only, while counting goes on. With 1,200 passing events and a
        // limit of 1,000 the answer has 1,000 features, and each count table adds up to 1,200.
        if (static_cast<std::int64_t>(features.size()) < size) features.push_back(event_feature(event));
        count(by_category, count_key(event, "category"));
        count(by_severity, count_key(event, "severity"));
    }
    return Json{{"type", "FeatureCollection"},
                {"features", std::move(features)},
                {"counts_by_category", std::move(by_category)},
                {"counts_by_severity", std::move(by_severity)}};
}

namespace {

// 0000-01-01 to 9999-12-31, the years a time text can hold.
constexpr std::int64_t kFirstMillis = -62167219200000;
constexpr std::int64_t kLastMillis = 253402300799999;

// Takes an optional so that a text of digits too long for 64 bits, which yields no number, ends as
// no time just like a value outside the range.
std::optional<std::string> millis_time(std::optional<std::int64_t> millis) {
    if (!millis || *millis < kFirstMillis || *millis > kLastMillis) return std::nullopt;
    return time_text_of_millis(*millis);
}

std::optional<std::string> time_of(const Json& value) {
    if (value.is_number_integer()) {
        // Refused while still unsigned, since the signed read below could wrap a huge value into a
        // negative number that looks like a time before 1970.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(kLastMillis)) return std::nullopt;
        return millis_time(value.get<std::int64_t>());
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = trim_white(value.get_ref<const std::string&>());
    // Digits alone are always milliseconds, never a year: "2024" becomes a moment about two
    // seconds after the start of 1970. A text with a sign or a separator goes to the date parser.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return millis_time(parse_int64_text(text));
    auto parsed = parse_date_or_time(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// A severity that is exactly one of the five levels wins. Otherwise a numeric `mag` decides, each
// bound belonging to the higher level: 2.9 is info, 3 is minor, 5 is moderate, 7 is severe.
const char* feed_severity(const Json& properties) {
    static const char* const kLevels[] = {"info", "minor", "moderate", "major", "severe"};
    if (auto it = properties.find("severity"); it != properties.end() && it->is_string())
        for (const char* level : kLevels)
            if (*it == level) return level;
    if (auto mag = properties.find("mag"); mag != properties.end() && mag->is_number()) {
        double m = mag->get<double>();
        return m < 3 ? "info" : m < 5 ? "minor" : m < 6 ? "moderate" : m < 7 ? "major" : "severe";
    }
    return "info";
}

// Only an exact, case-sensitive match is kept, so "Weather" becomes "other". This keeps the value
// within the choices of the event kind's `category` field.
std::string feed_category(const Json& properties) {
    static const char* const kCategories[] = {"natural", "weather", "infrastructure", "security",
                                              "health",  "transport", "environment", "other"};
    auto it = properties.find("category");
    if (it == properties.end()) return "other";
    auto text = feed_value_text(*it);
    if (text)
        for (const char* category : kCategories)
            if (*text == category) return category;
    return "other";
}

}  // namespace

std::optional<std::string> feed_event_start(const Json& properties) {
    if (!properties.is_object()) return std::nullopt;
    // A key that is present but unreadable does not end the search: with "time" set to "soon" and
    // a valid "updated", the latter is used.
    for (const char* key : {"time", "starts_at", "updated"})
        if (auto it = properties.find(key); it != properties.end())
            if (auto at = time_of(*it)) return at;
    return std::nullopt;
}

// Works record by record and stops at the first error. The returned count is the number of
// records, not of distinct events, so two records sharing an external id count as two.
Result<std::int64_t> save_feed_events(const JobContext& job, const Context& ctx, const Document& feed,
                                      const std::vector<NewFeature>& records) {
    const std::size_t n = records.size();
    if (n == 0) return std::int64_t{0};
    const auto feed_name = doc_str(feed, "name");
    for (std::size_t i = 0; i < n; ++i) {
        // This stage covers the last 60 percent of the job's progress and reports once per 1,000
        // records: record 1,000 of 4,000 gives 0.4 + 0.6 * 0.25 = 0.55. A failed report ends the
        // run.
        if (i % 1000 == 0)
            if (auto r = set_job_progress(job, 0.4 + 0.6 * double(i) / double(n), "Saving events"); !r) return r.error();
        const NewFeature& record = records[i];
        const Json& properties = record.properties;
        std::string title = "Event";
        for (const char* key : {"title", "name", "place"})
            if (auto it = properties.find(key); it != properties.end() && it->is_string()) {
                title = it->get<std::string>();
                break;
            }
        // A record without a readable time starts now, since `starts_at` is required.
        const std::string starts = feed_event_start(properties).value_or(now_text());
        // Without an id of its own, a record is recognised by title and start time, such as
        // "Flood@" followed by the time text. A changed title or start then makes a new event.
        const std::string external = record.fid ? *record.fid : title + "@" + starts;
        Json data{{"title", title},
                  {"starts_at", starts},
                  {"external_id", external},
                  {"severity", feed_severity(properties)},
                  {"category", feed_category(properties)},
                  {"source_name", feed_name ? Json(*feed_name) : Json()}};
        // The key is left out, not set to null, when the record has no geometry.
        if (record.geometry) data["geometry"] = *record.geometry;
        auto existing = find_first_doc(ctx, "world_events", "external_id", external);
        // A failed lookup must stop here: treating it as "not found" would create a second event
        // with the same external id.
        if (!existing) return existing.error();
        auto written = *existing ? update_doc(ctx, "world_events", (*existing)->id, std::move(data))
                                 : create_doc(ctx, "world_events", std::move(data));
        if (!written) return written.error();
    }
    emit_event(job.ctx, "geostream.updated", Json{{"geostream", feed.id}, {"source", nullptr}, {"count", n}});
    return static_cast<std::int64_t>(n);
}

void register_world_events(Registry& reg) {
    Resource r = new_resource("world_events", "event", "World events");
    r = resource_group(std::move(r), "maps");
    r = resource_help(std::move(r), "Things happening in the world, shown on the timeline and on the map.");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "starts_at", true);
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("title")))),
        listed(with_default(enum_field("category", {"natural", "weather", "infrastructure", "security", "health",
                                                    "transport", "environment", "other"}),
                            "other")),
        listed(with_default(enum_field("severity", {"info", "minor", "moderate", "major", "severe"}), "info")),
        listed(required(time_field("starts_at"))),
        field_help(time_field("ends_at"), "Leave empty while it is still going on"),
        field_help(geo_field("geometry"), "A point or an area"),
        searched(long_field("summary")),
        field_help(url_field("url"), "Where to read more"),
        field_help(text_field("source_name"), "Who reported it"),
        field_help(text_field("external_id"), "The id it had where it came from, set by live feeds"),
        tags_field("tags"),
        listed(with_default(enum_field("status", {"active", "resolved"}), "active")),
    });
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_event_times(doc.data); });
    // The change may hold only one of the two times, so it is laid over the stored data first; a
    // new end is then compared with the stored start.
    r = on_before_update(std::move(r), [](const Context&, const Document& stored, Json& change) {
        return check_event_times(data_after_change(stored.data, change));
    });
    add_resource(reg, std::move(r));

    Command events = new_command("maps.events", "World events", list_world_events);
    events = command_help(std::move(events), "World events as map features, newest first, with counts by category and severity.");
    events = command_permission(std::move(events), "maps:read");
    // `limit` is read by its value: a whole number is held to 1..1000, anything else means 1000.
    events = command_args(std::move(events), {
        field_help(time_field("from"), "Only events still going on at this time or later"),
        field_help(time_field("to"), "Only events that started by this time"),
        text_field("category"),
        text_field("severity"),
        field_help(json_field("bbox"), "Only events in this area: west, south, east, north"),
        field_help(text_field("q"), "Words to look for"),
        field_help(text_field("status"), "active or resolved"),
        field_help(json_field("limit"), "At most 1,000"),
    });
    add_command(reg, std::move(events));
}

}  // namespace vuo
