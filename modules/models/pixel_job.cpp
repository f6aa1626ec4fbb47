#include "modules/models/pixel_job.h"

namespace vuo {

namespace {

Json pixel_setting(const std::string& name, const std::string& kind, const std::string& help, const Json& extra) {
    Json field = schema_field(name, kind, help);
    for (const auto& item : extra.items()) field[item.key()] = item.value();
    return field;
}

}  // namespace

ArchitectureRecord pixel_classifier_architecture() {
    Json schema = Json::array({
        pixel_setting("bands", "list", "Band numbers to read, such as [1, 2, 3, 4]. All bands when empty (at most 16)",
                      {{"default", Json::array()}}),
        pixel_setting("indices", "list", "Spectral indices added as inputs: ndvi, ndwi, or nd(first,second)",
                      {{"default", Json::array()}}),
        pixel_setting("band_names", "object",
                      "Which band is which, for indices: {\"red\": 3, \"green\": 2, \"blue\": 1, \"nir\": 4}",
                      {{"default", Json::object()}}),
        pixel_setting("samples_per_class", "int", "The most labelled pixels used for each class",
                      {{"default", 5000}, {"min", 20}, {"max", 100000}}),
        pixel_setting("algorithm", "enum", "How it learns",
                      {{"default", "random_forest"}, {"values", {"random_forest", "logistic"}}}),
        pixel_setting("train_fraction", "float",
                      "The share of labelled pixels used to learn; the rest test it. 1 tests on the pixels it learned "
                      "from",
                      {{"default", 0.75}, {"min", 0.5}, {"max", 1.0}}),
        pixel_setting("trees", "int", "Trees in the random forest", {{"default", 50}, {"min", 30}, {"max", 100}}),
        pixel_setting("max_depth", "int", "How deep each tree may grow", {{"default", 12}, {"min", 2}, {"max", 24}}),
        pixel_setting("class_field", "text", "The property of each labelled shape that holds its class",
                      {{"default", "class"}}),
    });
    for (const Json& field : gsd_param_fields()) schema.push_back(field);
    return {"pixel_classifier", "Picture pixel classifier", "classification",
            "Learns from shapes you label on a satellite picture (points and areas with a class such as water or "
            "forest) and then paints every pixel of any picture with a class. It reads the bands of the picture, and "
            "optionally spectral indices such as NDVI. Train it with a labelled source and a picture; run it on a "
            "picture to get a class picture, class areas and polygons. It uses a random forest (default) or a logistic "
            "classifier, with no outside model files. It only learns what your labels show, so label every kind of "
            "ground you expect.",
            false, true, std::move(schema)};
}

}  // namespace vuo
