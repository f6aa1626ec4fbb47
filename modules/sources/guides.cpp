// Category guides: the text and pictures that show how to recognise a category, read with short-lived
// download links, and the rules that keep them in shape.
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/guide_picture.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/sources/sources.h"

namespace vuo {

namespace {

// The limit is inclusive and in code points: a guide of exactly 20000 passes. The message in
// check_guide_length repeats the number and has to change with it.
constexpr std::size_t kMaxGuide = 20000;
// Attachments past the first 200 in "order" are not part of the answer. The limit applies before
// unreadable pictures are dropped, so fewer may come back.
constexpr std::uint64_t kGuideAttachments = 200;

// Keeps the key in the answer with null when the text is absent, so the shape of the result stays
// the same for each category.
Json text_or_null(const Document& doc, const char* name) {
    auto t = doc_str(doc, name);
    return t ? Json(*t) : Json(nullptr);
}

// Reads the category first and stops at its error, so attachments are listed only for a category
// the caller could get.
Result<Json> category_guide(const Context& ctx, const std::string& id) {
    auto category = get_doc(ctx, "categories", id);
    if (!category) return category.error();
    // Filters by the id of the document that was found rather than by the argument.
    ListQuery query = add_eq_filter(ListQuery{}, "category", std::string_view(category->id));
    query = set_sort(std::move(query), "order", false);
    query.limit = kGuideAttachments;
    auto listed = list_docs(ctx, "category_attachments", query);
    if (!listed) return listed.error();
    Json attachments = Json::array();
    // Each picture is read as the caller: one it may not open, or above its clearance, is left out.
    for (const auto& attachment : listed->items)
        if (auto item = guide_picture_entry(ctx, attachment)) attachments.push_back(std::move(*item));
    return Json{{"category",
                 {{"id", category->id},
                  {"name", text_or_null(*category, "name")},
                  {"color", text_or_null(*category, "color")},
                  {"guide", text_or_null(*category, "guide")}}},
                {"attachments", attachments}};
}

}  // namespace

// Serves both creates and updates. An update holds only the changed fields, so one that leaves the
// guide alone passes without a look at the stored text.
Result<void> check_guide_length(const Json& data) {
    if (!data.is_object()) return {};
    auto it = data.find("guide");
    if (it != data.end() && it->is_string() && code_point_length(it->get_ref<const std::string&>()) > kMaxGuide)
        return invalid("The guide is too long (at most 20,000 characters).");
    return {};
}

// Adds to a kind that has to be registered already; register_sources adds categories before it
// calls this.
void attach_category_guides(Registry& reg) {
    extend_resource(reg, "categories", [](Resource& r) {
        r.fields.push_back(field_help(long_field("guide"), "How to recognise it, in plain words."));
        r.before_create.push_back([](const Context&, NewDoc& doc) { return check_guide_length(doc.data); });
        r.before_update.push_back(
            [](const Context&, const Document&, Json& changes) { return check_guide_length(changes); });
        // Attachments refer to their category, so they are removed once it is gone. The number
        // removed is dropped, but a failure is returned to the delete.
        r.after_delete.push_back([](const Context& ctx, const Document& category) -> Result<void> {
            if (auto r = delete_category_attachments(*ctx.engine->db, category.id); !r) return r.error();
            return {};
        });
    });
}

void register_category_guide(Registry& reg) {
    Command c = new_command("categories.guide", "Category guide", [](const Context& ctx, const Json& args) {
        auto it = args.find("category");
        // A missing or non-text argument becomes an empty id and goes through the same look-up as
        // any other id.
        return category_guide(ctx, it != args.end() && it->is_string() ? it->get<std::string>() : std::string());
    });
    c = command_help(std::move(c), "How to recognise a category: its text and its pictures, with short-lived download "
                                   "links.");
    c = command_args(std::move(c), {required(text_field("category"))});
    // Needs the read permission on categories; the pictures are still checked one by one against
    // the caller in category_guide.
    add_command(reg, command_permission(std::move(c), "categories:read"));
}

}  // namespace vuo
