#pragma once
// GeoJSON in and out of the feature store: items read into NewFeatures, stored features written back as
// Features and FeatureCollections, and the plain-text match used to search a source's features.
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

// An array's elements, a FeatureCollection's features, or any other object as the one item; a failing item
// is "feature <n>: <reason>", counted from 1.
Result<std::vector<NewFeature>> geojson_items(const Json& value);
// A Feature, or any other object taken as a bare geometry.
Result<NewFeature> read_feature_object(const Json& item);
// A non-finite coordinate is written as null.
NewFeature point_geometry(double lon, double lat, Json properties);

Json feature_collection(const std::vector<Document>& features);
Json feature_properties(const Document& feature);
// The stored feature's fid, label and geometry with new properties, ready to store in another source.
NewFeature feature_json(const Document& feature, Json properties);

// `text` is already trimmed and lower-cased: the label and the property values are searched, never the
// property names, the fid or the geometry.
bool feature_matches_text(const std::string& text, const Document& feature);
// The first n documents that match, in order.
std::vector<Document> filter_features(const std::vector<Document>& features, const std::string& text, std::size_t n);

}  // namespace vuo
