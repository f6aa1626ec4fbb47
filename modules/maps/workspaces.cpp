/*
 * Guards what is written to saved maps and carries each write through to the records that depend
 * on them. register_workspaces ties the functions to the resource: the checks run before a create
 * or update and can refuse it, while the after hooks link the picture file, pass the sensitivity
 * on to the comments and delete the comments with their map. A public link lives in public_token
 * and public_shared_by, which share_map sets together and unshare_map clears together.
 */
#include "modules/maps/workspaces.h"

#include <algorithm>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/browse/browse.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/maps/auto_feed.h"
#include "modules/maps/basemap.h"
#include "modules/maps/layers.h"
#include "modules/maps/maps.h"

namespace vuo {

namespace {

// Gives a null pointer both for a missing key and for a JSON null, so a change that clears a field
// skips that field's check. The pointer leads into data and must not outlive it.
const Json* present(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<void> check_map_picture(const Context& ctx, const Json& thumbnail) {
    // The file is read with the caller's context, and a failed read gets the same answer as a
    // missing file.
    auto file = get_doc(ctx, "files", thumbnail.get<std::string>());
    if (!file) return invalid("that picture does not exist");
    auto mime = doc_str(*file, "mime");
    // rfind with position 0 tests only the start: image/png passes, text/image/ does not.
    if (!mime || mime->rfind("image/", 0) != 0) return invalid("the map picture must be an image");
    return {};
}

// What is not text counts as org, the default of the sharing field below. So clearing sharing on a
// private map is a change of access, and clearing it on an org map is not.
std::string sharing_text(const Json& value) { return value.is_string() ? value.get<std::string>() : "org"; }

// Sorted so that two lists compare equal whatever their order: [b, a] and [a, b] are the same
// people. A value that is not a list gives no people, so null equals an empty list. Duplicates
// stay, so [a, a] differs from [a].
std::vector<std::string> sorted_people(const Json& value) {
    std::vector<std::string> people;
    if (value.is_array())
        for (const auto& id : value)
            if (id.is_string()) people.push_back(id.get<std::string>());
    std::sort(people.begin(), people.end());
    return people;
}

// Compares meanings rather than raw values, so sending sharing and shared_with back unchanged
// needs no extra rights in guard_workspace_change.
bool changes_access(const Document& stored, const Json& change) {
    if (change.contains("sharing")) {
        // operator[] on a const Json needs the key to exist, hence the contains test; a missing
        // value becomes null and then reads as org.
        Json old = stored.data.contains("sharing") ? stored.data["sharing"] : Json();
        if (sharing_text(change["sharing"]) != sharing_text(old)) return true;
    }
    if (change.contains("shared_with")) {
        Json old = stored.data.contains("shared_with") ? stored.data["shared_with"] : Json();
        if (sorted_people(change["shared_with"]) != sorted_people(old)) return true;
    }
    return false;
}

// share_map stores the fingerprint as text and unshare_map writes null, so a text value means
// there is a link.
bool has_public_link(const Document& map) {
    auto token = map.data.find("public_token");
    return token != map.data.end() && token->is_string();
}

}  // namespace

// The first failing check ends the run and its error is the answer. The create hook passes the
// whole data of a new map, guard_workspace_change only the change.
Result<void> check_workspace(const Context& ctx, const Json& data) {
    if (auto r = check_people_in_org(ctx, data, "shared_with"); !r) return r;
    if (auto it = data.find("thumbnail"); it != data.end() && it->is_string())
        if (auto r = check_map_picture(ctx, *it); !r) return r;
    if (auto r = check_auto_feed_fields(data); !r) return r;
    if (const Json* view = present(data, "view"))
        if (auto r = check_view(*view, "the map"); !r) return r;
    if (const Json* layers = present(data, "layers"))
        if (auto r = check_layers(ctx, *layers); !r) return r;
    if (const Json* notes = present(data, "notes"))
        if (auto r = check_notes(ctx, *notes); !r) return r;
    if (auto it = data.find("basemap"); it != data.end() && it->is_string())
        if (auto r = check_basemap(ctx, *it); !r) return r;
    return {};
}

// Works in order: the field checks, the right to change access, the clash between private and a
// public link, and last the automatic models, checked against the stored map.
Result<void> guard_workspace_change(const Context& ctx, const Document& stored, Json& change) {
    if (auto r = check_workspace(ctx, change); !r) return r;
    const Actor& actor = ctx.actor;
    if (changes_access(stored, change) && !actor.superadmin && !actor.system) {
        // Both ids must be there before they are compared, so a map without a recorded maker has
        // none; then it takes workspaces:admin, a superadmin or the system to change access.
        bool maker = actor.user_id && stored.created_by && *actor.user_id == *stored.created_by;
        if (!maker && !actor_allows(actor, "workspaces:admin"))
            return forbidden("only the person who made this map can change who it is open to");
    }
    auto old_sharing = stored.data.find("sharing");
    // Only the step to private is refused; a map that is already private may send private again.
    // share_map holds the other side by refusing private maps.
    bool was_private = old_sharing != stored.data.end() && *old_sharing == "private";
    if (change.contains("sharing") && change["sharing"] == "private" && !was_private && has_public_link(stored))
        return invalid("this map has a public link; stop sharing it first, then make it private");
    return check_auto_models(ctx, change, &stored);
}

// Runs after create and after update. Only a failed read or write is an error; a map without a
// picture, or whose file is gone, is left as it is.
Result<void> link_map_picture(const Context& ctx, const Document& map) {
    auto thumbnail = doc_str(map, "thumbnail");
    if (!thumbnail) return {};
    auto file = load_doc(*ctx.engine, "files", *thumbnail);
    if (!file) return file.error();
    if (!*file) return {};
    // A picture stays with the first map that used it.
    if (doc_str(**file, "workspace")) return {};
    // The write goes to the file, not the map. Once workspace is set, later saves of the map stop
    // at the check above.
    auto linked = update_doc(as_system(ctx), "files", (*file)->id, Json{{"workspace", map.id}});
    if (!linked) return linked.error();
    return {};
}

// Runs after each update, whether or not the number changed; a missing sensitivity is passed on as
// 0.
Result<void> follow_map_sensitivity(const Context& ctx, const Document& map) {
    auto set = set_children_sensitivity(*ctx.engine->db, SensitivityChildren::map_comments,
                                        whole_number_or_zero(map.data, "sensitivity"), map.id);
    if (!set) return set.error();
    return {};
}

Result<void> delete_map_comments(const Context& ctx, const std::string& map_id) {
    auto deleted = delete_workspace_comments(*ctx.engine->db, map_id);
    if (!deleted) return deleted.error();
    return {};
}

// Only the link's fingerprint is kept: whoever may read the map cannot rebuild the link from it. So a
// map that already has a link keeps it without showing it again; a new one takes unshare first.
Result<Json> share_map(const Context& ctx, const Document& map, const Json&) {
    if (whole_number_or_zero(map.data, "sensitivity") > 0)
        return invalid("a map marked as sensitive cannot be shared publicly");
    if (doc_str(map, "sharing") == std::optional<std::string>("private"))
        return invalid("a map that is only for you cannot have a public link; share it with the organization first");
    // This answer has no token, so callers must not count on finding one.
    if (has_public_link(map)) return Json{{"shared", true}};
    const std::string secret = new_token();
    Json change{{"public_token", sha256_hex(secret)}};
    // Null when the actor carries no user id, as an empty optional must not be read.
    change["public_shared_by"] = ctx.actor.user_id ? Json(*ctx.actor.user_id) : Json();
    auto stored = update_doc(as_system(ctx), "workspaces", map.id, change);
    if (!stored) return stored.error();
    return Json{{"token", secret}};
}

// With both fields cleared, has_public_link is false and the next share_map makes a fresh token. A
// map without a link gets the same answer, so the action can be repeated.
Result<Json> unshare_map(const Context& ctx, const Document& map, const Json&) {
    auto stored = update_doc(as_system(ctx), "workspaces", map.id, Json{{"public_token", nullptr}, {"public_shared_by", nullptr}});
    if (!stored) return stored.error();
    return Json{{"shared", false}};
}

// The copy goes through create_doc with the caller's context, so the create hooks below apply to
// it too. Layers, notes, sharing and shared_with come along.
Result<Json> duplicate_map(const Context& ctx, const Document& map, const Json& args) {
    Json copy = map.data.is_object() ? map.data : Json::object();
    // The link keys must go, or the copy would hold the same public_token as the original.
    for (const char* key : {"public_token", "public_shared_by", "starred_by", "archived", "auto_models", "auto_run_as"})
        copy.erase(key);
    std::string name;
    if (auto given = args.find("name"); given != args.end() && given->is_string())
        name = std::string(trim_white(given->get_ref<const std::string&>()));
    // A name of only spaces is trimmed to nothing and treated like a missing one: a map called
    // Rivers gives "Copy of Rivers", a map without a name "Copy of map".
    if (name.empty()) {
        auto stored = doc_str(map, "name");
        name = "Copy of " + (stored ? *stored : std::string("map"));
    }
    // Cut by code points, not bytes, so a character of several bytes is not split. The prefix
    // counts too: a stored name of 200 characters loses its last 8.
    copy["name"] = first_code_points(name, kMaxCopyNameChars);
    auto created = create_doc(ctx, "workspaces", copy);
    if (!created) return created.error();
    return doc_json(ctx, "workspaces", *created);
}

// Each helper takes the resource by value and returns it, so the result must be put back in r
// after every move.
Resource register_workspaces() {
    Resource r = new_resource("workspaces", "workspace", "Map workspaces");
    r = resource_group(std::move(r), "maps");
    r = resource_help(std::move(r), "A saved map: where it looks, the background, the layers and your drawn notes.");
    r = resource_sharing(std::move(r), "sharing", "private", "shared_with");
    std::vector<Field> fields = {
        field_help(searched(listed(required(text_field("name")))), "What you call this map"),
        field_help(searched(long_field("description")), "What this map is for"),
        field_help(json_field("view"), "Where the map looks: {center: [longitude, latitude], zoom}"),
        field_help(text_field("basemap"), "The background map: a map server, or none"),
        field_help(with_default(json_field("layers"), Json::array()),
                   "Up to " + std::to_string(kMaxMapLayers) +
                       " layers, each with an id, a name and a type (source, server, geojson or grid)"),
        field_help(with_default(json_field("notes"), Json::array()),
                   "Notes drawn on the map, up to " + std::to_string(kMaxMapNotes) + ": {geometry, text, color}"),
        field_help(listed(with_default(enum_field("sharing", {"private", "org"}), "org")),
                   "Only me: just you and the people named below can open it. Organization: everyone whose role "
                   "allows maps"),
        field_help(read_only(text_field("public_token")), "The fingerprint of the public link, once the map is shared"),
        field_help(read_only(ref_field("public_shared_by", "users")),
                   "Who made the public link: the map opens through it with that person's rights"),
        field_help(tags_field("shared_with"), "The ids of the people this map is shared with by name. Shown on the map card."),
        listed(tags_field("tags")),
        file_field("thumbnail"),
        field_help(with_default(json_field("auto_filters"), Json::array()),
                   "Up to " + std::to_string(kMaxAutoFilters) +
                       " filters: a source that matches one joins this map as a layer when its file has loaded. Each "
                       "is {tags?, text?, kind?}"),
        field_help(read_only(ref_field("auto_run_as", "users")),
                   "Whose permissions the automatic runs use: the person who last changed the filters or the chosen "
                   "models"),
        field_help(tags_field("auto_models"),
                   "Up to " + std::to_string(kMaxAutoModels) +
                       " model ids that run by themselves, as the owner, on every source that joins through a filter"),
    };
    for (Field& f : browse_fields()) fields.push_back(std::move(f));
    fields.push_back(field_help(with_default(int_field("sensitivity"), 0),
                                "Higher numbers are hidden from people with less clearance"));
    r = resource_fields(std::move(r), std::move(fields));

    // A new map has no stored version, so check_auto_models gets a null pointer here and the
    // stored map on an update.
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) -> Result<void> {
        if (auto checked = check_workspace(ctx, doc.data); !checked) return checked;
        return check_auto_models(ctx, doc.data, nullptr);
    });
    r = on_before_update(std::move(r), guard_workspace_change);
    r = on_after_create(std::move(r), link_map_picture);
    r = on_after_update(std::move(r), link_map_picture);
    r = on_after_update(std::move(r), follow_map_sensitivity);
    r = on_after_delete(std::move(r), [](const Context& ctx, const Document& map) { return delete_map_comments(ctx, map.id); });

    std::vector<Action> actions = {
        action_arg(action_help(new_action("duplicate", "Duplicate", duplicate_map),
                               "Make a copy of this map. The copy is not shared publicly."),
                   field_help(text_field("name"), "A name for the copy")),
        action_help(new_action("share_public", "Share with a public link", share_map),
                    "Anyone with the link can view this map, without signing in."),
        action_help(new_action("unshare", "Stop sharing", unshare_map), "The public link stops working."),
    };
    for (Action& a : browse_actions("workspaces")) actions.push_back(std::move(a));
    return resource_actions(std::move(r), std::move(actions));
}

// Layers that are missing or not a list count as 0.
Json map_card_extra(const Document& map) {
    auto layers = map.data.find("layers");
    std::size_t count = layers != map.data.end() && layers->is_array() ? layers->size() : 0;
    return Json{{"layer_count", count}};
}

}  // namespace vuo
