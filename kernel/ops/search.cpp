// One search across every resource the caller may read.
#include <algorithm>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/ops/ops.h"

namespace vuo {

static bool may_search(const Actor& actor, const Resource& r) {
    if (!r.searchable) return false;
    if (r.superadmin_only && !actor.superadmin && !actor.system) return false;
    if (actor.system) return true;
    // The further read permission counts here too: listing would refuse the resource, and one resource the
    // caller cannot read must not fail the whole search.
    if (!patterns_allow(actor.permissions, r.name + ":read")) return false;
    return !r.read_permission || patterns_allow(actor.permissions, *r.read_permission);
}

Result<std::vector<Json>> search_docs(const Context& ctx, const std::string& text, std::uint64_t per_resource) {
    per_resource = std::clamp<std::uint64_t>(per_resource, 1, 500);
    std::vector<Json> hits;
    for (const auto& [name, r] : ctx.engine->registry.resources) {
        if (!may_search(ctx.actor, r)) continue;
        ListQuery query;
        query.q = text;
        query.limit = per_resource;
        auto page = list_docs(ctx, name, query);
        if (!page) return page.error();
        for (const auto& doc : page->items) {
            auto title = doc_str(doc, r.title_field);
            Json hit = Json::object();
            hit["id"] = doc.id;
            hit["kind"] = r.singular;
            hit["resource"] = name;
            hit["title"] = title ? *title : doc.id;
            hits.push_back(std::move(hit));
        }
    }
    return hits;
}

Result<Json> ops_search(const Context& ctx, const std::string& text, std::uint64_t limit) {
    limit = std::clamp<std::uint64_t>(limit, 1, 200);
    auto hits = search_docs(ctx, text, std::min<std::uint64_t>(limit, 20));
    if (!hits) return hits.error();
    if (hits->size() > limit) hits->resize(limit);
    Json out = Json::object();
    out["hits"] = std::move(*hits);
    return out;
}

}  // namespace vuo
