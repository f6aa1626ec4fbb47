// Team spaces: a group's people, the things it uses and its discussion.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/registry/registry.h"
#include "modules/register_modules.h"
#include "modules/spaces/posts.h"
#include "modules/spaces/rules.h"

namespace vuo {

namespace {

// Anything that is not an array reads as an empty list. The result is a reference into data or to
// the shared empty array, so data must outlive it; callers that edit the list take a copy.
const Json& list_member(const Json& data, const char* key) {
    static const Json empty = Json::array();
    if (!data.is_object()) return empty;
    auto it = data.find(key);
    return it != data.end() && it->is_array() ? *it : empty;
}

// A missing argument and one that is not a string both come back as the empty string, so a caller
// cannot tell them apart.
std::string text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The counts always match the lists, also after a change that only renames the space.
void set_zuzor_lists(Json& data, Json members, Json items) {
    // The sizes must be read before the lists are moved away, or both counts would come from
    // emptied values.
    data["member_count"] = members.size();
    data["item_count"] = items.size();
    data["members"] = std::move(members);
    data["items"] = std::move(items);
}

// before_create: the creator (when there is one) becomes the first member, as an editor.
Result<void> zuzor_before_create(const Context& ctx, NewDoc& doc) {
    // The text is checked first, then members, then items, and the first failure stops the
    // creation. The document is written to only after all three have passed.
    if (auto text = check_zuzor_text(doc.data); !text) return text;
    auto members = check_zuzor_members(ctx, doc.org, list_member(doc.data, "members"), ctx.actor.user_id);
    if (!members) return members.error();
    // A new space has no earlier items, so an empty list stands in the place where the update hook
    // passes the stored ones.
    auto items = check_zuzor_item(ctx, Json::array(), list_member(doc.data, "items"));
    if (!items) return items.error();
    set_zuzor_lists(doc.data, std::move(*members), std::move(*items));
    return {};
}

// Gate for every change to a space, from a plain edit or from an action below. It checks the right
// to change, then the parts named in the change, and finally completes the change with both lists
// and their counts.
Result<void> zuzor_before_update(const Context& ctx, const Document& space, Json& change) {
    // System callers skip the rights test. leave_action relies on this to let a viewer out of a
    // space.
    if (!ctx.actor.system)
        if (auto rights = require_zuzor_rights(ctx, space); !rights) return rights;
    if (auto text = check_zuzor_text(change); !text) return text;
    const Json& previous = list_member(space.data, "items");
    Json members = list_member(space.data, "members");
    // Without "members" in the change the stored list is carried over unchecked; with it, the new
    // list replaces the old one as a whole.
    if (change.contains("members")) {
        // The maker of the space is passed here, not the person who is saving, who may be another
        // editor.
        auto checked = check_zuzor_members(ctx, space.org, list_member(change, "members"), space.created_by);
        if (!checked) return checked.error();
        members = std::move(*checked);
    }
    Json items = previous;
    // The check receives the stored items beside the wanted ones, unlike at creation.
    if (change.contains("items")) {
        auto checked = check_zuzor_item(ctx, previous, list_member(change, "items"));
        if (!checked) return checked.error();
        items = std::move(*checked);
    }
    // Even a rename gets lists and counts: for a space of 3 members and 2 items, a change of only
    // the name also carries member_count 3 and item_count 2. Counts sent by a client are
    // overwritten in this way.
    set_zuzor_lists(change, std::move(members), std::move(items));
    return {};
}

// There is no exception for the system context here, unlike in the update hook;
// require_zuzor_rights decides alone.
Result<void> zuzor_before_delete(const Context& ctx, const Document& space) { return require_zuzor_rights(ctx, space); }

// The messages are removed directly in the database by the id of the space, not one by one through
// the engine. A failure there is returned to the caller.
Result<void> zuzor_after_delete(const Context& ctx, const Document& space) {
    auto deleted = delete_zuzor_posts(*ctx.engine->db, space.id);
    if (!deleted) return deleted.error();
    return {};
}

// Every action saves through the engine, so the change hook applies each rule, the right to change included.
Result<Json> update_zuzor(const Context& ctx, const Document& space, Json change) {
    // The change needs only the keys that differ, because the hook fills in the rest. The answer
    // is the saved document, not the one passed in.
    auto changed = update_doc(ctx, "spaces", space.id, std::move(change));
    if (!changed) return changed.error();
    return doc_json(ctx, "spaces", *changed);
}

// Works on a copy of the list and compares its length before and after to learn whether the person
// was in it. If nothing was removed, nothing is saved.
Result<Json> remove_member_and_save(const Context& ctx, const Document& space, const std::string& user) {
    Json members = list_member(space.data, "members");
    const std::size_t before = members.size();
    remove_zuzor_member(members, user);
    if (members.size() == before) return not_found("that person is not in this space");
    return update_zuzor(ctx, space, Json{{"members", std::move(members)}});
}

// Appends without looking at the values, and arguments that are missing become null. The longer
// list then reaches check_zuzor_item through the update hook, which is where a bad entry is
// refused.
Result<Json> add_item_action(const Context& ctx, const Document& space, const Json& args) {
    Json items = list_member(space.data, "items");
    auto note = args.find("note");
    items.push_back(Json{{"kind", args.value("kind", Json())},
                         {"id", args.value("id", Json())},
                         {"note", note != args.end() ? *note : Json()}});
    return update_zuzor(ctx, space, Json{{"items", std::move(items)}});
}

// Builds the list anew from the entries that differ in kind or id, so every entry matching both is
// dropped. Entries that are not objects are kept.
Result<Json> remove_item_action(const Context& ctx, const Document& space, const Json& args) {
    const Json kind = args.value("kind", Json());
    const Json id = args.value("id", Json());
    Json items = Json::array();
    for (const Json& item : list_member(space.data, "items")) {
        // The values are compared as JSON, type included: the id "7" does not match the number 7.
        const bool match = item.is_object() && item.value("kind", Json()) == kind && item.value("id", Json()) == id;
        if (!match) items.push_back(item);
    }
    // Equal length means that no entry matched, so the caller gets an error and the space is not
    // touched.
    if (items.size() == list_member(space.data, "items").size()) return not_found("that thing is not in this space");
    return update_zuzor(ctx, space, Json{{"items", std::move(items)}});
}

// As with add_item, the new entry is only appended here; check_zuzor_members judges the whole list
// during the update.
Result<Json> add_member_action(const Context& ctx, const Document& space, const Json& args) {
    Json members = list_member(space.data, "members");
    members.push_back(Json{{"user", args.value("user", Json())}, {"role", args.value("role", Json())}});
    return update_zuzor(ctx, space, Json{{"members", std::move(members)}});
}

Result<Json> remove_member_action(const Context& ctx, const Document& space, const Json& args) {
    const std::string user = text_arg(args, "user");
    // The maker is refused before the list is searched. A space without a recorded maker has
    // nobody protected in this way.
    if (space.created_by && *space.created_by == user)
        return invalid("the person who made a space cannot be removed from it");
    return remove_member_and_save(ctx, space, user);
}

Result<Json> leave_action(const Context& ctx, const Document& space, const Json&) {
    // The person to remove is taken from the session and never from the arguments. This matters
    // because the save below runs as the system and skips the rights test: with an id from
    // outside, a reader could remove others.
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    if (space.created_by && *space.created_by == *ctx.actor.user_id)
        return invalid("the person who made a space cannot leave it");
    // A viewer holds no right to change the space; leaving it is the one change they may make.
    return remove_member_and_save(as_system(ctx), space, *ctx.actor.user_id);
}

// The maker belongs to the space even when the member list does not name them. An entry without a
// user reads as null, which equals no user id.
bool belongs_to_zuzor(const Document& space, const std::string& user) {
    if (space.created_by && *space.created_by == user) return true;
    for (const Json& entry : list_member(space.data, "members"))
        if (entry.is_object() && entry.value("user", Json()) == Json(user)) return true;
    return false;
}

// The later of the space's last change and its newest message the caller may list.
Result<std::string> zuzor_last_activity(const Context& ctx, const Document& space) {
    // Sorted by creation time with a limit of 1, so the first item is the newest message and the
    // rest are not loaded.
    ListQuery query = set_limit(set_sort(add_eq_filter(ListQuery{}, "zuzor", std::string_view(space.id)), "created_at", true), 1);
    auto newest = list_docs(ctx, "zuzor_posts", query);
    if (!newest) return newest.error();
    // With no messages this is the empty string, which sorts before any timestamp, so updated_at
    // wins. The times are compared as text, which needs both in the same sortable format.
    std::string posted = newest->items.empty() ? std::string() : newest->items.front().created_at;
    return std::max(space.updated_at, posted);
}

// Lists the spaces the caller may see, keeps those they belong to and sorts them by activity.
// Seeing a space is not enough: one that is merely readable is left out.
Result<Json> my_spaces(const Context& ctx, const Json&) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    // The limit of 500 applies to the spaces listed, before the test of belonging.
    auto page = list_docs(ctx, "spaces", set_limit(ListQuery{}, 500));
    if (!page) return page.error();
    // Holds the sort keys beside the finished JSON, so the comparison does not have to look into
    // it.
    struct Entry {
        bool archived;
        std::string last_activity;
        Json json;
    };
    std::vector<Entry> entries;
    for (const Document& space : page->items) {
        if (!belongs_to_zuzor(space, *ctx.actor.user_id)) continue;
        // Runs one more query for each space kept, and a single failure ends the whole command.
        auto last = zuzor_last_activity(ctx, space);
        if (!last) return last.error();
        Json json = doc_json(ctx, "spaces", space);
        json["last_activity"] = *last;
        // A space without a status counts as active, because only the exact text "archived" sets
        // the flag.
        entries.push_back(Entry{doc_str(space, "status") == std::optional<std::string>("archived"), *last, std::move(json)});
    }
    // Archived spaces go last however recent they are: one used today still follows an active one
    // from last year. Within each group the latest activity comes first, and ties keep the order
    // of the list.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.archived != b.archived) return !a.archived;
        return a.last_activity > b.last_activity;
    });
    Json items = Json::array();
    for (Entry& e : entries) items.push_back(std::move(e.json));
    return Json{{"items", std::move(items)}};
}

// Things the caller cannot open stay listed with their kind, id and note, without their name.
Json zuzor_item_entry(const Context& ctx, const Json& item) {
    const std::string kind = item.is_object() ? text_arg(item, "kind") : "";
    const std::string id = item.is_object() ? text_arg(item, "id") : "";
    // Read with the caller's own rights. A failure is not passed on but turns into available
    // false, so one closed thing does not spoil the list.
    auto thing = get_doc(ctx, kind, id);
    // Each kind names its own title field. For a kind the registry does not know, "name" is used.
    const Resource* resource = ctx.engine->registry.resource(kind);
    const std::string field = resource ? resource->title_field : "name";
    std::string title = "Not available to you";
    if (thing) {
        auto value = doc_str(*thing, field);
        if (value) title = *value;
    }
    Json entry = {{"kind", kind}, {"id", id}, {"title", title}, {"available", thing.ok()}};
    if (item.is_object() && item.contains("note")) entry["note"] = item["note"];
    return entry;
}

// The space itself must be readable, or its error is the answer. The entries keep their stored
// order, and each one costs a lookup of its own.
Result<Json> zuzor_items(const Context& ctx, const Json& args) {
    auto space = get_doc(ctx, "spaces", text_arg(args, "zuzor"));
    if (!space) return space.error();
    Json items = Json::array();
    for (const Json& item : list_member(space->data, "items")) items.push_back(zuzor_item_entry(ctx, item));
    return Json{{"items", std::move(items)}};
}

// Gives every action of a space the same default permission, spaces:write. The arguments are added
// in the order given.
Action space_action(const char* name, const char* title, ActionHandler handler, std::vector<Field> args = {},
                    const char* permission = "spaces:write") {
    Action a = action_permission(new_action(name, title, std::move(handler)), permission);
    for (Field& f : args) a = action_arg(std::move(a), std::move(f));
    return a;
}

Resource spaces_resource() {
    Resource r = new_resource("spaces", "zuzor", "Team spaces");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r),
                      "A place where a team works on one subject: its people, the things it uses and a discussion.");
    r = resource_sort(std::move(r), "updated_at", true);
    r = resource_title_field(std::move(r), "name");
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("name")))),
        long_field("description"),
        field_help(with_default(json_field("members"), Json::array()),
                   "People in the space: a list of {user, role}, role is viewer or editor."),
        field_help(with_default(json_field("items"), Json::array()),
                   "Things the space uses: a list of {kind, id, note}."),
        listed(with_default(enum_field("status", {"active", "archived"}), "active")),
        tags_field("tags"),
        with_default(int_field("sensitivity"), 0),
        read_only(listed(with_default(int_field("member_count"), 0))),
        read_only(listed(with_default(int_field("item_count"), 0))),
    });
    // The before hooks can refuse the operation and, for create and update, fill in the data to be
    // saved; the after hooks bring the messages into line. The two counts are read-only fields
    // because these hooks write them.
    r = on_before_create(std::move(r), zuzor_before_create);
    r = on_before_update(std::move(r), zuzor_before_update);
    r = on_after_update(std::move(r), posts_follow_zuzor);
    r = on_before_delete(std::move(r), zuzor_before_delete);
    r = on_after_delete(std::move(r), zuzor_after_delete);
    // The permission on an action is only the first gate; the right to change this particular
    // space is tested by the update hook. "leave" asks for spaces:read, since viewers must be able
    // to use it.
    return resource_actions(std::move(r), {
        space_action("add_item", "Add a thing", add_item_action,
                     {required(text_field("kind")), required(text_field("id")), text_field("note")}),
        space_action("remove_item", "Remove a thing", remove_item_action,
                     {required(text_field("kind")), required(text_field("id"))}),
        space_action("add_member", "Add a person", add_member_action,
                     {required(text_field("user")), required(enum_field("role", {"viewer", "editor"}))}),
        space_action("remove_member", "Remove a person", remove_member_action, {required(text_field("user"))}),
        space_action("archive", "Archive", [](const Context& ctx, const Document& space, const Json&) {
            // Only the status changes: an archived space keeps its people, things and messages,
            // and "restore" sets it back to active.
            return update_zuzor(ctx, space, Json{{"status", "archived"}});
        }),
        space_action("restore", "Restore", [](const Context& ctx, const Document& space, const Json&) {
            return update_zuzor(ctx, space, Json{{"status", "active"}});
        }),
        space_action("leave", "Leave", leave_action, {}, "spaces:read"),
    });
}

}  // namespace

// Registers both resources, the spaces and their messages, then the two reading commands. Both
// commands need only spaces:read, as they show no more than the caller's own rights allow.
void register_spaces(Registry& reg) {
    add_resource(reg, spaces_resource());
    add_resource(reg, register_zuzor_posts());
    add_command(reg, command_permission(command_help(new_command("spaces.mine", "My spaces", my_spaces),
                                                     "The spaces you made or belong to, active ones first."),
                                        "spaces:read"));
    add_command(reg, command_args(command_permission(
                                      command_help(new_command("spaces.items", "Things in a space", zuzor_items),
                                                   "The things in a space with their current names, and whether "
                                                   "you can open each one."),
                                      "spaces:read"),
                                  {required(text_field("zuzor"))}));
}

}  // namespace vuo
