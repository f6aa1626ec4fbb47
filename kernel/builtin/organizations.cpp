/*
 * Holds the rules for creating, changing and deleting organizations and attaches them to the
 * resource that is already registered. Creation and changes both end in the same slug cleaning,
 * which edits the incoming data in place before it is stored. Plan, status and creation itself are
 * reserved for administrators.
 */
#include "kernel/builtin/organizations.h"

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/text.h"

namespace vuo {

std::string slug_chars(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Explicit ASCII ranges keep the result independent of the locale and drop each byte of a
        // multi-byte letter. After lowercasing, "Zoé Labs" becomes "zolabs".
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) out.push_back(c);
    }
    return out;
}

// Creation and later changes clean a slug the same way, so the exact uniqueness rule sees one spelling.
static Result<void> clean_slug(Json& data) {
    auto it = data.find("slug");
    // A change that leaves the slug out passes untouched; on creation, the field's own required
    // rule covers that case.
    if (it == data.end() || !it->is_string()) return {};
    std::string slug = slug_chars(ascii_lower(it->get<std::string>()));
    if (slug.empty()) return invalid("the slug needs letters or digits");
    *it = slug;
    return {};
}

Result<void> organization_before_create(const Context& ctx, NewDoc& doc) {
    if (!is_administrator(ctx.actor)) return forbidden("only a system administrator can create an organization");
    // An organisation belongs to itself, so organisation scoping finds it inside its own organisation.
    doc.org = doc.id;
    return clean_slug(doc.data);
}

Result<void> organization_before_update(const Context& ctx, const Document&, Json& change) {
    if (!change.is_object()) return {};
    // Presence alone counts, so sending back an unchanged plan or status is refused as well.
    if ((change.contains("plan") || change.contains("status")) && !is_administrator(ctx.actor))
        return forbidden("only a system administrator can change an organization's plan or status");
    return clean_slug(change);
}

Result<void> organization_before_delete(const Context& ctx, const Document& stored) {
    if (ctx.actor.org_id && *ctx.actor.org_id == stored.id) return conflict("you cannot delete your own organization");
    // A failed count returns its error and so blocks the deletion; users are not left behind in an
    // organization that is gone.
    auto users = count_docs(*ctx.engine, "users", stored.id);
    if (!users) return users.error();
    if (*users > 0) return conflict("delete or move the organization's users first");
    return {};
}

void register_organization_hooks(Registry& reg) {
    extend_resource(reg, "organizations", [](Resource& r) {
        r.before_create.push_back(organization_before_create);
        r.before_update.push_back(organization_before_update);
        r.before_delete.push_back(organization_before_delete);
    });
}

}  // namespace vuo
