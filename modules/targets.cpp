// Targets: checked fields, bounds kept from the geometry, bulk creation from a source, counts at a glance and
// the search by distance from a point.
#include "modules/targets.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/geom/spatial.h"
#include "kernel/numbers.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// The page size list_all_targets asks for; a page with fewer items than this is taken as the last
// one.
constexpr std::uint64_t kTargetPage = 500;
// These names tie three places together: the keys read from geometry_bbox, the read-only fields in
// targets_resource, and the filters in targets_near. Change them together.
const char* const kBoundKeys[] = {"minx", "miny", "maxx", "maxy"};

// Passes a missing or non-text value, so it judges length and nothing else. Length is in code
// points: "é" counts as one although it takes two bytes in UTF-8.
Result<void> check_text_length(const Json& data, const char* key, const char* what, std::size_t most) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return {};
    if (code_point_length(it->get_ref<const std::string&>()) > most)
        return invalid(std::string(what) + " must be at most " + std::to_string(most) + " characters");
    return {};
}

// Serves both creation and update. A change may hold just some of the fields, so a missing field
// is not an error here.
Result<void> check_target_fields(const Json& data) {
    if (!data.is_object()) return {};
    if (auto r = check_text_length(data, "name", "the name", 200); !r) return r;
    if (auto r = check_text_length(data, "country", "the country", 100); !r) return r;
    auto geometry = data.find("geometry");
    if (geometry != data.end() && geometry->is_object()) {
        auto type = geometry->find("type");
        // A Feature wraps its geometry in another object together with properties; the field is
        // meant to hold the bare geometry.
        if (type != geometry->end() && type->is_string() &&
            (*type == "Feature" || *type == "FeatureCollection"))
            return invalid("the geometry must be a point, line or polygon, not a Feature");
    }
    return {};
}

Error too_many_targets() {
    return quota("an organization can keep at most " + std::to_string(kMaxTargetsPerOrg) +
                 " targets; archive or delete some first");
}

// A missing geometry and a null one are treated alike: both reach geometry_bbox as a null pointer.
Json bounds_of(const Json& data) {
    auto it = data.find("geometry");
    const Json* geometry = it != data.end() && !it->is_null() ? &*it : nullptr;
    return geometry_bbox(geometry);
}

// Refuses the target that would exceed the organization's limit, then fills in the bounds. A
// document without an organization is not counted against any limit.
Result<void> target_before_create(const Context& ctx, NewDoc& doc) {
    if (auto r = check_target_fields(doc.data); !r) return r;
    if (doc.org) {
        auto count = count_docs(*ctx.engine, "targets", doc.org);
        if (!count) return count.error();
        if (*count + 1 > kMaxTargetsPerOrg) return too_many_targets();
    }
    Json bounds = bounds_of(doc.data);
    // Only numbers are copied, so a target without a shape is created without bounds instead of
    // with null ones.
    for (const char* key : kBoundKeys)
        if (bounds[key].is_number()) doc.data[key] = bounds[key];
    return {};
}

Result<void> target_before_update(const Context&, const Document&, Json& change) {
    if (auto r = check_target_fields(change); !r) return r;
    // The bounds change only together with the geometry; a change to the name or status leaves
    // them as they are.
    if (change.is_object() && change.contains("geometry")) {
        Json bounds = bounds_of(change);
        // Unlike on creation, nulls are copied too. When the new geometry has no bounds, the old
        // numbers must be overwritten, or targets_near would still pick the target by its former
        // place.
        for (const char* key : kBoundKeys) change[key] = bounds[key];
    }
    return {};
}

// The change carries the status alone, so the other fields keep their values, and the answer holds
// just the new status instead of the whole target.
Result<Json> set_target_status(const Context& ctx, const Document& target, const std::string& status) {
    auto changed = update_doc(ctx, "targets", target.id, Json{{"status", status}});
    if (!changed) return changed.error();
    return Json{{"status", status}};
}

// Missing and non-text arguments both become empty text, so callers need no separate test;
// usable_name then treats an empty key as no name.
std::string text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// An explicit null counts as no value, the same as a missing key.
bool has_value(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && !it->is_null();
}

// Text that is not blank (trimmed), or a number's decimal text.
std::optional<std::string> usable_name(const Json& properties, const std::string& key) {
    // An empty key arrives here when the caller gave no name_field. Features may also carry no
    // properties or a null, which gives no name either.
    if (key.empty() || !properties.is_object()) return std::nullopt;
    auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    if (it->is_string()) {
        std::string_view text = trim_white(it->get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    // Covers signed and unsigned integers, so a numeric property such as 42 becomes the name "42".
    // Booleans, arrays and objects fall through to none.
    if (it->is_number_integer()) return it->dump();
    if (it->is_number_float()) return plain_decimal_text(it->get<double>());
    return std::nullopt;
}

// Tries the caller's field first, then the usual property names, and takes the first usable one.
// The cut to 200 matches the limit in check_target_fields; a longer name would otherwise be
// refused instead of shortened.
std::string feature_name(const Json& properties, const std::string& name_field, std::size_t number) {
    for (const std::string& key : {name_field, std::string("name"), std::string("title"), std::string("label")})
        if (auto name = usable_name(properties, key)) return first_code_points(*name, 200);
    return "Feature " + std::to_string(number);
}

Result<Json> targets_from_source(const Context& ctx, const Json& args) {
    if (auto allowed = require_permission(ctx, "targets:write"); !allowed) return allowed.error();
    auto source = get_doc(ctx, "sources", text_arg(args, "source"));
    if (!source) return source.error();
    if (!source->org) return invalid("this source does not belong to an organization");
    // Asks for one feature more than allowed, so that a source which is too large shows itself
    // without all its features being read.
    auto features = list_features(*ctx.engine, *source->org, source->id, std::nullopt, kMaxTargetsFromSource + 1, 0);
    if (!features) return features.error();
    if (features->size() > kMaxTargetsFromSource)
        return invalid("a source can make at most " + std::to_string(kMaxTargetsFromSource) +
                       " targets at once; use a smaller source");
    // Counts the features that have a shape and tests the limit for the whole batch before the
    // first target is made, so a source that would not fit is refused up front rather than part of
    // the way through.
    std::int64_t to_make = 0;
    for (const Document& f : *features)
        if (has_value(f.data, "geometry")) ++to_make;
    auto count = count_docs(*ctx.engine, "targets", source->org);
    if (!count) return count.error();
    if (*count + to_make > kMaxTargetsPerOrg) return too_many_targets();

    const std::string name_field = text_arg(args, "name_field");
    const std::int64_t sensitivity = source_sensitivity(source->data);
    std::int64_t created = 0, skipped = 0;
    std::size_t number = 0;
    for (const Document& f : *features) {
        // Goes up for skipped features too, so a fallback name tells the feature's place in the
        // source: if the first has no shape, the second becomes "Feature 2".
        ++number;
        if (!has_value(f.data, "geometry")) {
            ++skipped;
            continue;
        }
        // The sensitivity is derived from the source's data and set explicitly; left out, the
        // field's default of 0 would apply.
        Json data = {{"name", feature_name(f.data.value("properties", Json()), name_field, number)},
                     {"geometry", f.data["geometry"]},
                     {"source", source->id},
                     {"sensitivity", sensitivity}};
        // Category and priority are set only when given, so an omitted priority leaves room for
        // the field's default, "normal".
        if (has_value(args, "category")) data["category"] = args["category"];
        if (has_value(args, "priority")) data["priority"] = args["priority"];
        auto made = create_doc(ctx, "targets", std::move(data));
        if (!made) return made.error();
        ++created;
    }
    return Json{{"created", created}, {"skipped", skipped}};
}

std::string text_or(const Json& data, const char* key, const char* otherwise) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

// Reads the targets through list_all_targets and tallies them in memory. Each target adds one to
// each of the three tallies, so the figures within each add up to the total.
Result<Json> target_summary(const Context& ctx, const Json&) {
    auto targets = list_all_targets(ctx, ListQuery{});
    if (!targets) return targets.error();
    std::map<std::string, std::string> category_names;
    Json by_status = Json::object(), by_priority = Json::object(), by_category = Json::object();
    // The value is taken as 0 when the key is new, so a status or category appears in the result
    // only if at least one target has it.
    auto add = [](Json& counts, const std::string& key) { counts[key] = counts.value(key, std::int64_t{0}) + 1; };
    for (const Document& t : *targets) {
        add(by_status, text_or(t.data, "status", "active"));
        add(by_priority, text_or(t.data, "priority", "normal"));
        std::string category = "uncategorized";
        // Each category is looked up once and its name remembered. A lookup that fails is
        // remembered as "uncategorized" too, so it is not repeated for every target. Tallies go by
        // name, so two categories with the same name share one figure.
        if (auto id = doc_str(t, "category")) {
            auto known = category_names.find(*id);
            if (known == category_names.end()) {
                auto doc = get_doc(ctx, "categories", *id);
                std::string name = doc ? text_or(doc->data, "name", "uncategorized") : "uncategorized";
                known = category_names.emplace(*id, std::move(name)).first;
            }
            category = known->second;
        }
        add(by_category, category);
    }
    return Json{{"total", targets->size()},
                {"by_status", std::move(by_status)},
                {"by_priority", std::move(by_priority)},
                {"by_category", std::move(by_category)}};
}

// A JSON number within [low, high], else none.
std::optional<double> number_within(const Json& args, const char* key, double low, double high) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // Written as a negated test so that NaN, which compares false with everything, is refused as
    // well.
    if (!(v >= low && v <= high)) return std::nullopt;
    return v;
}

Error out_of_range(const char* what, double low, double high) {
    return invalid(std::string(what) + " must be a number from " + plain_decimal_text(low) + " to " +
                   plain_decimal_text(high));
}

// Never fails: a missing limit or one that is not an integer, such as 10.5 or "20", gives 50, and
// integers are brought into 1 to 200, so 0 gives 1 and 1000 gives 200.
std::int64_t near_limit(const Json& args) {
    auto it = args.find("limit");
    if (it == args.end()) return 50;
    std::int64_t n;
    // Unsigned must be tested first, because is_number_integer is true for unsigned numbers too. A
    // value above the int64 range would turn negative when converted and be clamped to 1; it gives
    // 50 instead.
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 50;
        n = it->get<std::int64_t>();
    } else if (it->is_number_integer()) {
        n = it->get<std::int64_t>();
    } else {
        return 50;
    }
    return std::clamp<std::int64_t>(n, 1, 200);
}

Json add_distance_km(const Context& ctx, const std::vector<std::pair<Document, double>>& kept) {
    Json items = Json::array();
    for (const auto& [target, distance] : kept) {
        Json item = doc_json(ctx, "targets", target);
        // Rounds to three decimals, which is whole metres: 12.34567 becomes 12.346. Sorting is
        // done beforehand on the unrounded distances.
        item["distance_km"] = std::round(distance * 1000) / 1000;
        items.push_back(std::move(item));
    }
    return items;
}

// Works in two passes: the stored bounds narrow the targets down to candidates cheaply, then
// target_distance measures each candidate's real shape. The box may let in too many targets but
// must not leave out one within the radius, since nothing later brings it back.
Result<Json> targets_near(const Context& ctx, const Json& args) {
    auto lon = number_within(args, "lon", -180, 180);
    if (!lon) return out_of_range("the longitude", -180, 180);
    auto lat = number_within(args, "lat", -90, 90);
    if (!lat) return out_of_range("the latitude", -90, 90);
    auto radius = number_within(args, "radius_km", 0.01, 500);
    if (!radius) return out_of_range("the radius in km", 0.01, 500);
    const std::int64_t limit = near_limit(args);

    // The box holds every place within the radius: a degree of the great circle is shorter than the flat
    // 111.32 km, so a box of that size would lose points near the radius; segments measured flat stay inside.
    const double c = std::fabs(std::cos(*lat * kDegToRad));
    const double spread = std::sin(*radius / kEarthRadiusKm) / c;
    // Meridians draw together towards the poles, so the same radius spans more degrees there: 100
    // km is about 0.9 degrees at the equator and about 1.8 at latitude 60. Close to a pole, or
    // when the circle reaches over it (spread of 1 or more), every longitude can be in range; 360
    // makes the test below fail for any longitude, which drops the longitude filters.
    const double half_width = c < 0.01 || spread >= 1 ? 360.0 : std::asin(spread) * kRadToDeg;
    const double half_height = *radius / kKmPerDegree;
    ListQuery query;
    // A box reaching past the meridian would cut off targets just across it; the exact distances wrap, so
    // only the latitudes pick the candidates then.
    if (*lon - half_width >= -180 && *lon + half_width <= 180) {
        // Two boxes overlap when each begins before the other ends, hence the target's eastern
        // edge is compared with the western side of the search box and the reverse. Testing minx
        // against the western side would lose large shapes that reach in from outside.
        query = add_filter(std::move(query), "maxx", FilterOp::gte, *lon - half_width);
        query = add_filter(std::move(query), "minx", FilterOp::lte, *lon + half_width);
    }
    query = add_filter(std::move(query), "maxy", FilterOp::gte, *lat - half_height);
    query = add_filter(std::move(query), "miny", FilterOp::lte, *lat + half_height);
    auto candidates = list_all_targets(ctx, std::move(query));
    if (!candidates) return candidates.error();

    std::vector<std::pair<Document, double>> kept;
    for (const Document& t : *candidates)
        if (auto found = target_distance(Position{*lon, *lat}, *radius, t)) kept.push_back(std::move(*found));
    // strong_order gives a total order on doubles, as a sort needs, and the stable sort keeps
    // targets at equal distance in the order they were listed.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a.second, b.second) < 0;
    });
    // The limit can be applied only after sorting; given to the listing, it would cut candidates
    // before their distances are known. `count` is therefore the number returned, not the number
    // found.
    if (kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));
    Json items = add_distance_km(ctx, kept);
    const std::size_t count = items.size();
    return Json{{"items", std::move(items)}, {"count", count}};
}

// The handler captures its own copy of the status text, so it does not depend on the pointer
// passed in here. The status must be one of the values of the "status" field in targets_resource.
Action status_action(const char* name, const char* title, const char* status, const char* help) {
    std::string value = status;
    return action_help(new_action(name, title,
                                  [value](const Context& ctx, const Document& target, const Json&) {
                                      return set_target_status(ctx, target, value);
                                  }),
                       help);
}

// The defaults "normal" and "active" are repeated in target_summary for targets that lack the
// field, so keep them in step. The four bounds are read-only fields written by the two hooks
// attached below.
Resource targets_resource() {
    Resource r = new_resource("targets", "target", "Targets");
    r = resource_group(std::move(r), "data");
    r = resource_help(std::move(r), "Places or things your team keeps an eye on: a site, a building, a field, a corridor.");
    r = resource_title_field(std::move(r), "name");
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("name")))), "A short name people will recognise (up to 200 characters)"),
        field_help(listed(ref_field("category", "categories")), "What kind of target this is"),
        field_help(geo_field("geometry"), "Where it is: a point, a line or a polygon. Optional"),
        field_help(with_default(listed(enum_field("priority", {"low", "normal", "high", "critical"})), "normal"),
                   "How much attention it needs"),
        field_help(with_default(listed(enum_field("status", {"active", "watching", "archived"})), "active"),
                   "Active, watching, or archived when no longer needed"),
        field_help(text_field("country"), "The country it is in"),
        field_help(long_field("description"), "Anything the team should know"),
        field_help(tags_field("tags"), "Words to group and find targets by"),
        field_help(ref_field("source", "sources"), "The data source this target came from, if any"),
        field_help(time_field("last_seen"), "When it was last observed"),
        field_help(with_default(int_field("sensitivity"), 0), "People with a lower clearance cannot see this target"),
        field_help(read_only(float_field("minx")), "Western edge of its shape, filled in for you"),
        field_help(read_only(float_field("miny")), "Southern edge of its shape, filled in for you"),
        field_help(read_only(float_field("maxx")), "Eastern edge of its shape, filled in for you"),
        field_help(read_only(float_field("maxy")), "Northern edge of its shape, filled in for you"),
    });
    r = on_before_create(std::move(r), target_before_create);
    r = on_before_update(std::move(r), target_before_update);
    return resource_actions(std::move(r), {
        status_action("archive", "Archive", "archived", "Stop watching this target; it stays on record."),
        status_action("activate", "Activate", "active", "Mark this target as active again."),
        status_action("watch", "Watch", "watching", "Keep an eye on this target without treating it as active work."),
    });
}

}  // namespace

// Overrides the limit and offset of the query it is given, while its filters apply to every page.
// An error on any page discards what was collected. With 1200 targets the pages hold 500, 500 and
// 200; with exactly 1000 a third, empty page ends the loop.
Result<std::vector<Document>> list_all_targets(const Context& ctx, ListQuery query) {
    std::vector<Document> all;
    for (;;) {
        query.limit = kTargetPage;
        // The number collected so far is the next offset. This relies on list_docs returning full
        // pages of kTargetPage: a smaller cap there would end the loop after the first page.
        query.offset = all.size();
        auto page = list_docs(ctx, "targets", query);
        if (!page) return page.error();
        const std::size_t got = page->items.size();
        for (Document& d : page->items) all.push_back(std::move(d));
        if (got < kTargetPage) return all;
    }
}

// Gives one distance for each pair of neighbouring positions, so n positions give n - 1, and none
// or one gives an empty list.
std::vector<double> segment_distances_km(Position point, const std::vector<Position>& positions) {
    std::vector<double> out;
    for (std::size_t i = 1; i < positions.size(); ++i)
        out.push_back(point_segment_distance_km(point, positions[i - 1], positions[i]));
    return out;
}

// `running` is the smallest distance found so far; it comes back unchanged when the line has no
// segment or none is closer.
double min_distance_km(Position point, double running, const std::vector<Position>& positions) {
    for (double d : segment_distances_km(point, positions))
        if (d < running) running = d;  // a NaN compares false and never wins
    return running;
}

double geometry_distance_km(Position point, const std::vector<Position>& points, const std::vector<Line>& lines,
                            const std::vector<PolygonRings>& rings) {
    // Starts at the largest double, so a geometry with nothing to measure stays beyond any radius
    // and is dropped by target_distance. The minimum is then carried through points, rings and
    // lines in turn.
    double m = std::numeric_limits<double>::max();
    for (const Position& p : points) {
        double d = haversine_km(point, p);
        if (d < m) m = d;
    }
    m = rings_min_distance_km(rings, point, m);
    for (const Line& line : lines) m = min_distance_km(point, m, line);
    return m;
}

// Gives the target with its distance when it lies within the radius, else none. A target without a
// geometry has no place and never matches.
std::optional<std::pair<Document, double>> target_distance(Position point, double radius_km, const Document& target) {
    auto it = target.data.find("geometry");
    if (it == target.data.end() || it->is_null()) return std::nullopt;
    const std::vector<const Json*> geometries = collect_geometries(*it);
    const std::vector<PolygonRings> rings = shape_rings(geometries);
    bool any_ring = false;
    for (const auto& polygon : rings) any_ring = any_ring || !polygon.empty();
    double distance;
    // A point inside an area is at distance 0, however far its edges are; measuring the rings
    // alone would give the way to the nearest edge. Shapes without any ring have no inside, so the
    // test is skipped for them.
    if (any_ring && point_in_shape(*it, point.x, point.y)) {
        distance = 0;
    } else {
        distance = geometry_distance_km(point, geometry_positions(geometries), shape_positions(geometries), rings);
    }
    // Negated so that a NaN distance is dropped rather than kept.
    if (!(distance <= radius_km)) return std::nullopt;
    return std::make_pair(target, distance);
}

// The bounds and defaults told to users here are enforced in the handlers: targets_near checks the
// ranges and near_limit repeats the 50 and the 200. Change both sides together.
void register_targets(Registry& reg) {
    add_resource(reg, targets_resource());
    add_command(reg, command_args(command_permission(command_help(new_command("targets.near", "Targets near a point", targets_near),
                                                                  "Targets whose shape is within a distance of a point, nearest first."),
                                                     "targets:read"),
                                  {field_help(required(float_field("lon")), "Longitude of the point"),
                                   field_help(required(float_field("lat")), "Latitude of the point"),
                                   field_help(required(float_field("radius_km")), "How far to look, 0.01 to 500 km"),
                                   field_help(with_default(int_field("limit"), 50), "At most this many, up to 200")}));
    // The priority argument deliberately has no default here, so targets_from_source can tell that
    // none was given.
    add_command(reg, command_args(command_permission(command_help(new_command("targets.from_source", "Make targets from a source", targets_from_source),
                                                                  "Makes one target for every map feature in a source. Features without a shape are skipped."),
                                                     "targets:write"),
                                  {field_help(required(ref_field("source", "sources")), "The data source to read features from"),
                                   field_help(text_field("name_field"), "The property that holds each name; otherwise name, title or label is used"),
                                   field_help(ref_field("category", "categories"), "A category to give every new target"),
                                   field_help(enum_field("priority", {"low", "normal", "high", "critical"}), "A priority to give every new target")}));
    add_command(reg, command_permission(command_help(new_command("targets.summary", "Targets at a glance", target_summary),
                                                     "How many targets there are by status, priority and category."),
                                        "targets:read"));
}

}  // namespace vuo
