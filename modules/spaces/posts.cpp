/*
 * Guards the messages of a team space through hooks that register_zuzor_posts ties to the message
 * resource. Creating one runs post_before_create, which checks text, space and rights and stamps
 * sensitivity and author into the data, then post_after_create, which sends notices and emits an
 * event. Updates and deletes pass rights checks of their own, built on is_author and the space
 * rules. What is remembered between messages is a key per space and person in the key-value store.
 * Each message holds a copy of its space's sensitivity, which posts_follow_zuzor renews.
 */
#include "modules/spaces/posts.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/doc_order.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/text.h"
#include "modules/notify/notify_user.h"
#include "modules/spaces/rules.h"

namespace vuo {

namespace {

// Answers a pointer into `data`, so it must not be used after that member is changed or removed.
// Null stands both for a missing key and for data that is no object.
const Json* member_of(const Json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

std::int64_t zuzor_sensitivity(const Document& space) { return doc_int(space, "sensitivity").value_or(0); }

// A caller without a person and a message without an author count as the same; a person never matches a
// message that has no author.
bool is_author(const Context& ctx, const Document& post) {
    auto author = doc_str(post, "author");
    if (!ctx.actor.user_id) return !author;
    return author && *author == *ctx.actor.user_id;
}

std::string notice_key(const std::string& space_id, const std::string& user_id) {
    return "spaces:notified:" + space_id + ":" + user_id;
}

// The recipient's own clearance decides, as it would when they open the space.
bool may_see(const Context& ctx, const std::string& user_id, std::int64_t sensitivity) {
    // A sensitivity of 0 or less asks for no clearance, which spares loading the person. Above
    // that, a person who cannot be loaded or turned into an actor counts as one who may not see
    // the space.
    if (sensitivity <= 0) return true;
    auto user = load_doc(*ctx.engine, "users", user_id);
    if (!user || !*user) return false;
    auto actor = actor_for_user(*ctx.engine, **user);
    return actor && actor->clearance >= sensitivity;
}

}  // namespace

Result<void> check_post_body(const Json* body) {
    if (!body || !body->is_string()) return {};
    const std::string& text = body->get_ref<const std::string&>();
    if (is_blank(text)) return invalid("write something before you post");
    // The limit counts the text as stored, untrimmed.
    if (code_point_length(text) > kMaxPostChars)
        return invalid("a message can be at most " + std::to_string(kMaxPostChars) + " characters");
    return {};
}

Result<void> post_before_create(const Context& ctx, NewDoc& post) {
    if (auto body = check_post_body(member_of(post.data, "body")); !body) return body;
    auto space = get_doc(ctx, "spaces", text_or_empty(member_of(post.data, "zuzor")));
    if (!space) return space.error();
    if (doc_str(*space, "status") == std::optional<std::string>("archived"))
        return invalid("this space is archived; restore it before posting");
    if (!is_zuzor_member(ctx, *space)) return forbidden("only the people in this space can post in it");
    // Editor rights are asked for only when the value is true: a plain member may send `pinned` as
    // false.
    const Json* pinned = member_of(post.data, "pinned");
    if (pinned && pinned->is_boolean() && pinned->get<bool>() && !check_zuzor_rights(ctx, *space))
        return forbidden("only the editors of this space can pin a message");
    // Replaces whatever sensitivity the caller sent, so a message cannot start out more open than
    // its space.
    post.data["sensitivity"] = zuzor_sensitivity(*space);
    if (ctx.actor.user_id) post.data["author"] = *ctx.actor.user_id;
    return {};
}

Result<void> post_after_create(const Context& ctx, const Document& post) {
    // Read as the system, because the recipients and the sensitivity are needed whatever the
    // poster may open.
    auto space = get_doc(as_system(ctx), "spaces", text_or_empty(member_of(post.data, "zuzor")));
    if (!space) return space.error();
    std::vector<std::string> recipients = zuzor_member_users(space->data.value("members", Json::array()));
    if (space->created_by) recipients.push_back(*space->created_by);
    // The creator may also be listed as a member. unique drops equal neighbours only, so the sort
    // has to come first.
    std::sort(recipients.begin(), recipients.end());
    recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());

    auto name = doc_str(*space, "name");
    const std::string title = "New message in " + (name ? *name : std::string("a team space"));
    const std::string text = first_code_points(text_or_empty(member_of(post.data, "body")), kPostNoticeChars);
    const std::string link = "#/spaces/" + space->id;
    const std::int64_t sensitivity = zuzor_sensitivity(*space);
    const auto author = doc_str(post, "author");
    Db& db = *ctx.engine->db;
    for (const std::string& user : recipients) {
        if (author && *author == user) continue;
        if (!may_see(ctx, user, sensitivity)) continue;
        const std::string key = notice_key(space->id, user);
        // If the key cannot be read, it counts as not seen, and the person may get a second notice
        // rather than none. A skipped message does not renew the key: with 600 seconds, a notice
        // at second 0 silences messages at 200 and 500, and one at 650 is announced again.
        if (auto seen = kv_get(db, key); seen && *seen) continue;
        notify_user(ctx, user, "info", title, text, link);
        // Set after the notice is sent. If this fails the message still counts as posted; the
        // person may just hear of the next one sooner.
        if (auto kept = kv_set(db, key, "1", kPostNoticeSeconds); !kept) {
            const std::string line = "could not remember a space notification: " + kept.error().message + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    emit_event(ctx, "spaces.posted", Json{{"zuzor", text_or_empty(member_of(post.data, "zuzor"))}, {"post", post.id}});
    return {};
}

Result<void> post_before_update(const Context& ctx, const Document& post, Json& change) {
    if (ctx.actor.system) return {};
    // The rights checked at creation and the copied sensitivity belong to the space the message
    // was posted in.
    if (change.contains("zuzor")) return invalid("a message cannot move to another space");
    auto space = get_doc(ctx, "spaces", doc_str(post, "zuzor").value_or(""));
    if (!space) return space.error();
    if (const Json* body = member_of(change, "body")) {
        if (auto checked = check_post_body(body); !checked) return checked;
        if (!is_author(ctx, post)) return forbidden("you can only edit your own messages");
    }
    // Unlike at creation, the mere presence of `pinned` asks for editor rights, whatever its
    // value, because false here can take a pin away.
    if (change.contains("pinned") && !check_zuzor_rights(ctx, *space))
        return forbidden("only the editors of this space can pin or unpin a message");
    return {};
}

Result<void> post_before_delete(const Context& ctx, const Document& post) {
    // Authors can delete without the space being read, so this works even after they have left it
    // or it was archived.
    if (ctx.actor.system || is_author(ctx, post)) return {};
    // Read with raised rights: an editor tidies the discussion whatever the space's sensitivity.
    auto space = get_doc(as_system(ctx), "spaces", doc_str(post, "zuzor").value_or(""));
    if (space && check_zuzor_rights(ctx, *space)) return {};
    return forbidden("you can only delete your own messages");
}

Result<void> posts_follow_zuzor(const Context& ctx, const Document& space) {
    auto set = set_zuzor_posts_sensitivity(*ctx.engine->db, zuzor_sensitivity(space), space.org, space.id);
    if (!set) return set.error();
    return {};
}

Resource register_zuzor_posts() {
    Resource r = new_resource("zuzor_posts", "message", "Zurur messages");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r), "The discussion inside a team space.");
    r = resource_sort(std::move(r), "created_at", false);
    // Messages are read inside their space, not found through the search of everything.
    r.searchable = false;
    r = resource_fields(std::move(r), {
        listed(required(ref_field("zuzor", "spaces"))),
        listed(required(long_field("body"))),
        listed(with_default(bool_field("pinned"), false)),
        read_only(listed(ref_field("author", "users"))),
        field_help(read_only(with_default(int_field("sensitivity"), 0)),
                   "Follows the space: people who may not open the space cannot read its messages"),
    });
    r = on_before_create(std::move(r), post_before_create);
    r = on_after_create(std::move(r), post_after_create);
    r = on_before_update(std::move(r), post_before_update);
    return on_before_delete(std::move(r), post_before_delete);
}

}  // namespace vuo
