/*
 * Keeps the built-in global roles in step with a table in the code and vets role writes. At start,
 * builtin_roles reads the stored roles of the built-in names once, matches them by name, and
 * creates those that are missing or updates those that drifted. The role_before_ hooks chain small
 * checks and stop at the first refusal. The two checks that protect built-in roles and their names
 * let a system actor pass. check_clearance_grant looks at the caller and the data alone, so it
 * serves people's data as well as roles.
 */
#include "kernel/builtin/roles.h"

#include <re2/re2.h>

#include <cstdint>
#include <limits>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"

namespace vuo {

namespace {

struct BuiltinRole {
    const char* name;
    const char* description;
    std::vector<std::string> perms;
    bool superadmin;
    std::int64_t clearance;
    bool member;  // gets the member denials
};

// The stored global roles of the built-in names, oldest first, in one read: the first of each name is
// the one a look-up by name with limit 1 would find.
Result<std::vector<Document>> builtin_global_roles(Engine& engine) {
    static const std::string sql = std::string("SELECT ") + kDocColumns +
                                   " FROM docs WHERE kind = 'roles' AND org IS NULL AND json_extract(data, '$.name') "
                                   "IN ('superadmin', 'owner', 'editor', 'viewer') ORDER BY created_at, rowid";
    return db_query_docs(*engine.db, sql, {});
}

// The pointer goes into the given vector, so it is valid only while that vector lives unchanged.
// The rows come oldest first, so the first match is the oldest role of that name; null means none
// is stored.
const Document* oldest_named(const std::vector<Document>& roles, const std::string& name) {
    for (const Document& role : roles) {
        auto it = role.data.find("name");
        if (it != role.data.end() && it->is_string() && it->get_ref<const std::string&>() == name) return &role;
    }
    return nullptr;
}

// Only a stored role that drifted from its definition is written, so an open that changes nothing
// writes nothing (no new updated_at, no history record).
bool role_differs(const Document& stored, const Json& wanted) {
    // Only the wanted keys are compared, so extra fields on the stored role never count as drift.
    // Lists must match in order as well as in content, while numbers compare by value, whether
    // held as signed or unsigned.
    for (const auto& item : wanted.items()) {
        auto it = stored.data.find(item.key());
        if (it == stored.data.end() || *it != item.value()) return true;
    }
    return false;
}

const char* const kBuiltinRoleNames[] = {"superadmin", "owner", "editor", "viewer"};

Result<void> refuse_builtin(const Context& ctx, const Document& stored) {
    auto it = stored.data.find("builtin");
    // Only a JSON true marks a built-in role; a missing field or a value of another type does not.
    if (it != stored.data.end() && *it == Json(true) && !ctx.actor.system)
        return forbidden("built-in roles cannot be changed; create your own role instead");
    return {};
}

// An organisation's role wins over the global one of that name, so taking a built-in name would let an
// owner redefine what the first administrator holds.
Result<void> refuse_builtin_name(const Context& ctx, const Json& object) {
    // A change that leaves the name out passes, so an update of other fields is not held up here.
    if (ctx.actor.system || !object.is_object()) return {};
    auto it = object.find("name");
    if (it == object.end() || !it->is_string()) return {};
    for (const char* name : kBuiltinRoleNames) {
        if (*it == name)
            return invalid("superadmin, owner, editor and viewer are built-in role names; choose another name");
    }
    return {};
}

}  // namespace

Result<void> check_permission_syntax(const Json& object) {
    // Compiled once and kept for the life of the process. The whole text must match: "!users:*"
    // passes as "!", an area and an action, while "users:" fails because an action needs at least
    // one character and "Users:read" fails on the capital letter.
    static const re2::RE2 pattern("^!?(\\*|[a-z0-9_]+|\\*:[a-z*]+|[a-z0-9_]+:[a-z*]+)$");
    if (!object.is_object()) return {};
    auto perms = object.find("perms");
    if (perms == object.end() || !perms->is_array()) return {};
    for (const auto& p : *perms) {
        if (!p.is_string()) continue;
        const std::string& text = p.get_ref<const std::string&>();
        if (!re2::RE2::FullMatch(text, pattern))
            return invalid("\"" + text + "\" is not a permission pattern; use resource:verb, *:read or *");
    }
    return {};
}

Result<void> check_clearance_grant(const Context& ctx, const Json& object) {
    // Data without a clearance counts as asking for 0.
    std::int64_t requested = 0;
    if (object.is_object()) {
        auto it = object.find("clearance");
        if (it != object.end()) {
            if (it->is_number_unsigned()) {
                auto v = it->get<std::uint64_t>();
                requested = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                ? 0
                                : static_cast<std::int64_t>(v);
            } else if (it->is_number_integer()) {
                requested = it->get<std::int64_t>();
            }
        }
    }
    // An equal clearance is allowed: a caller with 10 may give 10 but not 11, unless the caller is
    // an administrator.
    if (ctx.actor.clearance >= requested || is_administrator(ctx.actor)) return {};
    return forbidden("you cannot give someone more clearance than your own (" + std::to_string(ctx.actor.clearance) +
                     ")");
}

// People hold roles by name, not by id, so the search looks for the name inside each person's
// list. It takes no account of organisations: a person elsewhere with a role of the same name also
// counts.
Result<bool> role_in_use(Db& db, const Document& role) {
    auto rows = db_query_rows(db,
                              "SELECT EXISTS(SELECT 1 FROM docs WHERE kind = 'users' AND EXISTS (SELECT 1 FROM "
                              "json_each(data, '$.roles') WHERE value = ?1))",
                              {doc_str(role, "name").value_or("")});
    if (!rows) return rows.error();
    // SELECT EXISTS yields one row holding 0 or 1; the empty and type checks keep the read below
    // from touching a value that is not there.
    if (rows->empty() || rows->front().empty()) return false;
    auto* v = std::get_if<std::int64_t>(&rows->front()[0]);
    return v && *v != 0;
}

Result<void> role_before_create(const Context& ctx, NewDoc& role) {
    if (auto r = refuse_builtin_name(ctx, role.data); !r) return r;
    if (auto r = check_clearance_grant(ctx, role.data); !r) return r;
    return check_permission_syntax(role.data);
}

// The stored role is checked before the change, so a built-in role is refused whatever the change
// holds. The later checks see only the fields being changed.
Result<void> role_before_update(const Context& ctx, const Document& stored, Json& change) {
    if (auto r = refuse_builtin(ctx, stored); !r) return r;
    if (auto r = refuse_builtin_name(ctx, change); !r) return r;
    if (auto r = check_clearance_grant(ctx, change); !r) return r;
    return check_permission_syntax(change);
}

// A system actor gets past the built-in check but is still stopped when somebody holds the role.
Result<void> role_before_delete(const Context& ctx, const Document& stored) {
    if (auto r = refuse_builtin(ctx, stored); !r) return r;
    auto used = role_in_use(*ctx.engine->db, stored);
    if (!used) return used.error();
    if (*used) return conflict("some users still have this role");
    return {};
}

std::vector<std::string> member_denials(const Registry& reg) {
    std::vector<std::string> out = {"!users:*",    "!roles:*",   "!organizations:*",
                                    "!api_tokens:*", "!settings:*", "!identity_providers:*",
                                    "!history:*",  "!credit_ledger:*", "!outbox:*"};
    for (const auto& p : reg.role_denials) out.push_back("!" + p);
    return out;
}

Result<void> builtin_roles(const Context& ctx) {
    const std::vector<BuiltinRole> roles = {
        {"superadmin", "Manages every organization", {"*"}, true, 1000, false},
        {"owner", "Manages one organization", {"*"}, false, 100, false},
        {"editor", "Can create and change data", {"*:read", "*:write", "*:delete"}, false, 10, true},
        {"viewer", "Can read data", {"*:read", "assistant:write"}, false, 0, true},
    };
    // The registry is read at this moment, so role denials registered after this call reach the
    // stored roles only at the next run.
    const auto denials = member_denials(ctx.engine->registry);
    auto stored_roles = builtin_global_roles(*ctx.engine);
    if (!stored_roles) return stored_roles.error();
    for (const auto& role : roles) {
        std::vector<std::string> perms = role.perms;
        // The denials follow the role's own patterns. A viewer ends up with "*:read",
        // "assistant:write", "!users:*" and so on, and a new denial in the registry makes the
        // stored list differ, which triggers the update below.
        if (role.member) perms.insert(perms.end(), denials.begin(), denials.end());
        if (const Document* stored = oldest_named(*stored_roles, role.name)) {
            Json change = {{"perms", perms}, {"description", role.description}, {"clearance", role.clearance}};
            if (!role_differs(*stored, change)) continue;
            // An error ends the loop at once, so the roles after this one are neither compared nor
            // written.
            if (auto r = update_doc(ctx, "roles", stored->id, std::move(change)); !r) return r.error();
            continue;
        }
        Json data = {{"org", nullptr},           {"name", role.name},
                     {"description", role.description}, {"perms", perms},
                     {"superadmin", role.superadmin}, {"builtin", true},
                     {"clearance", role.clearance}};
        if (auto r = create_doc(ctx, "roles", std::move(data)); !r) return r.error();
    }
    return {};
}

}  // namespace vuo
