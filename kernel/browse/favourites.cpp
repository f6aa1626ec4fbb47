// Favourites and the archive: the two fields and four actions a browsable resource gets.
#include "kernel/browse/browse.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

// `archived` stays an ordinary writable field, changed through update_doc. `starred_by` is
// read-only because replacing the whole list would overwrite other people's stars; write_starred
// changes one id at a time.
std::vector<Field> browse_fields() {
    return {
        field_help(with_default(listed(bool_field("archived")), false), "Hidden from the active list, but kept"),
        field_help(read_only(tags_field("starred_by")),
                   "The ids of the people who marked this as a favourite. Use the star and unstar actions."),
    };
}

// Star and unstar ask only for read permission, since they change nothing but the caller's own id
// in the list. Archive and unarchive name no permission here and go through update_doc with the
// caller's context.
std::vector<Action> browse_actions(const std::string& resource) {
    auto star = [](bool flag) {
        return [flag](const Context& ctx, const Document& doc, const Json&) { return set_starred(ctx, doc, flag); };
    };
    // The resource name is captured by value because the returned handlers outlive this call and
    // its reference parameter.
    auto archive = [resource](bool flag) {
        return [resource, flag](const Context& ctx, const Document& doc, const Json&) {
            return set_archived(ctx, resource, doc, flag);
        };
    };
    return {
        action_permission(action_help(new_action("star", "Add to my favourites", star(true)),
                                      "Mark this as one of your favourites. Other people's favourites are not changed."),
                          resource + ":read"),
        action_permission(action_help(new_action("unstar", "Remove from my favourites", star(false)),
                                      "Take this out of your favourites."),
                          resource + ":read"),
        action_help(new_action("archive", "Archive", archive(true)), "Hide this from the active list without deleting it."),
        action_help(new_action("unarchive", "Restore from the archive", archive(false)), "Show this in the active list again."),
    };
}

// Reads the stored document, edits the list and writes the whole document back. The caller must
// hold the lock across the call, or a change made between the two statements would be lost.
Result<void> write_starred(DbLock& lock, const std::string& id, const std::string& user_id, bool flag) {
    auto rows = query_rows_locked(lock, "SELECT data FROM docs WHERE id = ?1", {id});
    if (!rows) return rows.error();
    if (rows->empty() || rows->front().empty()) return db_error(DbFailure{true, "no rows"});
    auto* text = std::get_if<std::string>(&rows->front()[0]);
    JsonFault fault;
    Json data = text ? read_json_text(*text, fault).value_or(Json()) : Json();
    // A column that is not text and text that does not parse both end up as a non-object here.
    // Stopping now keeps such data from being overwritten with a nearly empty document.
    if (!data.is_object()) return db_error(DbFailure{false, "the data of " + id + " is not a JSON object"});

    Json starred = Json::array();
    if (auto it = data.find("starred_by"); it != data.end() && it->is_array()) {
        // Copies everyone but this user, then appends the user when starring, so repeating an
        // action has no further effect. With ["a","b","a"] and user "a", starring gives ["b","a"]
        // and unstarring gives ["b"].
        for (const auto& v : *it) {
            if (!(v.is_string() && v.get_ref<const std::string&>() == user_id)) starred.push_back(v);
        }
    }
    if (flag) starred.push_back(user_id);
    data["starred_by"] = std::move(starred);
    auto encoded = encode_json(data);
    if (!encoded) return encoded.error();
    auto written = run_locked(lock, "UPDATE docs SET data = ?1 WHERE id = ?2", {*encoded, id});
    if (!written) return written.error();
    return {};
}

// Only the id is taken from `doc`; its copy of the list may be stale by now, so write_starred
// reads the list again under the lock.
Result<Json> set_starred(const Context& ctx, const Document& doc, bool flag) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    {
        // Both statements under one hold, so two people starring at once both end up in the list.
        DbLock lock(*ctx.engine->db);
        if (auto r = write_starred(lock, doc.id, *ctx.actor.user_id, flag); !r) return r.error();
    }
    return Json{{"starred", flag}};
}

Result<Json> set_archived(const Context& ctx, const std::string& resource, const Document& doc, bool flag) {
    auto r = update_doc(ctx, resource, doc.id, Json{{"archived", flag}});
    if (!r) return r.error();
    return Json{{"archived", flag}};
}

}  // namespace vuo
