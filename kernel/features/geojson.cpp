/*
 * Reads JSON into NewFeatures, writes stored documents back out as GeoJSON, and searches them by
 * text. Reading goes from the list (items_of) to the single item (feature_of), which checks a
 * geometry before taking it; the first bad item ends the whole read. The copying and the moving
 * readers share one body, told apart by `owned`. The writing and searching side tests the shape of
 * stored data before using it, so a missing or odd member becomes null, an empty object or no
 * match instead of an error.
 */
#include "kernel/features/geojson.h"
#include "kernel/features/feature_object.h"

#include <cmath>

#include "kernel/db/database.h"
#include "kernel/text.h"
#include "kernel/validate/validate.h"

namespace vuo {

namespace {

// Null when the member is absent, and also when `object` is not a JSON object, since find then
// gives end(). The pointer leads into `object` and lasts only as long as that value stays
// unchanged.
const Json* member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// One line without spaces. Bytes that are not valid UTF-8 are replaced, where dump would otherwise
// throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Only `text` is lower-cased here, so a needle with capitals would miss.
bool holds(const std::string& text, const std::string& needle) {
    return unicode_lower(text).find(needle) != std::string::npos;
}

}  // namespace

namespace {

// One reading for a caller that keeps the value and for one that hands it over (`owned`): the items' parts
// are then moved out instead of copied.
Result<std::vector<NewFeature>> items_of(const Json& value, bool owned) {
    // Pointers into `value`, so nothing is copied while the list is made. They stay good while
    // items are moved out, because a move empties the inside of one item and leaves the containers
    // around it alone.
    std::vector<const Json*> items;
    if (value.is_array()) {
        for (const auto& item : value) items.push_back(&item);
    } else if (value.is_object()) {
        const Json* type = member(value, "type");
        if (!type || !type->is_string()) return invalid("this is not GeoJSON: it has no \"type\"");
        if (*type == "FeatureCollection") {
            const Json* features = member(value, "features");
            if (!features || !features->is_array()) return invalid("a FeatureCollection needs \"features\"");
            for (const auto& item : *features) items.push_back(&item);
        } else {
            items.push_back(&value);
        }
    } else {
        return invalid("this is not GeoJSON");
    }
    std::vector<NewFeature> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The const_cast holds only because `owned` is set solely by the overload that takes an
        // rvalue. The move picks the read_feature_object that may empty the item.
        auto f = owned ? read_feature_object(std::move(const_cast<Json&>(*items[i]))) : read_feature_object(*items[i]);
        if (!f) return invalid("feature " + std::to_string(i + 1) + ": " + f.error().message);
        out.push_back(std::move(*f));
    }
    return out;
}

}  // namespace

Result<std::vector<NewFeature>> geojson_items(const Json& value) { return items_of(value, false); }

Result<std::vector<NewFeature>> geojson_items(Json&& value) { return items_of(value, true); }

namespace {

// One reading for a caller that keeps the item and for one that hands it over: `owned` is the item itself
// when its parts may be moved out instead of copied.
Result<NewFeature> feature_of(const Json& item, Json* owned) {
    // Hands over one part of the item, moved or copied. After a move the item's own part is spent,
    // so whatever is still needed from it must be read from `f` or before the call.
    auto take = [&](const Json& part) -> Json { return owned ? std::move(const_cast<Json&>(part)) : part; };
    if (!item.is_object()) return invalid("a feature must be an object");
    NewFeature f;
    const Json* type = member(item, "type");
    // Without the type "Feature" the whole object is taken as a geometry:
    // {"type":"Point","coordinates":[1,2]} gives a feature with no fid or label read from it. It
    // is validated first, as a refused geometry must not reach the result.
    if (!(type && type->is_string() && *type == "Feature")) {
        std::size_t points = 0;
        if (auto r = validate_geojson(item, points, 0); !r) return r.error();
        f.geometry = take(item);
        return f;
    }
    // Properties that are not an object are passed over, not refused.
    if (const Json* p = member(item, "properties"); p && p->is_object()) f.properties = take(*p);
    if (const Json* id = member(item, "id")) {
        // A numeric id becomes its JSON text, so 42 and "42" both give the fid "42". An id of
        // another kind is ignored.
        if (id->is_string()) f.fid = id->get<std::string>();
        else if (id->is_number()) f.fid = compact(*id);
    }
    // Looks in f.properties, not in the item, whose properties may have been moved away above. The
    // first key holding a string wins: {"label":7,"name":"Oak","title":"Tree"} gives "Oak", since
    // 7 is no string.
    for (const char* key : {"label", "name", "title"}) {
        const Json* v = member(f.properties, key);
        if (v && v->is_string()) {
            f.label = v->get<std::string>();
            break;
        }
    }
    // A missing or null geometry is accepted without validation. A refused one returns after the
    // properties were taken, so an item handed over by move is partly emptied even on failure.
    if (const Json* g = member(item, "geometry"); g && !g->is_null()) {
        std::size_t points = 0;
        if (auto r = validate_geojson(*g, points, 0); !r) return r.error();
        f.geometry = take(*g);
    }
    return f;
}

}  // namespace

Result<NewFeature> read_feature_object(const Json& item) { return feature_of(item, nullptr); }

Result<NewFeature> read_feature_object(Json&& item) { return feature_of(item, &item); }

NewFeature point_geometry(double lon, double lat, Json properties) {
    // JSON has no way to write NaN or infinity.
    auto coord = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    NewFeature f;
    f.geometry = Json{{"type", "Point"}, {"coordinates", Json::array({coord(lon), coord(lat)})}};
    f.properties = properties.is_object() ? std::move(properties) : Json::object();
    return f;
}

Json feature_collection(const std::vector<Document>& features) {
    Json list = Json::array();
    for (const auto& doc : features) {
        const Json& d = doc.data;
        // A label or fid stored as anything but a string is written as null, so readers of the
        // collection meet only those two kinds.
        auto text_or_null = [&](const char* key) -> Json {
            const Json* v = d.is_object() ? member(d, key) : nullptr;
            return v && v->is_string() ? *v : Json(nullptr);
        };
        const Json* geometry = d.is_object() ? member(d, "geometry") : nullptr;
        const Json* props = d.is_object() ? member(d, "properties") : nullptr;
        // "id" is the document's own id, while the source's identifier goes out as "fid". Null or
        // missing properties become an empty object; any other stored value is written as it
        // stands.
        list.push_back(Json{{"type", "Feature"},
                            {"id", doc.id},
                            {"label", text_or_null("label")},
                            {"fid", text_or_null("fid")},
                            {"geometry", geometry ? *geometry : Json(nullptr)},
                            {"properties", props && !props->is_null() ? *props : Json::object()}});
    }
    return Json{{"type", "FeatureCollection"}, {"features", std::move(list)}};
}

// Stricter than feature_collection: properties that are not an object also come back as an empty
// object, so callers can look up members directly.
Json feature_properties(const Document& feature) {
    const Json* p = feature.data.is_object() ? member(feature.data, "properties") : nullptr;
    return p && p->is_object() ? *p : Json::object();
}

NewFeature feature_json(const Document& feature, Json properties) {
    NewFeature f;
    f.fid = doc_str(feature, "fid");
    f.label = doc_str(feature, "label");
    // A stored null counts as no geometry and leaves f.geometry as NewFeature starts it.
    if (const Json* g = feature.data.is_object() ? member(feature.data, "geometry") : nullptr; g && !g->is_null())
        f.geometry = *g;
    f.properties = properties.is_object() ? std::move(properties) : Json::object();
    return f;
}

bool feature_matches_text(const std::string& text, const Document& feature) {
    if (!feature.data.is_object()) return false;
    if (auto label = doc_str(feature, "label"); label && holds(*label, text)) return true;
    const Json* props = member(feature.data, "properties");
    if (!props || !props->is_object()) return false;
    for (const auto& item : props->items()) {
        const Json& v = item.value();
        if (v.is_null()) continue;
        // Strings are searched directly. Going through the JSON text would add quotes and escapes,
        // and a search for a text with a quote or line break in it would miss.
        if (v.is_string()) {
            if (holds(v.get_ref<const std::string&>(), text)) return true;
            continue;
        }
        // Other values are matched as written text, so true is found by "tru". If encode_json
        // gives nothing, compact still yields a text to search.
        auto written = encode_json(v);
        if (holds(written ? *written : compact(v), text)) return true;
    }
    return false;
}

std::vector<Document> filter_features(const std::vector<Document>& features, const std::string& text, std::size_t n) {
    std::vector<Document> out;
    for (const auto& doc : features) {
        // Tested before matching, so the scan stops once n are found and n = 0 gives an empty
        // list.
        if (out.size() >= n) break;
        if (feature_matches_text(text, doc)) out.push_back(doc);
    }
    return out;
}

}  // namespace vuo
