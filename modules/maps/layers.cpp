/*
 * Checks the view, layers and notes of a map or story scene, stopping at the first fault and
 * putting it into words for the person who saves. check_layers walks the list once: it settles
 * each layer's id, derives a label from name or id, sends the layer to the check its type calls
 * for, then tests style, filter and opacity. Only reference layers touch stored documents, through
 * get_doc with the caller's context; the other checks look at the JSON alone.
 */
#include "modules/maps/layers.h"

#include <cmath>
#include <set>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/features/geojson.h"
#include "kernel/text.h"
#include "kernel/validate/validate.h"

namespace vuo {

namespace {

std::string quoted(const std::string& label) { return "Layer \"" + label + "\": "; }

// A present member that is neither absent nor null.
const Json* given(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Missing, null and non-text values come back as an empty string, so callers have one case to
// test. Blank text ends up there too.
std::string trimmed_text(const Json* value) {
    if (!value || !value->is_string()) return "";
    return std::string(trim_white(value->get_ref<const std::string&>()));
}

// 0 up to `top`, whole or fractional; a negative whole number, a text or a list is not.
bool number_within(const Json& value, double top) {
    if (!value.is_number()) return false;
    // Unsigned values are taken first because is_number_integer is true for them as well, and
    // reading a huge one as signed 64-bit would turn it negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= top;
    double v = value.is_number_integer() ? static_cast<double>(value.get<std::int64_t>()) : value.get<double>();
    return v >= 0 && v <= top;
}

}  // namespace

Result<void> check_view(const Json& view, const std::string& label) {
    std::vector<double> centre;
    if (view.is_object()) {
        auto it = view.find("center");
        if (it != view.end() && it->is_array())
            for (const auto& item : *it)
                if (item.is_number()) centre.push_back(item.get<double>());
    }
    bool centre_good = centre.size() == 2 && std::fabs(centre[0]) <= 180 && std::fabs(centre[1]) <= 90;
    // contains has to come before the index: reading a missing key from a const Json is undefined.
    // The limits themselves pass, so [-180, 90] with zoom 0 or 24 is accepted.
    bool zoom_good = view.is_object() && view.contains("zoom") && number_within(view["zoom"], 24);
    if (centre_good && zoom_good) return {};
    return invalid(label + ": the view needs a centre [longitude, latitude] and a zoom from 0 to 24");
}

Result<void> check_layer_reference(const Context& ctx, const Json& layer, const std::string& label,
                                   const std::string& key, const std::string& resource, const std::string& word) {
    // A missing, non-text or blank reference is answered with "choose a ...", one that get_doc
    // refuses with "you cannot use that ...".
    std::string id = trimmed_text(layer.contains(key) ? &layer[key] : nullptr);
    if (id.empty()) return invalid(quoted(label) + "choose a " + word);
    // The cause stays untold: a hidden document is refused like a missing one.
    if (!get_doc(ctx, resource, id)) return invalid(quoted(label) + "you cannot use that " + word);
    return {};
}

Result<void> check_geojson_layer(const Json& layer, const std::string& label) {
    Json data = layer.contains("data") ? layer["data"] : Json();
    bool collection = data.is_object() && data.contains("type") && data["type"] == "FeatureCollection" &&
                      data.contains("features") && data["features"].is_array();
    if (!collection) return invalid(quoted(label) + "the data must be a GeoJSON FeatureCollection");
    // Counting comes before geojson_items, so an oversized list is refused without being handed
    // on. Exactly 2000 features still pass.
    if (data["features"].size() > kMaxInlineFeatures)
        return invalid(quoted(label) + "at most " + std::to_string(kMaxInlineFeatures) +
                       " features can be stored inside a map. Load bigger data as a source.");
    if (auto items = geojson_items(data); !items) return invalid(quoted(label) + items.error().message);
    return {};
}

Result<void> check_layer_style(const Json& layer, const std::string& label) {
    for (const char* key : {"style", "filter"})
        if (const Json* v = given(layer, key); v && !v->is_object())
            return invalid(quoted(label) + key + " must be an object");
    // given turns null into "not set", so a null opacity is accepted, while 1.2 or the text "0.5"
    // is refused.
    if (const Json* opacity = given(layer, "opacity"); opacity && !number_within(*opacity, 1))
        return invalid(quoted(label) + "opacity must be a number from 0 to 1");
    return {};
}

Result<void> check_layers(const Context& ctx, const Json& layers) {
    if (!layers.is_array()) return invalid("layers must be a list");
    if (layers.size() > kMaxMapLayers)
        return invalid("a map can have at most " + std::to_string(kMaxMapLayers) + " layers");
    std::set<std::string> seen;
    std::size_t number = 0;
    for (const auto& layer : layers) {
        // Counts from 1 and names the layer in messages until its id is known to be usable.
        ++number;
        if (!layer.is_object()) return invalid("Layer " + std::to_string(number) + " must be an object");
        const Json* raw_id = layer.contains("id") ? &layer["id"] : nullptr;
        std::string id = trimmed_text(raw_id);
        // The size is that of the trimmed id in bytes, so a character of two UTF-8 bytes uses two
        // of the 64.
        if (!raw_id || !raw_id->is_string() || id.empty() || id.size() > kMaxLayerIdBytes)
            return invalid("Layer " + std::to_string(number) + " needs a short id (up to " +
                           std::to_string(kMaxLayerIdBytes) + " characters)");
        // The set holds trimmed ids, so "roads" and " roads " collide.
        if (!seen.insert(id).second)
            return invalid("Two layers use the id \"" + id + "\". Give each layer its own id.");
        std::string name = trimmed_text(layer.contains("name") ? &layer["name"] : nullptr);
        const std::string label = name.empty() ? id : name;
        const std::string type = trimmed_text(layer.contains("type") ? &layer["type"] : nullptr);
        // The type decides which key of the layer holds the reference and which resource it is
        // looked up in; a grid, for example, needs its "file" to name a document of "files".
        Result<void> checked;
        if (type == "source") checked = check_layer_reference(ctx, layer, label, "source", "sources", "source");
        else if (type == "server") checked = check_layer_reference(ctx, layer, label, "server", "map_servers", "map server");
        else if (type == "grid" || type == "raster") checked = check_layer_reference(ctx, layer, label, "file", "files", "file");
        else if (type == "geojson") checked = check_geojson_layer(layer, label);
        else return invalid(quoted(label) + "the type must be source, server, geojson, grid or raster");
        if (!checked) return checked;
        if (auto r = check_layer_style(layer, label); !r) return r;
    }
    return {};
}

Result<void> check_notes(const Context&, const Json& notes) {
    if (!notes.is_array()) return invalid("notes must be a list");
    if (notes.size() > kMaxMapNotes)
        return invalid("a map can have at most " + std::to_string(kMaxMapNotes) + " notes");
    std::size_t number = 0;
    for (const auto& note : notes) {
        ++number;
        // contains is asked only of an object, and must succeed before the geometry is read below.
        if (!note.is_object() || !note.contains("geometry"))
            return invalid("Note " + std::to_string(number) + " needs a place on the map");
        if (auto r = validate_geojson(note["geometry"]); !r)
            return invalid("Note " + std::to_string(number) + ": " + r.error().message);
    }
    return {};
}

}  // namespace vuo
