/*
 * Turns a finished pixel classification into map data: a colour for each class, and connected
 * class areas saved as a vector source. outline_class_areas drives the second path: runs become
 * polygons, polygons become GeoJSON features, category properties are added, and the features are
 * saved as rows of a new source that may then get a style. An outcome without a source is still a
 * success; its note, when set, tells why nothing was outlined. Class values are 1-based, so value
 * 1 is class_names[0].
 */
#include "modules/models/pixel_vector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kernel/engine/write.h"
#include "kernel/engine/result_source.h"
#include "kernel/geom/geometry.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/geo/raster_geometry.h"

namespace vuo {

namespace {

struct KeywordColour {
    std::vector<const char*> keywords;
    const char* colour;
};

// Table order decides between groups, since class_palette stops at the first group with a hit:
// "green city" takes the vegetation colour, not the urban one.
const std::vector<KeywordColour>& keyword_colours() {
    static const std::vector<KeywordColour> table = {
        {{"water", "sea", "lake", "river", "ocean"}, "#2b83ba"},
        {{"veg", "forest", "tree", "grass", "crop", "green", "field"}, "#2ca25f"},
        {{"sand", "bare", "desert", "soil", "dune"}, "#e6c88c"},
        {{"urban", "built", "building", "road", "city"}, "#7f7f7f"},
        {{"cloud", "snow", "ice"}, "#f0f0f0"},
    };
    return table;
}

constexpr std::array<const char*, 12> kClassColours = {"#2b83ba", "#2ca25f", "#fdae61", "#d7191c",
                                                        "#8856a7", "#a6611a", "#66c2a5", "#fee08b",
                                                        "#999999", "#e377c2", "#17becf", "#bcbd22"};

constexpr const char* kTooManyRuns =
    "there are too many small areas to outline. The class picture is saved; classify a smaller picture to get "
    "polygons";
constexpr const char* kNoAreaLargeEnough = "no connected area was large enough to outline";
constexpr const char* kMoreThanKept =
    "there are more than 100000 class areas; only the 100000 largest were outlined";

// The smallest outlined area in pixels of the picture's middle row: never below 4.
std::uint64_t smallest_area_pixels(const Picture& picture, double min_area_km2) {
    double pixel = pixel_area_km2(picture, picture.levels[0].height / 2);
    // The negated comparison catches NaN along with zero and negative areas, so the division below
    // has a positive divisor.
    if (!(pixel >= std::numeric_limits<double>::min())) pixel = std::numeric_limits<double>::min();
    // Rounds up, so an area must reach the requested size: 0.01 km2 with pixels of 0.0009 km2
    // gives 11.1, hence 12 pixels, while 0.001 km2 gives 2 and is raised to 4 on return.
    double cells = std::ceil(std::max(0.0, min_area_km2) / pixel);
    std::uint64_t count = 0;
    // The quotient can be infinite or beyond 64 bits, and casting such a double to an integer is
    // undefined, so the range is tested before the cast.
    if (!(cells > 0)) count = 0;
    else if (cells >= 18446744073709551615.0) count = std::numeric_limits<std::uint64_t>::max();
    else count = static_cast<std::uint64_t>(cells);
    return std::max<std::uint64_t>(4, count);
}

NewFeature as_new_feature(const Json& feature) {
    NewFeature out;
    if (auto label = feature.find("label"); label != feature.end() && label->is_string())
        out.label = label->get<std::string>();
    if (auto geometry = feature.find("geometry"); geometry != feature.end()) out.geometry = *geometry;
    if (auto props = feature.find("properties"); props != feature.end() && props->is_object()) out.properties = *props;
    return out;
}

}  // namespace

Json class_palette(const std::vector<std::string>& class_names) {
    Json palette = Json::array();
    std::vector<std::string> given;
    auto taken = [&](const std::string& colour) { return std::find(given.begin(), given.end(), colour) != given.end(); };
    for (std::size_t i = 0; i < class_names.size(); ++i) {
        const std::string lower = ascii_lower(class_names[i]);
        std::string colour;
        for (const KeywordColour& group : keyword_colours()) {
            bool hit = std::any_of(group.keywords.begin(), group.keywords.end(),
                                   [&](const char* word) { return lower.find(word) != std::string::npos; });
            if (!hit) continue;
            // A group colour already given is not repeated; the empty string sends the class on to
            // the general list. With "lake" then "river", lake gets #2b83ba and river, at position
            // 1, gets #2ca25f.
            if (!taken(group.colour)) colour = group.colour;
            break;
        }
        if (colour.empty()) {
            for (std::size_t step = 0; step < kClassColours.size() && colour.empty(); ++step) {
                const char* candidate = kClassColours[(i + step) % kClassColours.size()];
                if (!taken(candidate)) colour = candidate;
            }
            // A colour repeats only once all 12 are given; the position then picks it, so class
            // index 14 would take entry 2.
            if (colour.empty()) colour = kClassColours[i % kClassColours.size()];
        }
        given.push_back(colour);
        palette.push_back({{"color", colour}, {"name", class_names[i]}, {"value", i + 1}});
    }
    return palette;
}

std::vector<Json> class_area_features(const std::vector<ClassPolygon>& polygons,
                                      const std::vector<std::string>& class_names, const Picture& picture,
                                      const PixelWindow& window) {
    std::vector<Json> features;
    features.reserve(polygons.size());
    for (const ClassPolygon& polygon : polygons) {
        Json geometry = pixel_rings_to_polygon(picture, window.column, window.row, polygon.rings);
        // An outline the projection cannot place is no GeoJSON; it is left out rather than stored broken.
        if (!polygon_is_finite(geometry)) continue;
        const std::string name =
            polygon.cls >= 1 && polygon.cls <= class_names.size() ? class_names[polygon.cls - 1] : std::string();
        // The area is measured before the geometry is moved into the feature below; the other
        // order would measure an emptied value.
        Json properties = {{"area_km2", geometry_area_km2(geometry)}, {"class", name}};
        features.push_back(
            {{"geometry", std::move(geometry)}, {"label", name}, {"properties", std::move(properties)}, {"type", "Feature"}});
    }
    return features;
}

Result<ClassAreasOutcome> outline_class_areas(const ClassAreasRequest& r) {
    if (!r.vectorize) return ClassAreasOutcome{};
    if (r.classified.too_many_pieces) return ClassAreasOutcome{std::nullopt, std::string(kTooManyRuns)};
    if (auto s = set_job_progress(r.job, 0.95, "Outlining the areas"); !s) return s.error();
    const std::uint64_t min_cells = smallest_area_pixels(r.picture, r.min_area_km2);
    std::vector<ClassPolygon> polygons = run_polygons(r.classified.outline_pieces, min_cells, 0.5);
    std::vector<Json> features = class_area_features(polygons, r.classified.class_names, r.picture, r.window);
    // Swapping with an empty vector releases the polygons' memory now, before the rows make a
    // second copy of the features.
    std::vector<ClassPolygon>().swap(polygons);
    std::optional<std::string> note;
    // Cutting keeps the front of the list, and class_area_features preserves order, so the order
    // run_polygons gives decides which areas stay.
    if (features.size() > kMaxClassAreas) {
        features.resize(kMaxClassAreas);
        note = kMoreThanKept;
    }
    if (features.empty()) return ClassAreasOutcome{std::nullopt, std::string(kNoAreaLargeEnough)};
    // Must come before the rows are built and the style is chosen, as both use the features as
    // this step leaves them.
    for (Json& feature : features) feature = add_category_properties(r.table, std::move(feature));
    // Guards the dereference of org_id in the save call below.
    if (!r.owner.actor.org_id) return invalid("this needs an organization");
    std::vector<NewFeature> rows;
    rows.reserve(features.size());
    for (const Json& feature : features) rows.push_back(as_new_feature(feature));
    auto source = save_result_source(r.owner, *r.owner.actor.org_id, r.output_name + " (areas)",
                                     "Connected areas of each class", r.sensitivity, rows);
    if (!source) return source.error();
    if (auto style = uniform_class_style(r.table, features)) {
        auto styled = update_doc(as_system(r.owner), "sources", source->id, Json{{"style", *style}});
        if (!styled) return styled.error();
    }
    return ClassAreasOutcome{source->id, note};
}

}  // namespace vuo
