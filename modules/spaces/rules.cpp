/*
 * Decides who may change or use a team space and turns the members and things a caller sends into
 * lists of a fixed form. Both rights checks go through zuzor_person, which grants by permission,
 * then by creator, then by the member list. The checks of members and things rebuild their lists
 * entry by entry instead of passing the input on, and stop at the first entry that breaks a rule.
 * They look up people and things through the context and answer a list or an Error; storing it is
 * left to the caller.
 */
#include "modules/spaces/rules.h"

#include <algorithm>

#include "kernel/actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// A member that is no text counts as the empty text.
std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

const Json& list_or_empty(const Json& value) {
    static const Json empty = Json::array();
    return value.is_array() ? value : empty;
}

bool has_member(const Document& space, const std::string& user, bool editors_only) {
    auto members = space.data.find("members");
    if (members == space.data.end() || !members->is_array()) return false;
    for (const Json& entry : *members) {
        if (!entry.is_object()) continue;
        auto who = entry.find("user");
        // Malformed entries are passed over, not reported. With editors_only, a viewer entry for
        // the person does not end the search, so a later editor entry would still count.
        if (who == entry.end() || !who->is_string() || who->get_ref<const std::string&>() != user) continue;
        if (!editors_only) return true;
        auto role = entry.find("role");
        if (role != entry.end() && role->is_string() && role->get_ref<const std::string&>() == "editor") return true;
    }
    return false;
}

bool zuzor_person(const Context& ctx, const Document& space, bool editors_only) {
    // A "!spaces:delete" anywhere in the list takes the space-wide rights away; creator and editors keep theirs.
    if (actor_allows(ctx.actor, "spaces:delete")) return true;
    if (!ctx.actor.user_id) return false;
    const std::string& user = *ctx.actor.user_id;
    if (space.created_by && *space.created_by == user) return true;
    return has_member(space, user, editors_only);
}

Error too_long(const char* field, std::size_t limit) {
    return invalid(std::string("the ") + field + " can be at most " + std::to_string(limit) + " characters");
}

bool is_item_kind(const std::string& kind) {
    return std::any_of(kZuzorItemKinds.begin(), kZuzorItemKinds.end(), [&](const char* k) { return kind == k; });
}

// Called with a non-empty kind and id, so an entry without them never matches.
bool same_thing(const Json& entry, const std::string& kind, const std::string& id) {
    return text_member(entry, "kind") == kind && text_member(entry, "id") == id;
}

}  // namespace

bool check_zuzor_rights(const Context& ctx, const Document& space) { return zuzor_person(ctx, space, true); }

bool is_zuzor_member(const Context& ctx, const Document& space) { return zuzor_person(ctx, space, false); }

Result<void> require_zuzor_rights(const Context& ctx, const Document& space) {
    if (check_zuzor_rights(ctx, space)) return {};
    return forbidden("only the person who made this space and its editors can change it");
}

// Absent fields and values that are no text pass, so the same check serves a whole document and a
// partial change. Length is counted in code points: a name of 200 two-byte letters is 400 bytes
// long and still passes.
Result<void> check_zuzor_text(const Json& map) {
    if (!map.is_object()) return {};
    struct Limit {
        const char* field;
        std::size_t chars;
    };
    for (const Limit& limit : {Limit{"name", kMaxZuzorNameChars}, Limit{"description", kMaxZuzorDescriptionChars}}) {
        auto it = map.find(limit.field);
        if (it != map.end() && it->is_string() && code_point_length(it->get_ref<const std::string&>()) > limit.chars)
            return too_long(limit.field, limit.chars);
    }
    return {};
}

Result<Json> check_zuzor_members(const Context& ctx, const std::optional<std::string>& org, const Json& entries,
                                 const std::optional<std::string>& creator) {
    Json members = Json::array();
    for (const Json& entry : list_or_empty(entries)) {
        const std::string user = text_member(entry, "user");
        const std::string role = text_member(entry, "role");
        // An entry that is no object yields empty texts and is refused here for its role.
        if (role != "viewer" && role != "editor") return invalid("a member's role must be \"viewer\" or \"editor\"");
        for (const Json& accepted : members)
            if (accepted["user"].get_ref<const std::string&>() == user)
                return invalid("a person can be in a space only once");
        auto person = load_doc(*ctx.engine, "users", user);
        if (!person) return person.error();
        const std::optional<Document>& found = *person;
        // Both organizations are optionals: a space without one accepts only people without one.
        if (!found || found->org != org || doc_str(*found, "status") != std::optional<std::string>("active"))
            return invalid("every member must be an active person of your organization");
        members.push_back(Json{{"user", user}, {"role", role}});
    }
    if (creator) {
        // Any entry the caller gave for the creator is taken out first, whatever its role, so the
        // creator appears once. With creator a, the entries b as viewer and a as viewer become a
        // as editor, then b as viewer.
        remove_zuzor_member(members, *creator);
        members.insert(members.begin(), Json{{"user", *creator}, {"role", "editor"}});
    }
    // Counted after the creator is added: 100 entries that name the creator stay 100 and pass,
    // while 100 others make 101 and are refused.
    if (members.size() > kMaxZuzorMembers)
        return invalid("a space can have at most " + std::to_string(kMaxZuzorMembers) + " members");
    return members;
}

Result<Json> check_zuzor_item(const Context& ctx, const Json& previous, const Json& entries) {
    const Json& given = list_or_empty(entries);
    // Checked before the loop, since each entry is compared with those accepted before it and may
    // cost a document read.
    if (given.size() > kMaxZuzorItems)
        return invalid("a space can hold at most " + std::to_string(kMaxZuzorItems) + " things");
    Json items = Json::array();
    for (const Json& entry : given) {
        const std::string kind = text_member(entry, "kind");
        const std::string id = text_member(entry, "id");
        if (!is_item_kind(kind)) return invalid("a space cannot hold things of kind \"" + kind + "\"");
        if (id.empty()) return invalid("every thing in a space needs an id");
        std::string note;
        // An entry that is no object has already failed the kind check, so its members can be
        // looked up here. A note that is no text is dropped without an error.
        if (entry.contains("note") && entry["note"].is_string()) {
            note = entry["note"].get<std::string>();
            if (code_point_length(note) > kMaxZuzorNoteChars) return too_long("note", kMaxZuzorNoteChars);
        }
        for (const Json& accepted : items)
            if (accepted["kind"] == kind && accepted["id"] == id) return invalid("that thing is already in this space");
        const Json& before = list_or_empty(previous);
        // Only kind and id are compared, so an entry whose note was edited still counts as kept.
        const bool kept = std::any_of(before.begin(), before.end(), [&](const Json& p) { return same_thing(p, kind, id); });
        // A thing deleted or hidden since it was added stays; only new things must be open to the caller.
        if (!kept) {
            auto thing = get_doc(ctx, kind, id);
            if (!thing) {
                // Forbidden and not found get one answer, which does not tell the caller whether
                // the thing exists. Other errors go back unchanged.
                const ErrorKind why = thing.error().kind;
                if (why == ErrorKind::forbidden || why == ErrorKind::not_found)
                    return invalid("that thing does not exist or is not available to you");
                return thing.error();
            }
        }
        // Built afresh from the known members, so extra ones in the entry are not stored; an empty
        // note is left out.
        Json accepted = {{"kind", kind}, {"id", id}};
        if (!note.empty()) accepted["note"] = note;
        items.push_back(std::move(accepted));
    }
    return items;
}

void remove_zuzor_member(Json& members, const std::string& user) {
    if (!members.is_array()) return;
    Json kept = Json::array();
    for (Json& entry : members) {
        const bool match = entry.is_object() && entry.contains("user") && entry["user"].is_string() &&
                           entry["user"].get_ref<const std::string&>() == user;
        // `match` is worked out before the entry is moved from. Entries without a text `user` are
        // kept.
        if (!match) kept.push_back(std::move(entry));
    }
    members = std::move(kept);
}

}  // namespace vuo
