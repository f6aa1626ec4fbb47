/*
 * Changes or deletes one stored document after testing permission, visibility and organisation. A
 * change is validated, passed through hooks and then merged into a freshly read row inside a
 * transaction; a deletion runs its hooks first, with undo steps kept per thread until the row is
 * gone. After-hooks and events follow the commit, so they see work that is already stored.
 */
#include "kernel/engine/write.h"

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/history.h"
#include "kernel/registry/hooks.h"
#include "kernel/validate/validate.h"

namespace vuo {

// A document without an organisation is refused to everyone but administrators, and so is an actor
// without one: two missing organisations do not count as equal.
Result<void> check_org_write(const Actor& actor, const Resource& resource, const Document& stored) {
    if (is_administrator(actor)) return {};
    if (resource.scope == ResourceScope::global || !stored.org || !actor.org_id || *stored.org != *actor.org_id)
        return forbidden("this " + resource.singular + " is shared and read-only for your organization");
    return {};
}

// The first checks shared by change and deletion: resource, superadmin rule, the flag, the permission.
static Result<const Resource*> writable_resource(const Context& ctx, const std::string& name,
                                                 bool Resource::*allowed, const char* refused, const char* verb) {
    const Resource* resource = ctx.engine->registry.resource(name);
    if (!resource) return not_found("unknown resource \"" + name + "\"");
    if (resource->superadmin_only && !is_administrator(ctx.actor))
        return forbidden("only a system administrator can use " + resource->title);
    // `allowed` selects the flag to test, can_update or can_delete. System actors pass a flag that
    // is off, yet still go through the permission test below.
    if (!(resource->*allowed) && !ctx.actor.system) return forbidden(resource->title + refused);
    if (auto r = require_permission(ctx, name + ":" + verb); !r) return r.error();
    return resource;
}

// Merges the top level alone: {"a":1,"b":{"x":1}} changed by {"a":null,"b":{"y":2}} becomes
// {"b":{"y":2}}, with x gone.
static void merge_change(Json& data, const Json& change) {
    if (!data.is_object()) data = Json::object();
    for (const auto& item : change.items()) {
        if (item.value().is_null()) data.erase(item.key());
        else data[item.key()] = item.value();
    }
}

// Re-reads the row, merges, tests unique fields, writes and records history, all in one immediate
// transaction, so no change made meanwhile (in this process or another) is lost, a removed row is never
// "updated", and a change is never stored without its history record.
static Result<Document> write_change(const Context& ctx, const Resource& resource, const std::string& id,
                                     const Json& change, const WriteGuard& guard) {
    // The kind is part of the lookup, so an id belonging to another resource counts as not found.
    const std::string reread = std::string("SELECT ") + kDocColumns + " FROM docs WHERE id = ?1 AND kind = " +
                               sql_text_literal(resource.name);
    const std::string now = now_text();
    const Error missing = not_found(resource.singular + " not found");
    // The lock is declared before the transaction and so outlives it: locals are destroyed in
    // reverse order.
    DbLock lock(*ctx.engine->db);
    Transaction tx(lock, TxMode::immediate);
    if (auto r = tx.begin(); !r) return r.error();
    auto row = query_doc_row(lock, reread, {id});
    if (auto* failure = std::get_if<DbFailure>(&row)) {
        if (failure->no_rows) return missing;
        return db_error(*failure);
    }
    Document doc = std::move(std::get<Document>(row));
    // Runs before the merge, so the guard judges the stored state and not the requested one.
    if (guard)
        if (auto r = guard(doc); !r) return r.error();
    merge_change(doc.data, change);
    auto text = encode_json(doc.data);
    if (!text) return text.error();
    // Takes the merged data, since the change alone lacks the fields it leaves untouched.
    auto taken = find_unique_conflict(lock, resource, doc.org, doc.data, doc.id);
    if (!taken) return taken.error();
    if (*taken) return conflict("another " + resource.singular + " already has this " + **taken);
    auto changed = run_locked(lock, "UPDATE docs SET data = ?1, updated_at = ?2 WHERE id = ?3", {*text, now, doc.id});
    if (!changed) return changed.error();
    if (*changed == 0) return missing;
    doc.updated_at = now;
    std::vector<std::string> keys;
    // The keys come from the change, so history also names members that a null removed.
    for (const auto& item : change.items()) keys.push_back(item.key());
    if (auto r = record_history_locked(lock, ctx, "update", resource, doc, keys); !r) return r.error();
    if (auto r = tx.commit(); !r) return r.error();
    return doc;
}

// An empty guard tests false in write_change and is skipped.
Result<Document> update_doc(const Context& ctx, const std::string& name, const std::string& id, Json change) {
    return update_doc_if(ctx, name, id, std::move(change), {});
}

Result<Document> update_doc_if(const Context& ctx, const std::string& name, const std::string& id, Json change,
                               const WriteGuard& guard) {
    auto found = writable_resource(ctx, name, &Resource::can_update, " cannot be changed this way", "write");
    if (!found) return found.error();
    const Resource& resource = **found;
    auto stored = load_visible_doc(ctx, resource, id);
    if (!stored) return stored.error();
    if (auto r = check_org_write(ctx.actor, resource, *stored); !r) return r.error();
    if (!change.is_object()) return invalid("the change must be a JSON object");
    auto checked = validate_doc(resource.fields, change, true, ctx.actor.system, resource.singular);
    if (!checked) return checked.error();
    Json delta = std::move(*checked);
    // Runs ahead of the hooks, so it judges what the caller asked for; references are tested after
    // them, which covers those a hook puts into the delta.
    if (auto r = check_clearance(ctx, resource.fields, delta); !r) return r.error();
    const Document& before = *stored;
    if (auto r = run_hooks(resource.before_update, ctx, before, delta); !r) return r.error();
    // A hook may leave something other than an object; it then counts as an empty change, which
    // still renews updated_at.
    if (!delta.is_object()) delta = Json::object();
    if (auto r = check_references(ctx, resource.fields, delta); !r) return r.error();

    // `stored` served the checks and hooks; write_change reads the row again, so `updated` can
    // also hold changes made by others in between.
    auto updated = write_change(ctx, resource, id, delta, guard);
    if (!updated) return updated.error();
    // The change is committed by now: a failing after_update hook gives the caller an error and
    // holds back the event, but the new data stays.
    if (auto r = run_hooks(resource.after_update, ctx, *updated); !r) return r.error();
    emit_event(ctx, name + ".updated", Json{{"id", updated->id}});
    return updated;
}

namespace {

// The undo steps of the deletions running on this thread, innermost last.
thread_local std::vector<std::vector<std::function<void()>>> delete_undo_frames;

// Ties one entry of the thread's stack to the scope of one delete_doc call, so every return path
// removes it. A nested deletion pushes its own entry on top and pops it before the outer one goes
// on.
struct UndoFrame {
    UndoFrame() { delete_undo_frames.emplace_back(); }
    ~UndoFrame() { delete_undo_frames.pop_back(); }
    void run() {
        // The steps are moved out first, because an undo step may itself delete documents or
        // register steps and so alter the stack during the walk.
        auto steps = std::move(delete_undo_frames.back());
        delete_undo_frames.back().clear();
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            if (*it) (*it)();
    }
    void drop() { delete_undo_frames.back().clear(); }
};

}  // namespace

// The row and its history record go in one commit; a row someone else removed first leaves no record.
static Result<bool> delete_row_with_history(const Context& ctx, const Resource& resource, const Document& doc) {
    DbLock lock(*ctx.engine->db);
    // Without a record to keep in step, the single delete needs no transaction. History documents
    // take this path too, so deleting one does not write another.
    if (!resource.history || resource.name == "history") return delete_doc_row_locked(lock, doc.id);
    Transaction tx(lock, TxMode::immediate);
    if (auto r = tx.begin(); !r) return r.error();
    auto deleted = delete_doc_row_locked(lock, doc.id);
    if (!deleted) return deleted.error();
    // False means the row was already gone; the commit then closes a transaction that changed
    // nothing, and the caller learns of it through the answer.
    if (*deleted)
        if (auto r = record_history_locked(lock, ctx, "delete", resource, doc, {}); !r) return r.error();
    if (auto r = tx.commit(); !r) return r.error();
    return *deleted;
}

// With no deletion running on this thread the step is discarded unrun.
void on_delete_failure(const Context&, std::function<void()> undo) {
    if (!delete_undo_frames.empty()) delete_undo_frames.back().push_back(std::move(undo));
}

Result<void> delete_doc(const Context& ctx, const std::string& name, const std::string& id) {
    auto found = writable_resource(ctx, name, &Resource::can_delete, " cannot be deleted this way", "delete");
    if (!found) return found.error();
    const Resource& resource = **found;
    auto stored = load_visible_doc(ctx, resource, id);
    if (!stored) return stored.error();
    if (auto r = check_org_write(ctx.actor, resource, *stored); !r) return r.error();
    const Document& doc = *stored;
    // Must exist before the hooks run, since on_delete_failure adds to the innermost frame.
    UndoFrame undo;
    if (auto r = run_hooks(resource.before_delete, ctx, doc); !r) {
        // Also undoes what earlier hooks registered before a later one refused.
        undo.run();
        return r.error();
    }
    auto deleted = delete_row_with_history(ctx, resource, doc);
    if (!deleted) {
        undo.run();
        return deleted.error();
    }
    // Once the row is gone nothing is put back, even when someone else removed it after it was read
    // (that caller's delete is the one that happened).
    undo.drop();
    if (!*deleted) return not_found(resource.singular + " not found");
    // Works on the copy read before the deletion. An error here reaches the caller and holds back
    // the event, though the row stays deleted.
    if (auto r = run_hooks(resource.after_delete, ctx, doc); !r) return r.error();
    emit_event(ctx, name + ".deleted", Json{{"id", doc.id}});
    return {};
}

}  // namespace vuo
