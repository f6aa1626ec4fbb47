/*
 * Turns a model's class labels into the caller's categories and their colours. The table is built
 * once from the settings' label map, reading each category through the caller's context, and
 * sorted by label; the functions that dress a feature or pick a layer's colour then work from that
 * table alone and fetch no category again. Lookups are binary searches, so the sort order is a
 * precondition for any table passed in. The one-colour test is written once and serves both JSON
 * features and store records, which differ only in how the class text is reached.
 */
#include "modules/models/mapping.h"

#include <algorithm>

#include "kernel/engine/access.h"
#include "modules/sources/checks.h"

namespace vuo {

std::optional<LabelCategory> load_label_categories(const Context& ctx, const std::string& label, const Json& value) {
    if (!value.is_string()) return std::nullopt;
    auto category = get_doc(ctx, "categories", value.get<std::string>());
    if (!category) return std::nullopt;
    LabelCategory out;
    out.label = label;
    out.category = category->id;
    auto colour = doc_str(*category, "color");
    // A colour that is missing or that `is_style_colour` refuses falls back to the default, so a
    // record is never left without one.
    out.color = colour && is_style_colour(*colour) ? *colour : kDefaultClassColour;
    out.name = doc_str(*category, "name").value_or("");
    return out;
}

LabelCategoryTable label_category_table(const Context& ctx, const Json& settings) {
    LabelCategoryTable table;
    if (!settings.is_object()) return table;
    auto map = settings.find("label_map");
    if (map == settings.end() || !map->is_object()) return table;
    for (const auto& item : map->items())
        if (auto record = load_label_categories(ctx, item.key(), item.value())) table.push_back(std::move(*record));
    // Must use the same comparison as `find_label`; in another order its binary search would miss
    // labels that are there.
    std::sort(table.begin(), table.end(), [](const LabelCategory& a, const LabelCategory& b) { return a.label < b.label; });
    return table;
}

namespace {

const LabelCategory* find_label(const LabelCategoryTable& table, const std::string& label) {
    auto it = std::lower_bound(table.begin(), table.end(), label,
                               [](const LabelCategory& record, const std::string& l) { return record.label < l; });
    // `lower_bound` gives the first label not below the wanted one, so equality still has to be
    // tested: with car and ship in the table, a search for cat lands on ship.
    return it != table.end() && it->label == label ? &*it : nullptr;
}

// The "class" of properties that are an object holding it as text.
const std::string* properties_class(const Json& props) {
    if (!props.is_object()) return nullptr;
    auto cls = props.find("class");
    if (cls == props.end() || !cls->is_string()) return nullptr;
    return &cls->get_ref<const std::string&>();
}

// The feature's "class" when its properties are an object holding it as text.
const std::string* feature_class(const Json& feature) {
    if (!feature.is_object()) return nullptr;
    auto props = feature.find("properties");
    if (props == feature.end()) return nullptr;
    return properties_class(*props);
}

template <class Feature, class ClassOf>
std::optional<Json> uniform_style(const LabelCategoryTable& table, const std::vector<Feature>& features, ClassOf class_of) {
    if (features.empty()) return std::nullopt;
    const std::string* first = class_of(features.front());
    if (!first) return std::nullopt;
    const LabelCategory* record = find_label(table, *first);
    if (!record) return std::nullopt;
    // The first class is already known to be mapped, so comparing texts is enough. Classes car,
    // car, ship give nothing, even if both categories have the same colour.
    for (const Feature& feature : features) {
        const std::string* cls = class_of(feature);
        if (!cls || *cls != *first) return std::nullopt;
    }
    return Json{{"color", record->color}};
}

}  // namespace

Json add_category_properties(const LabelCategoryTable& table, Json feature) {
    if (table.empty() || !feature.is_object()) return feature;
    Json props = Json::object();
    if (auto it = feature.find("properties"); it != feature.end() && it->is_object()) props = *it;
    // `cls` points into `feature`, which must stay untouched until the lookup is done; the changes
    // go into the copy `props`, moved in at the end.
    const std::string* cls = feature_class(feature);
    if (const LabelCategory* record = cls ? find_label(table, *cls) : nullptr) {
        props["category"] = record->category;
        props["category_name"] = record->name;
        props["color"] = record->color;
    } else {
        props["color"] = kDefaultClassColour;
    }
    feature["properties"] = std::move(props);
    return feature;
}

std::optional<Json> uniform_class_style(const LabelCategoryTable& table, const std::vector<Json>& features) {
    return uniform_style(table, features, feature_class);
}

std::optional<Json> uniform_record_style(const LabelCategoryTable& table, const std::vector<NewFeature>& records) {
    return uniform_style(table, records, [](const NewFeature& r) { return properties_class(r.properties); });
}

}  // namespace vuo
