#include "modules/maps/hub.h"

#include "kernel/engine/access.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/maps/maps.h"

namespace vuo {

Result<void> check_comment_body(const Json* body) {
    if (!body || !body->is_string()) return {};
    const std::string& text = body->get_ref<const std::string&>();
    if (is_blank(text)) return invalid("write something before you post");
    // The limit counts the text as stored, untrimmed.
    if (code_point_length(text) > kMaxCommentChars)
        return invalid("a comment can be at most " + std::to_string(kMaxCommentChars) + " characters");
    return {};
}

Result<void> comment_before_create(const Context& ctx, NewDoc& doc) {
    auto body = doc.data.find("body");
    if (auto r = check_comment_body(body == doc.data.end() ? nullptr : &*body); !r) return r;
    auto workspace = doc.data.find("workspace");
    std::string map_id = workspace != doc.data.end() && workspace->is_string() ? workspace->get<std::string>() : "";
    auto map = get_doc(ctx, "workspaces", map_id);
    if (!map) return map.error();
    doc.data["sensitivity"] = whole_number_or_zero(map->data, "sensitivity");
    if (ctx.actor.user_id) doc.data["author"] = *ctx.actor.user_id;
    return {};
}

Result<void> comment_before_update(const Context& ctx, const Document& stored, Json& change) {
    if (change.contains("workspace") || change.contains("author"))
        return invalid("a comment cannot be moved to another map");
    auto body = change.find("body");
    if (auto r = check_comment_body(body == change.end() ? nullptr : &*body); !r) return r;
    if (ctx.actor.system) return {};
    auto author = doc_str(stored, "author");
    if (ctx.actor.user_id ? author == ctx.actor.user_id : !author) return {};
    return forbidden("you can only change your own comments");
}

Result<void> comment_before_delete(const Context& ctx, const Document& comment) {
    // Raised rights: the map's maker may tidy comments even after losing sight of the map.
    std::optional<std::string> maker;
    if (auto map = get_doc(as_system(ctx), "workspaces", doc_str(comment, "workspace").value_or("")))
        maker = map->created_by;
    auto author = doc_str(comment, "author");
    const auto& user = ctx.actor.user_id;
    if (user && (author == user || maker == user)) return {};
    if (!user && (!author || !maker)) return {};
    if (ctx.actor.system || ctx.actor.superadmin) return {};
    return forbidden("you can only delete your own comments, or any comment on your own map");
}

void register_map_comments(Registry& reg) {
    Resource r = new_resource("workspace_comments", "comment", "Map comments");
    r = resource_group(std::move(r), "maps");
    r = resource_help(std::move(r), "What people say about a map.");
    r = resource_read_permission(std::move(r), "workspaces:read");
    r = resource_parent(std::move(r), "workspace", "workspaces");
    r = resource_sort(std::move(r), "created_at", true);
    r = resource_fields(std::move(r), {
        listed(required(ref_field("workspace", "workspaces"))),
        listed(required(long_field("body"))),
        read_only(listed(ref_field("author", "users"))),
        field_help(read_only(with_default(int_field("sensitivity"), 0)),
                   "Follows the map: people who may not open the map cannot read its comments"),
    });
    r = on_before_create(std::move(r), comment_before_create);
    r = on_before_update(std::move(r), comment_before_update);
    r = on_before_delete(std::move(r), comment_before_delete);
    add_resource(reg, std::move(r));
    // The detections dashboard and the automatic feed's listener follow here, in that order.
}

}  // namespace vuo
