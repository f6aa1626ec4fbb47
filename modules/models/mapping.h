#pragma once
// From a picture model's labels to the organisation's categories: the table of one run, the category members
// of a result feature, and the one colour of a layer whose features share a class.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr const char* kDefaultClassColour = "#2b83ba";

struct LabelCategory {
    std::string label;
    std::string category;  // the category document's id
    std::string name;      // empty when the category has no text name
    std::string color;     // the category's colour when valid, else kDefaultClassColour
};

// Ordered by label in byte order; built for one run of a job.
using LabelCategoryTable = std::vector<LabelCategory>;

// Nothing when the value is no text or the caller cannot read that category (the error is dropped).
std::optional<LabelCategory> load_label_categories(const Context& ctx, const std::string& label, const Json& value);
// Every readable member of the settings' `label_map`; empty when it is missing or not an object.
LabelCategoryTable label_category_table(const Context& ctx, const Json& settings);
// The feature with "category", "category_name" and "color" for a mapped class, only "color" otherwise; an
// empty table leaves it unchanged.
Json add_category_properties(const LabelCategoryTable& table, Json feature);
// {"color": ...} when every feature has the same mapped class, else nothing.
std::optional<Json> uniform_class_style(const LabelCategoryTable& table, const std::vector<Json>& features);
// The same for records made for the store.
std::optional<Json> uniform_record_style(const LabelCategoryTable& table, const std::vector<NewFeature>& records);

}  // namespace vuo
