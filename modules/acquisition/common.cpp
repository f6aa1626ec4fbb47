/*
 * Turns the loose JSON of an imagery request into checked values: a shape with an inside, scenes
 * with ids and footprints, areas in km2 and points in time. For an order, resolve_area settles the
 * shape, check_scene_list vets the form of the scenes, and resolve_chosen_scenes then swaps them
 * for the copies kept from the organisation's own search. Nothing is remembered between calls. The
 * member readers treat a value of the wrong type like a missing one.
 */
#include "modules/acquisition/common.h"

#include <cmath>

#include "kernel/datetime.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/saved_scene.h"
#include "kernel/geom/geometry.h"
#include "kernel/json_members.h"
#include "kernel/validate/validate.h"

namespace vuo {

namespace {

constexpr std::size_t kMaxScenes = 100;
// Compared with the string's size in bytes, so a letter outside ASCII uses up more than one.
constexpr std::size_t kMaxSceneIdBytes = 200;
const char* const kNoInside = "Draw an area (a shape with an inside), not a point or a line.";
const char* const kBadScene = "Every scene needs an id and a footprint, as an archive search returns them.";

bool has_polygon(const Json& value) { return !shape_rings(collect_geometries(value)).empty(); }

}  // namespace

// A drawn shape wins over the saved area, and a geometry of JSON null counts as not drawn. Both
// sources pass the same three checks, so a saved area gets no shortcut.
Result<Json> resolve_area(const Context& ctx, const std::optional<std::string>& aoi, const std::optional<Json>& geometry) {
    Json area;
    if (geometry && !geometry->is_null()) {
        area = *geometry;
    } else if (aoi && !aoi->empty()) {
        auto saved = get_doc(ctx, "aois", *aoi);
        if (!saved) return not_found("That area of interest does not exist.");
        auto it = saved->data.find("geometry");
        // A saved area without a geometry becomes null and is left to the validation below.
        area = it == saved->data.end() ? Json(nullptr) : *it;
    } else {
        return invalid("Choose a saved area of interest or draw a shape.");
    }
    if (auto valid = validate_geojson(area); !valid) return valid.error();
    if (!has_polygon(area)) return invalid(kNoInside);
    // Negated so that a NaN area is refused too; `area <= 0` would let it through.
    if (!(geometry_area_km2(area) > 0)) return invalid(kNoInside);
    return area;
}

// One bad scene refuses the whole list. Only id and footprint are checked here; the other members
// are copied as they came.
Result<std::vector<Json>> check_scene_list(const Json& value) {
    if (!value.is_array()) return invalid("Scenes must be a list taken from an archive search.");
    if (value.empty() || value.size() > kMaxScenes)
        return invalid("Choose between 1 and " + std::to_string(kMaxScenes) + " scenes.");
    for (const Json& scene : value) {
        if (!scene.is_object()) return invalid(kBadScene);
        auto id = scene.find("id");
        auto footprint = scene.find("footprint");
        if (id == scene.end() || footprint == scene.end() || !id->is_string()) return invalid(kBadScene);
        const auto& text = id->get_ref<const std::string&>();
        if (text.empty() || text.size() > kMaxSceneIdBytes) return invalid(kBadScene);
        if (!validate_geojson(*footprint) || !has_polygon(*footprint)) return invalid(kBadScene);
    }
    return std::vector<Json>(value.begin(), value.end());
}

// Keeps length and order, and stops at the first scene whose lookup fails, so there is never a
// partial list.
Result<std::vector<Json>> resolve_chosen_scenes(const Context& ctx, const std::string& provider_id,
                                                const std::vector<Json>& scenes) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    std::vector<Json> kept;
    kept.reserve(scenes.size());
    for (const Json& scene : scenes) {
        auto stored = saved_scene(*ctx.engine, *ctx.actor.org_id, provider_id, scene);
        if (!stored) return stored.error();
        kept.push_back(std::move(*stored));
    }
    return kept;
}

double scene_area_km2(const Json& scene) {
    if (!scene.is_object()) return 0;
    if (auto it = scene.find("area_km2"); it != scene.end() && it->is_number()) {
        double area = it->get<double>();
        // A stored 0 is taken as it is. A negative or infinite number falls through to the
        // footprint, as a text does.
        if (area == 0 || (area > 0 && std::isfinite(area))) return area;
    }
    auto footprint = scene.find("footprint");
    return footprint == scene.end() ? 0 : geometry_area_km2(*footprint);
}

double scenes_area_km2(const std::vector<Json>& scenes) {
    double sum = 0;
    for (const Json& scene : scenes) sum += scene_area_km2(scene);
    return sum;
}

std::vector<Json> order_scenes(const Document& doc) {
    auto it = doc.data.find("scenes");
    if (it == doc.data.end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

// The text is brought to one normal form first and then counted in milliseconds, so finer
// fractions of a second are not kept.
Result<TimePoint> parse_time(const std::string& text) {
    auto normal = parse_date_or_time(text);
    if (!normal) return normal.error();
    auto millis = instant_millis(*normal);
    if (!millis) return invalid("that is not a valid time");
    return TimePoint(std::chrono::milliseconds(*millis));
}

std::string text_or(const Json& data, const char* key, const std::string& otherwise) {
    const std::string* text = json_text_member(data, key);
    return text ? *text : otherwise;
}

std::optional<std::string> text_or_none(const Json& data, const char* key) {
    const std::string* text = json_text_member(data, key);
    if (!text) return std::nullopt;
    return *text;
}

Json text_or_null(const Json& data, const char* key) {
    const std::string* text = json_text_member(data, key);
    return text ? Json(*text) : Json(nullptr);
}

double number_or_zero(const Json& data, const char* key) {
    const Json* v = json_member(data, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
}

Result<Context> record_owner_context(const Context& ctx, const Document& record) {
    if (!record.org) return internal_error("a record without an organization");
    return system_for(ctx, record.org, record.created_by);
}

}  // namespace vuo
