/*
 * Turns the caller and a resource's settings into SQL text that can be appended to a WHERE clause
 * on docs, together with the values for its question marks. The organisation part is built first,
 * then the rules on owner, sharing, sensitivity and parent. Text and values grow side by side, so
 * each value must be added in the order its question mark appears.
 */
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"

namespace vuo {

// Permission patterns are consulted just for ordinary actors: for a resource named "notes" one of
// them has to cover "notes:admin".
bool has_resource_admin(const Context& ctx, const Resource& resource) {
    if (ctx.actor.system || ctx.actor.superadmin) return true;
    return patterns_allow(ctx.actor.permissions, resource.name + ":admin");
}

// Answers nullopt when no organisation limit applies, otherwise pieces of which a row needs to
// match just one. Each piece starts with " AND ", so it can also be appended alone.
std::optional<std::vector<SqlCondition>> org_alternatives(const Context& ctx, const Resource& resource,
                                                          const std::optional<std::string>& org,
                                                          const std::string& alias) {
    const Actor& actor = ctx.actor;
    const std::string& a = alias;
    // Here alone the `org` argument counts, as a filter. A system actor that carries an
    // organisation falls through and is held to it like an ordinary actor.
    if (actor.superadmin || (actor.system && !actor.org_id)) {
        if (!org) return std::nullopt;
        return std::vector<SqlCondition>{{" AND " + a + ".org = ?", {*org}}};
    }
    // Without an organisation the empty text is bound, which matches no row.
    const std::string own = actor.org_id.value_or("");
    switch (resource.scope) {
        case ResourceScope::org: return std::vector<SqlCondition>{{" AND " + a + ".org = ?", {own}}};
        case ResourceScope::shared:
            return std::vector<SqlCondition>{{" AND " + a + ".org = ?", {own}}, {" AND " + a + ".org IS NULL", {}}};
        case ResourceScope::global: break;
    }
    return std::nullopt;
}

SqlCondition visibility_conditions(const Context& ctx, const Resource& resource, const std::optional<std::string>& org,
                                   const std::string& alias) {
    SqlCondition out;
    if (auto alternatives = org_alternatives(ctx, resource, org, alias)) {
        // A single piece already starts with " AND " and goes in unchanged. Two are joined, for
        // example to " AND (docs.org = ? OR docs.org IS NULL)" with one value; without the
        // brackets the OR would let rows escape the conditions that follow.
        if (alternatives->size() == 1) {
            out = std::move(alternatives->front());
        } else {
            std::string joined;
            for (auto& alt : *alternatives) {
                joined += joined.empty() ? "" : " OR ";
                joined += alt.sql.substr(5);  // past " AND "
                out.params.insert(out.params.end(), alt.params.begin(), alt.params.end());
            }
            out.sql = " AND (" + joined + ")";
        }
    }
    SqlCondition rest = visibility_beyond_org(ctx, resource, alias);
    out.sql += rest.sql;
    out.params.insert(out.params.end(), rest.params.begin(), rest.params.end());
    return out;
}

SqlCondition visibility_beyond_org(const Context& ctx, const Resource& resource, const std::string& alias) {
    const Actor& actor = ctx.actor;
    const std::string& a = alias;
    SqlCondition out;
    const std::string user = actor.user_id.value_or("");

    bool admin = has_resource_admin(ctx, resource);
    // Resource administrators skip the owner and sharing rules, but not the sensitivity and
    // admin_only rules below, which yield just to superadmin and system actors.
    if (resource.owner_field && !admin) {
        out.sql += " AND json_extract(" + a + ".data, '$." + *resource.owner_field + "') = ?";
        out.params.emplace_back(user);
    }
    if (resource.sharing && !admin) {
        const auto& s = *resource.sharing;
        // COALESCE is needed because a missing field gives NULL, and NULL <> ? would not count as
        // true.
        out.sql += " AND (COALESCE(json_extract(" + a + ".data, '$." + s.field + "'), '') <> ? OR " + a +
                   ".created_by = ? OR EXISTS (SELECT 1 FROM json_each(" + a + ".data, '$." + s.members_field +
                   "') WHERE json_each.value = ?))";
        out.params.emplace_back(s.private_value);
        out.params.emplace_back(user);
        out.params.emplace_back(user);
    }
    if (resource.find_field("sensitivity") && !actor.superadmin && !actor.system) {
        // A document without a sensitivity counts as 0; clearance 2 admits levels up to 2.
        out.sql += " AND COALESCE(json_extract(" + a + ".data, '$.sensitivity'), 0) <= ?";
        out.params.emplace_back(actor.clearance);
    }
    // Mail holding a sign-in link would let whoever reads it take that account over.
    if (resource.find_field("admin_only") && !actor.superadmin && !actor.system) {
        out.sql += " AND COALESCE(json_extract(" + a + ".data, '$.admin_only'), 0) = 0";
    }
    if (resource.parent) {
        const Resource* parent = ctx.engine->registry.resource(resource.parent->resource);
        if (parent) {
            SqlCondition inner = visibility_conditions(ctx, *parent, std::nullopt, "parent");
            const std::string field = "json_extract(" + a + ".data, '$." + resource.parent->field + "')";
            // A document with an empty or missing parent field passes; one naming a parent must
            // find it among the rows the caller may see.
            out.sql += " AND (COALESCE(" + field + ", '') = '' OR EXISTS (SELECT 1 FROM docs parent WHERE parent.kind = " +
                       sql_text_literal(parent->name) + " AND parent.id = " + field + inner.sql + "))";
            out.params.insert(out.params.end(), inner.params.begin(), inner.params.end());
        }
    }
    return out;
}

SqlCondition visibility_conditions(const Context& ctx, const Resource& resource, const std::optional<std::string>& org) {
    return visibility_conditions(ctx, resource, org, "docs");
}

}  // namespace vuo
