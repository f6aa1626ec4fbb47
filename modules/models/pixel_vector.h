#pragma once
// What a classification leaves as map data: the colour of every class, and the connected areas of each class
// outlined into a vector source.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/run_polygons.h"
#include "modules/models/mapping.h"
#include "modules/models/pixel_infer.h"

namespace vuo {

inline constexpr std::size_t kMaxClassAreas = 100'000;

// One entry per class in order: {"color", "name", "value"} with value = position + 1.
Json class_palette(const std::vector<std::string>& class_names);

// One feature per polygon whose outline is finite on the map, in the given order.
std::vector<Json> class_area_features(const std::vector<ClassPolygon>& polygons,
                                      const std::vector<std::string>& class_names, const Picture& picture,
                                      const PixelWindow& window);

struct ClassAreasOutcome {
    std::optional<std::string> source;
    std::optional<std::string> note;
};

struct ClassAreasRequest {
    const JobContext& job;
    const Context& owner;
    const Picture& picture;
    PixelWindow window;
    const WindowClassification& classified;
    std::string output_name;
    const LabelCategoryTable& table;
    bool vectorize = true;
    double min_area_km2 = 0;
    std::int64_t sensitivity = 0;
};

Result<ClassAreasOutcome> outline_class_areas(const ClassAreasRequest& request);

}  // namespace vuo
