// What exists, for a caller: the overview, one description, and the plain-text catalogue.
#include <set>

#include "kernel/engine/engine.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/catalog.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Lives as long as the program, because list_of hands out references to it.
const Json kEmptyList = Json::array();

// A member that is missing, or not a text, counts as the empty text.
std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result refers into obj or to kEmptyList and copies nothing, so obj must outlive it: pass a
// named value, not a temporary. A missing or wrongly typed member reads as an empty list, which
// lets callers loop without checking.
const Json& list_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return kEmptyList;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : kEmptyList;
}

// Gives JSON null for a missing member, so the entries built below have the same keys whatever the
// catalogue entry lacks.
Json value_or_null(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

// Keeps the order of the list and drops elements that are not objects or have no text as their
// name.
Json names_of(const Json& list) {
    Json out = Json::array();
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        auto n = e.find("name");
        if (n != e.end() && n->is_string()) out.push_back(*n);
    }
    return out;
}

// Shortens a resource to what an overview needs: its actions and fields shrink to bare names, and
// the full entry is left to ops_describe.
Json overview_resource_entry(const Json& r) {
    Json out = Json::object();
    out["actions"] = names_of(list_of(r, "actions"));
    out["fields"] = names_of(list_of(r, "fields"));
    out["help"] = value_or_null(r, "help");
    out["name"] = value_or_null(r, "name");
    out["title"] = value_or_null(r, "title");
    return out;
}

Json overview_command_entry(const Json& c) {
    Json out = Json::object();
    out["help"] = value_or_null(c, "help");
    out["name"] = value_or_null(c, "name");
    out["title"] = value_or_null(c, "title");
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string field_list_text(const Json& entry, const char* key) {
    auto it = entry.is_object() ? entry.find(key) : entry.end();
    if (!entry.is_object() || it == entry.end()) return {};
    return join(writable_field_names(*it), ", ");
}

// Matches in both directions, so the query "invoices" finds "invoice" and "inv" finds it too. Only
// the candidate is lowered here; the caller must pass a lowered query. An empty query is contained
// in every name and so matches everything.
bool name_resembles(const std::string& candidate, const std::string& lowered_query) {
    std::string c = ascii_lower(candidate);
    return c.find(lowered_query) != std::string::npos || lowered_query.find(c) != std::string::npos;
}

}  // namespace

// Works in two passes over the resources: the first fills the known groups in catalogue order, the
// second gathers what the first did not place.
Json ops_overview(const Context& ctx) {
    Json catalog = catalog_for(ctx);
    // A reference into the local catalog, which must therefore stay alive and unchanged until both
    // passes are done.
    const Json& resources = list_of(catalog, "resources");
    std::set<std::string> placed;
    Json groups = Json::array();
    for (const auto& g : list_of(catalog, "groups")) {
        std::string id = text_of(g, "id");
        Json entries = Json::array();
        for (const auto& r : resources) {
            // The end iterator only stands in for a resource that is not an object; the condition
            // below tests the type again before the iterator is used.
            auto group = r.is_object() ? r.find("group") : r.end();
            if (!r.is_object() || group == r.end() || !group->is_string() || group->get_ref<const std::string&>() != id)
                continue;
            entries.push_back(overview_resource_entry(r));
            if (auto n = r.find("name"); n != r.end() && n->is_string()) placed.insert(n->get<std::string>());
        }
        // A group without resources is left out, so a surface never shows an empty heading.
        if (entries.empty()) continue;
        groups.push_back(Json{{"id", id}, {"resources", std::move(entries)}, {"title", value_or_null(g, "title")}});
    }
    Json other = Json::array();
    // A resource lands here when its group is missing, is not a text, or names an id that the
    // catalogue's groups do not contain.
    for (const auto& r : resources) {
        auto n = r.is_object() ? r.find("name") : r.end();
        if (r.is_object() && n != r.end() && n->is_string() && placed.count(n->get<std::string>())) continue;
        other.push_back(overview_resource_entry(r));
    }
    if (!other.empty()) groups.push_back(Json{{"id", "other"}, {"resources", std::move(other)}, {"title", "Other"}});

    Json commands = Json::array();
    for (const auto& c : list_of(catalog, "commands")) commands.push_back(overview_command_entry(c));
    Json job_kinds = Json::array();
    for (const auto& k : list_of(catalog, "job_kinds")) job_kinds.push_back(overview_command_entry(k));

    Json out = Json::object();
    out["app"] = value_or_null(catalog, "app");
    out["commands"] = std::move(commands);
    out["groups"] = std::move(groups);
    out["job_kinds"] = std::move(job_kinds);
    out["version"] = value_or_null(catalog, "version");
    // A caller without an organization gets null there, so the key is present either way.
    out["you"] = Json{{"email", ctx.actor.name},
                      {"organization", ctx.actor.org_id ? Json(*ctx.actor.org_id) : Json(nullptr)},
                      {"system_administrator", ctx.actor.superadmin}};
    return out;
}

// Goes through the lists in a fixed order and takes matches as they come, without ranking them:
// five matching resources leave no room for a command, however close its name.
std::vector<std::string> name_suggestions(const Json& catalog, const std::string& name) {
    std::vector<std::string> out;
    std::string query = ascii_lower(name);
    for (const char* list : {"resources", "commands", "job_kinds"}) {
        for (const auto& e : list_of(catalog, list)) {
            if (out.size() == 5) return out;
            auto n = e.is_object() ? e.find("name") : e.end();
            if (!e.is_object() || n == e.end() || !n->is_string()) continue;
            if (name_resembles(n->get_ref<const std::string&>(), query)) out.push_back(n->get<std::string>());
        }
    }
    return out;
}

// Compares names exactly, case included, and returns the first match, so a resource hides a
// command of the same name. "Invoice" does not find "invoice", but the error then suggests it,
// because suggestions ignore case.
Result<Json> ops_describe(const Context& ctx, const std::string& name) {
    Json catalog = catalog_for(ctx);
    const std::pair<const char*, const char*> lists[] = {
        {"resources", "resource"}, {"commands", "command"}, {"job_kinds", "job_kind"}};
    for (const auto& [list, type] : lists) {
        for (const auto& e : list_of(catalog, list)) {
            auto n = e.is_object() ? e.find("name") : e.end();
            if (!e.is_object() || n == e.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
            // A copy, since "type" is added to it and e is a read-only element of the catalogue.
            Json out = e;
            out["type"] = type;
            return out;
        }
    }
    // Worked out only after all three lists failed, from the same catalogue that was searched, so
    // a hint names only entries this lookup could have found.
    auto suggestions = name_suggestions(catalog, name);
    std::string hint = suggestions.empty() ? "Run `vuo resources` to see what exists." : "Did you mean: " + join(suggestions, ", ") + "?";
    return not_found("there is no resource, command or job kind named \"" + name + "\". " + hint);
}

// Every question to the assistant carries it, so it is written from the registry, not from catalog_json.
std::string catalog_text(const Context& ctx) { return catalog_text_of(ctx.engine->registry, ctx); }

Json ops_catalog(const Context& ctx) { return catalog_for(ctx); }

}  // namespace vuo
