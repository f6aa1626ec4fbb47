// The people of the caller's organisation, to choose from and to check a choice against.
#include "kernel/browse/browse.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"

namespace vuo {

// A user without a name is shown by email, and one with neither by an empty string, so each row
// has both keys.
Json person_row(const Document& user) {
    std::string name = doc_str(user, "name").value_or(doc_str(user, "email").value_or(""));
    return Json{{"id", user.id}, {"name", name}};
}

Result<Json> list_colleagues(const Context& ctx) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    ListQuery query = add_eq_filter(ListQuery{}, "status", "active");
    // The query below runs with system rights, so this filter is what confines the result to the
    // caller's own organisation; without it the listing would not be tied to one.
    query = set_org_filter(std::move(query), *ctx.actor.org_id);
    query.limit = 500;
    // System rights, so any member may see who else is in the organisation whatever their own permissions.
    auto page = list_docs(as_system(ctx), "users", query);
    if (!page) return page.error();
    Json items = Json::array();
    for (const auto& user : page->items) items.push_back(person_row(user));
    return Json{{"items", std::move(items)}};
}

Command colleagues_command(std::string name, std::string title, std::optional<std::string> permission) {
    Command c = new_command(std::move(name), std::move(title),
                            [](const Context& ctx, const Json&) { return list_colleagues(ctx); });
    c = command_help(std::move(c), "The active people of your organization, by name, to choose from.");
    if (permission) c = command_permission(std::move(c), *permission);
    return c;
}

// A missing, non-array or empty field passes before the organisation is even looked at, so a
// partial change that leaves the field alone is not refused. The first id that fails ends the
// check.
Result<void> check_people_in_org(const Context& ctx, const Json& data, const std::string& field) {
    if (!data.is_object()) return {};
    auto it = data.find(field);
    if (it == data.end() || !it->is_array() || it->empty()) return {};
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    for (const auto& id : *it) {
        if (!id.is_string()) continue;
        auto user = load_doc(*ctx.engine, "users", id.get<std::string>());
        if (!user) return user.error();
        // The empty result is tested first because the next test dereferences it. An unknown id
        // and an id from another organisation get the same message, so the answer does not tell
        // which ids exist elsewhere.
        if (!*user || (*user)->org != ctx.actor.org_id)
            return invalid("You can only choose people from your own organization.");
    }
    return {};
}

}  // namespace vuo
