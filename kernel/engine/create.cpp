/*
 * Creates documents: it checks the caller's rights, picks the organisation, validates the data,
 * runs the hooks and stores the row. Hooks that act before the row exists can register undo steps,
 * which run if a later step up to the insert refuses the create. The uniqueness test, the insert
 * and the history entry share one transaction, and the after_create hooks and the event follow its
 * commit. Hooks may start further creates on the same thread, so undo steps are kept in a stack
 * with one frame for each running create.
 */
#include "kernel/engine/create.h"

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/history.h"
#include "kernel/registry/hooks.h"
#include "kernel/validate/validate.h"

namespace vuo {

// A missing value is bound as SQL NULL, which keeps it distinct from empty text.
static SqlValue new_doc_text_or_null(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}

// The organisation a new document belongs to, from the scope, the "org" the caller gave and who acts.
static Result<std::optional<std::string>> choose_org(const Actor& actor, const Resource& resource,
                                                     const std::optional<Json>& given) {
    using Org = std::optional<std::string>;
    const bool admin = is_administrator(actor);
    if (resource.scope == ResourceScope::global) {
        if (admin) return Org{};
        return forbidden("only a system administrator can change " + resource.title);
    }
    const bool shared = resource.scope == ResourceScope::shared;
    const Error choose = forbidden("only a system administrator can choose the organization");
    // With no "org" given, the actor's own organisation is used, for administrators too. An
    // administrator who belongs to one must therefore pass an explicit null to make a shared
    // document without an organisation.
    if (!given) {
        if (actor.org_id) return Org{*actor.org_id};
        if (admin && (shared || resource.name == "organizations")) return Org{};
        return invalid("no organization selected");
    }
    if (given->is_null()) {
        if (admin && shared) return Org{};
        return choose;
    }
    if (given->is_string()) {
        auto text = given->get<std::string>();
        // An administrator's choice is taken as given; whether such an organisation exists is not tested.
        if (admin || (actor.org_id && *actor.org_id == text)) return Org{text};
        return choose;
    }
    return choose;
}

namespace {

// The undo steps of the creates running on this thread, innermost last.
thread_local std::vector<std::vector<std::function<Result<void>()>>> create_undo_frames;

// The constructor and destructor pair each push with a pop, so early returns and exceptions leave
// the stack level. A create that succeeds discards its steps unrun.
struct CreateUndoFrame {
    CreateUndoFrame() { create_undo_frames.emplace_back(); }
    ~CreateUndoFrame() { create_undo_frames.pop_back(); }
    Error run(Error answer) {
        // The steps are moved out before they run, so one that registers a further step does not
        // change the list being walked. They run newest first, and a failing step neither stops
        // the rest nor replaces the error that refused the create.
        auto steps = std::move(create_undo_frames.back());
        create_undo_frames.back().clear();
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            if (*it)
                if (auto r = (*it)(); !r) internal_error("could not undo a refused create: " + r.error().message);
        return answer;
    }
};

}  // namespace

// The step joins the innermost create on this thread; outside a create it is dropped.
void on_create_failure(const Context&, std::function<Result<void>()> undo) {
    if (!create_undo_frames.empty()) create_undo_frames.back().push_back(std::move(undo));
}

// The tests that need only the resource and the actor come first, so a caller without the right
// learns nothing about errors in the body. The body is taken by value because "org" is cut out of
// it.
Result<Document> create_doc(const Context& ctx, const std::string& name, Json body) {
    const Resource* resource = ctx.engine->registry.resource(name);
    if (!resource) return not_found("unknown resource \"" + name + "\"");
    const Actor& actor = ctx.actor;
    if (resource->superadmin_only && !is_administrator(actor))
        return forbidden("only a system administrator can use " + resource->title);
    if (!resource->can_create && !actor.system) return forbidden(resource->title + " cannot be created this way");
    if (auto r = require_permission(ctx, name + ":write"); !r) return r.error();
    if (!body.is_object()) return invalid("the new document must be a JSON object");

    std::optional<Json> given_org;
    // The organisation is a column of the row and not a data field, so it leaves the body before
    // validation sees the fields.
    if (auto it = body.find("org"); it != body.end()) {
        given_org = std::move(*it);
        body.erase(it);
    }
    auto org = choose_org(actor, *resource, given_org);
    if (!org) return org.error();

    auto data = validate_doc(resource->fields, body, false, actor.system, resource->singular);
    if (!data) return data.error();
    if (auto r = check_clearance(ctx, resource->fields, *data); !r) return r.error();

    // The id is made before the hooks run, so a before_create hook can already refer to the new
    // document.
    NewDoc doc{new_id(), std::move(*org), std::move(*data)};
    std::optional<Document> stored;
    {
        // The frame must exist before the hooks run, or their undo steps would go to an outer
        // create or be lost. It ends with this block, before after_create.
        CreateUndoFrame undo;
        if (auto r = run_hooks(resource->before_create, ctx, doc); !r) return undo.run(r.error());
        // Hooks may have changed the document: references and unique fields are tested on what they left.
        if (auto r = check_references(ctx, resource->fields, doc.data); !r) return undo.run(r.error());
        auto inserted = insert_doc_checked(ctx, *resource, doc);
        if (!inserted) return undo.run(inserted.error());
        stored = std::move(*inserted);
    }
    // The row is committed by now: an error from these hooks goes to the caller, leaves the row
    // stored and skips the event.
    if (auto r = run_hooks(resource->after_create, ctx, *stored); !r) return r.error();
    emit_event(ctx, name + ".created", Json{{"id", stored->id}});
    return std::move(*stored);
}

// Tests that each referenced document exists and is visible to the caller. A field that is absent
// or holds no string is passed over, and file fields point to the "files" resource.
Result<void> check_references(const Context& ctx, const std::vector<Field>& fields, const Json& data) {
    if (!data.is_object()) return {};
    for (const Field& field : fields) {
        std::string target_name;
        if (field.kind == FieldKind::ref) target_name = field.target;
        else if (field.kind == FieldKind::file) target_name = "files";
        else continue;
        auto it = data.find(field.name);
        if (it == data.end() || !it->is_string()) continue;
        const std::string id = it->get<std::string>();

        const Resource* target = ctx.engine->registry.resource(target_name);
        if (!target) return not_found("unknown resource \"" + target_name + "\"");
        if (target->superadmin_only && !is_administrator(ctx.actor))
            return forbidden("only a system administrator can use " + target->title);
        auto found = load_visible_doc(ctx, *target, id);
        if (!found) {
            // Only a missing or hidden document is the caller's mistake; a failing database stays internal.
            if (found.error().kind == ErrorKind::not_found)
                return invalid(field.name + ": there is no " + target->singular + " with id " + id);
            return found.error();
        }
    }
    return {};
}

// Returns the name of the first unique field whose value is already stored, or an empty optional.
// The caller passes its lock, so test and write can share one transaction. The row with
// excluded_id is left out, so a stored document need not conflict with itself.
Result<std::optional<std::string>> find_unique_conflict(DbLock& lock, const Resource& resource,
                                                        const std::optional<std::string>& org, const Json& data,
                                                        const std::string& excluded_id) {
    if (!data.is_object()) return std::optional<std::string>{};
    const std::string kind = sql_text_literal(resource.name);
    // SQL does not treat NULL = NULL as true, so COALESCE makes documents without an organisation
    // conflict with one another.
    const std::string within_org = "SELECT EXISTS(SELECT 1 FROM docs WHERE kind = " + kind +
                                   " AND json_extract(data, ?1) = ?2 AND id != ?3 AND COALESCE(org, '') = COALESCE(?4, ''))";
    // The last condition holds for every value, NULL included; it keeps ?4 in use so that both
    // queries take the same four bindings.
    const std::string across_orgs = "SELECT EXISTS(SELECT 1 FROM docs WHERE kind = " + kind +
                                    " AND json_extract(data, ?1) = ?2 AND id != ?3 AND ?4 IS ?4)";
    for (const Field& field : resource.fields) {
        if (field.unique == Unique::none) continue;
        auto it = data.find(field.name);
        // Missing and null values are not compared, so many documents may leave a unique field
        // unset.
        if (it == data.end() || it->is_null()) continue;
        const std::string& sql = field.unique == Unique::org ? within_org : across_orgs;
        auto rows = query_rows_locked(lock, sql,
                                      {"$." + field.name, json_to_sql(*it), excluded_id, new_doc_text_or_null(org)});
        if (!rows) return rows.error();
        if (!rows->empty() && !(*rows)[0].empty()) {
            auto* taken = std::get_if<std::int64_t>(&(*rows)[0][0]);
            if (taken && *taken != 0) return std::optional<std::string>{field.name};
        }
    }
    return std::optional<std::string>{};
}

// Expects data that is already validated: it tests unique fields only, not permissions or
// references.
Result<Document> insert_doc_checked(const Context& ctx, const Resource& resource, const NewDoc& doc) {
    Document stored;
    stored.id = doc.id;
    stored.kind = resource.name;
    stored.org = doc.org;
    stored.data = doc.data;
    stored.created_at = now_text();
    stored.updated_at = stored.created_at;
    stored.created_by = ctx.actor.user_id;
    // Encoded before the lock is taken, so data that cannot be encoded fails without touching the
    // database.
    auto text = encode_json(stored.data);
    if (!text) return text.error();

    std::optional<std::string> taken;
    {
        DbLock lock(*ctx.engine->db);
        // Immediate, so a second process cannot store the same unique value between the test and the insert.
        Transaction tx(lock, TxMode::immediate);
        if (auto r = tx.begin(); !r) return r.error();
        auto conflict_field = find_unique_conflict(lock, resource, stored.org, stored.data, "");
        if (!conflict_field) return conflict_field.error();
        taken = *conflict_field;
        if (!taken) {
            // ?5 is bound once and used twice, so created_at and updated_at start equal.
            auto r = run_locked(lock,
                                "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                                "?2, ?3, ?4, ?5, ?5, ?6)",
                                {stored.id, stored.kind, new_doc_text_or_null(stored.org), *text, stored.created_at,
                                 new_doc_text_or_null(stored.created_by)});
            if (!r) return r.error();
            // For a new document every top-level field counts as changed. The history entry is
            // written before the commit, so a failure to record it returns before the insert is
            // committed.
            std::vector<std::string> changed;
            if (stored.data.is_object())
                for (const auto& item : stored.data.items()) changed.push_back(item.key());
            if (auto h = record_history_locked(lock, ctx, "create", resource, stored, changed); !h) return h.error();
        }
        if (auto r = tx.commit(); !r) return r.error();
    }
    // On a conflict nothing was inserted; the answer is built after the lock is released and names
    // the field, not the document that holds the value.
    if (taken) return conflict("a " + resource.singular + " with this " + *taken + " already exists");
    return stored;
}

}  // namespace vuo
