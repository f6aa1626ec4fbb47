// Categories as a tree with a few named extra values: the values are cleaned and bounded, a category never
// ends up below itself, and the children of a deleted category move up to its parent.
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/sources/sources.h"

namespace vuo {

namespace {

// The three property limits are also written out as plain text in the messages of
// normalise_category_properties and in the field help of extend_categories, so a changed limit has
// to be changed there too.
constexpr std::size_t kMaxProperties = 50;
constexpr std::size_t kMaxPropertyName = 80;
constexpr std::size_t kMaxPropertyValue = 500;
constexpr int kMaxTreeSteps = 50;
constexpr std::uint64_t kMaxLiftedChildren = 500;

}  // namespace

// Builds the cleaned list apart and puts it back as the last step, so a refused list leaves the
// data as it was. Data without properties, or with null there, passes unchanged, which lets an
// update leave the field out.
Result<void> normalise_category_properties(Json& data) {
    if (!data.is_object()) return {};
    auto it = data.find("properties");
    if (it == data.end() || it->is_null()) return {};
    if (!it->is_array()) return invalid("properties must be a list of {name, value}");
    Json cleaned = Json::array();
    for (const auto& element : *it) {
        std::string name;
        std::optional<std::string> value;
        if (element.is_object()) {
            if (auto n = element.find("name"); n != element.end() && n->is_string())
                name = std::string(trim_white(n->get_ref<const std::string&>()));
            // A value that is not text is kept as its JSON text: 5 becomes "5" and true becomes
            // "true". A null counts as no value.
            if (auto v = element.find("value"); v != element.end() && !v->is_null())
                value = v->is_string() ? std::string(trim_white(v->get_ref<const std::string&>())) : v->dump();
        }
        // A row with neither name nor value is dropped, and so is an element that is not an
        // object. A value without a name is an error, because dropping it would lose what was
        // typed.
        if (name.empty()) {
            if (!value || value->empty()) continue;
            return invalid("every property needs a name");
        }
        std::string text = value.value_or("");
        if (code_point_length(name) > kMaxPropertyName || code_point_length(text) > kMaxPropertyValue)
            return invalid("a property name is at most 80 characters and its value at most 500");
        // Names are compared without regard to ASCII case, so "height" is refused after "Height";
        // the stored name keeps its spelling.
        std::string folded = ascii_lower(name);
        for (const auto& taken : cleaned)
            if (ascii_lower(taken["name"].get_ref<const std::string&>()) == folded)
                return invalid("the property \"" + name + "\" is listed twice");
        cleaned.push_back(Json{{"name", name}, {"value", text}});
    }
    // Counted after cleaning, so dropped rows do not use up the limit.
    if (cleaned.size() > kMaxProperties) return invalid("a category has at most 50 properties");
    *it = std::move(cleaned);
    return {};
}

// Walks from the new parent towards the root and refuses the move if it meets id, since that would
// close a loop. With C under B under A, giving A the parent C visits C, then B, then reaches A. An
// absent, null or empty parent needs no walk.
Result<void> check_category_parent(const Context& ctx, const std::string& id, const Json& changes) {
    if (!changes.is_object()) return {};
    auto it = changes.find("parent");
    if (it == changes.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
    std::string current = it->get<std::string>();
    for (int steps = 0;;) {
        if (current == id) return invalid("a category cannot be placed under itself or under one of its own sub-categories");
        auto found = load_doc(*ctx.engine, "categories", current);
        if (!found) return found.error();
        // The count also ends the walk if stored categories already form a loop that does not
        // contain id. A new parent with 48 ancestors passes after 49 steps; reading a fiftieth
        // level is refused.
        if (++steps >= kMaxTreeSteps) return invalid("the category tree is too deep");
        if (!*found) return {};
        auto parent = doc_str(**found, "parent");
        if (!parent) return {};
        current = *parent;
    }
}

// Runs after the delete, so the parent is taken from the deleted document handed in. Children of a
// top-level category get a null parent and become top-level themselves.
Result<void> lift_child_categories(const Context& ctx, const Document& deleted) {
    Context system = as_system(ctx);
    ListQuery query = add_eq_filter(ListQuery{}, "parent", std::string_view(deleted.id));
    query.limit = kMaxLiftedChildren;
    auto children = list_docs(system, "categories", query);
    if (!children) return children.error();
    auto grandparent = doc_str(deleted, "parent");
    Json new_parent = grandparent ? Json(*grandparent) : Json(nullptr);
    for (const auto& child : children->items)
        if (auto r = update_doc(system, "categories", child.id, Json{{"parent", new_parent}}); !r) return r.error();
    return {};
}

void extend_categories(Registry& reg) {
    extend_resource(reg, "categories", [](Resource& r) {
        r.fields.push_back(field_help(with_default(json_field("properties"), Json::array()),
                                      "Extra fields: a list of {name, value}, at most 50."));
        r.before_create.push_back([](const Context&, NewDoc& doc) { return normalise_category_properties(doc.data); });
        // Cleaning comes first and writes into changes. The parent check needs stored.id to
        // recognise the category being moved.
        r.before_update.push_back([](const Context& ctx, const Document& stored, Json& changes) -> Result<void> {
            if (auto n = normalise_category_properties(changes); !n) return n;
            return check_category_parent(ctx, stored.id, changes);
        });
        r.after_delete.push_back(lift_child_categories);
    });
}

}  // namespace vuo
