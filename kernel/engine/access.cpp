/*
 * Decides whether an actor may read a document and how much of it is shown. A read goes through
 * the resource's administrator rule, then its permissions, then a query that carries the
 * visibility conditions, so a hidden row and a missing one give the same not_found. Output is a
 * separate step: doc_json masks a copy of the data, while the loaded document keeps its real
 * values for use inside the server.
 */
#include "kernel/engine/access.h"

#include <limits>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/url.h"

namespace vuo {

bool is_administrator(const Actor& actor) { return actor.superadmin || actor.system; }

Result<void> require_permission(const Context& ctx, std::string_view permission) {
    if (actor_allows(ctx.actor, permission)) return {};
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    return forbidden("you are not allowed to do this (" + std::string(permission) + ")");
}

// Both permissions are needed when the resource names an extra one: it is added to the general
// read permission and does not replace it.
Result<void> require_read_permission(const Context& ctx, const Resource& resource) {
    if (auto r = require_permission(ctx, resource.name + ":read"); !r) return r;
    if (resource.read_permission) return require_permission(ctx, *resource.read_permission);
    return {};
}

Result<Document> load_visible_doc(const Context& ctx, const Resource& resource, const std::string& id) {
    SqlCondition vis = visibility_conditions(ctx, resource, std::nullopt, "docs");
    std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE docs.kind = " +
                      sql_text_literal(resource.name) + " AND docs.id = ?" + vis.sql;
    // Placeholders are bound by position: the id belongs to the first one, and the visibility
    // values must follow in the order in which vis.sql was appended.
    SqlParams params{id};
    params.insert(params.end(), vis.params.begin(), vis.params.end());
    auto rows = db_query_docs(*ctx.engine->db, sql, params);
    if (!rows) return rows.error();
    if (rows->empty()) return not_found(resource.singular + " not found");
    return std::move(rows->front());
}

Result<Document> get_doc(const Context& ctx, const std::string& resource, const std::string& id) {
    const Resource* r = ctx.engine->registry.resource(resource);
    if (!r) return not_found("unknown resource \"" + resource + "\"");
    if (r->superadmin_only && !is_administrator(ctx.actor))
        return forbidden("only a system administrator can use " + r->title);
    if (auto ok = require_read_permission(ctx, *r); !ok) return ok.error();
    return load_visible_doc(ctx, *r, id);
}

Result<void> check_clearance(const Context& ctx, const std::vector<Field>& fields, const Json& data) {
    bool declared = false;
    for (const auto& f : fields) {
        if (f.name == "sensitivity") {
            declared = true;
            break;
        }
    }
    if (!declared || is_administrator(ctx.actor) || !data.is_object() || data.empty()) return {};
    auto it = data.find("sensitivity");
    if (it == data.end()) return {};
    std::int64_t sensitivity;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        sensitivity = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        sensitivity = it->get<std::int64_t>();
    } else {
        return {};
    }
    // A value equal to the clearance passes: with clearance 3 an actor may set 3 but not 4.
    if (sensitivity > ctx.actor.clearance) return forbidden("you cannot set a sensitivity above your own clearance");
    return {};
}

// Works on a copy in two passes. A secret that is a non-empty string becomes a fixed mask, and
// another value present becomes null, so a reader learns whether a secret is set but not its
// length. Fields kept on the server are then replaced by their size; absent fields stay absent.
Json redact_secrets(const Resource& resource, const Json& data) {
    Json out = data;
    if (!out.is_object()) return out;
    for (const auto& f : resource.fields) {
        if (f.kind != FieldKind::secret) continue;
        auto it = out.find(f.name);
        if (it == out.end()) continue;
        bool shown = it->is_string() && !it->get_ref<const std::string&>().empty();
        *it = shown ? Json("********") : Json(nullptr);
    }
    for (const auto& f : resource.fields) {
        if (!f.kept_on_server) continue;
        auto it = out.find(f.name);
        if (it == out.end() || it->is_null()) continue;
        auto text = encode_json(*it);
        // When encoding fails the size is still needed, so this dump replaces invalid UTF-8, where
        // a strict dump would throw.
        std::size_t bytes = text ? text->size() : it->dump(-1, ' ', false, Json::error_handler_t::replace).size();
        *it = Json{{"bytes", bytes}, {"kept_on_server", true}};
    }
    return out;
}

// Key parameters inside addresses are shown only to those who may change the document.
static void hide_keys_from_readers(const Context& ctx, const Resource& resource, const Document& doc, Json& data) {
    if (!data.is_object()) return;
    bool any = false;
    for (const auto& f : resource.fields) any = any || f.hides_keys;
    if (!any) return;
    // Changing needs both the write permission and write access to this document's organisation;
    // holding just one of them still hides the keys.
    bool may_change = require_permission(ctx, resource.name + ":write").ok() &&
                      check_org_write(ctx.actor, resource, doc).ok();
    if (may_change) return;
    for (const auto& f : resource.fields) {
        if (!f.hides_keys) continue;
        auto it = data.find(f.name);
        if (it != data.end() && it->is_string()) *it = hide_url_keys(it->get_ref<const std::string&>());
    }
}

Json doc_json(const Context& ctx, const std::string& resource, const Document& doc) {
    const Resource* r = ctx.engine->registry.resource(resource);
    if (!r) return doc_to_json(doc);
    // The copy takes the redacted data, while the original doc goes along for the organisation
    // check.
    Document shown{doc.id, doc.kind, doc.org, redact_secrets(*r, doc.data), doc.created_at, doc.updated_at,
                   doc.created_by};
    hide_keys_from_readers(ctx, *r, doc, shown.data);
    return doc_to_json(shown);
}

}  // namespace vuo
