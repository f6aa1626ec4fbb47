/*
 * Checks and reshapes writes to people's accounts, and answers the account actions and the
 * commands about one's own account. The create and update hooks check roles and clearance first,
 * then replace the plain password by its hash in the object itself, before it is stored. A new
 * password, a disabling and a deletion all end the person's sessions through end_user_sessions.
 * The disable and enable actions write as the system, so they must run check_superadmin_target
 * with the real caller before that.
 */
#include "kernel/builtin/users.h"

#include "kernel/accounts/own_account.h"
#include "kernel/accounts/password.h"
#include "kernel/builtin/roles.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/string_list.h"
#include "kernel/text.h"

namespace vuo {

namespace {

Error short_password() {
    return invalid("the password must have at least " + std::to_string(kMinPasswordChars) + " characters");
}

// Takes `password` out of the object; a text long enough becomes `password_hash`. Answers whether a
// password text was there.
Result<bool> take_password(const Context& ctx, Json& object) {
    auto it = object.find("password");
    if (it == object.end()) return false;
    // Moved out before the erase, which invalidates the iterator. The key is removed whatever its
    // type, so neither a null nor a number stays behind under "password".
    Json password = std::move(*it);
    object.erase("password");
    if (!password.is_string()) return false;
    const std::string& text = password.get_ref<const std::string&>();
    // Length is counted in code points, not bytes, so an accented letter that takes two bytes in
    // UTF-8 still counts as one character.
    if (code_point_length(text) < kMinPasswordChars) return short_password();
    object["password_hash"] = hash_password(text, ctx.engine->config.password_cost);
    return true;
}

// A missing list and an object of the wrong type both give no names, which role_exists accepts.
std::vector<std::string> roles_of(const Json& object) {
    if (!object.is_object()) return {};
    auto it = object.find("roles");
    return it == object.end() ? std::vector<std::string>{} : json_string_list(*it);
}

}  // namespace

Result<void> check_superadmin_target(const Context& ctx, const Document& user) {
    for (const auto& role : doc_str_list(user, "roles")) {
        if (role == "superadmin" && !is_administrator(ctx.actor))
            return forbidden("only a system administrator can change a system administrator");
    }
    return {};
}

Result<void> role_exists(const Context& ctx, const std::optional<std::string>& org,
                         const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // Without an organisation the parameter is NULL. In SQL "org = NULL" is never true, so
        // only global roles can then match.
        SqlValue org_value = org ? SqlValue(*org) : SqlValue(std::monostate{});
        auto rows = db_query_rows(*ctx.engine->db,
                                  "SELECT EXISTS(SELECT 1 FROM docs WHERE kind = 'roles' AND json_extract(data, "
                                  "'$.name') = ?1 AND (org = ?2 OR org IS NULL))",
                                  {name, org_value});
        if (!rows) return rows.error();
        auto* found = rows->empty() || rows->front().empty() ? nullptr : std::get_if<std::int64_t>(&rows->front()[0]);
        if (!found || *found == 0) return invalid("there is no role named \"" + name + "\"");
        // The right to give "superadmin" is checked per name, after the role is known to exist.
        // One refused name refuses the whole list.
        if (name == "superadmin" && !is_administrator(ctx.actor))
            return forbidden("only a system administrator can give the superadmin role");
    }
    return {};
}

Result<std::int64_t> end_user_sessions(const Context& ctx, const std::string& user_id) {
    // One statement for all of them: a stolen session that minted many tokens must not keep any.
    return db_run_statement(*ctx.engine->db,
                            "DELETE FROM docs WHERE kind = 'api_tokens' AND json_extract(data, '$.user') = ?1",
                            {user_id});
}

Result<void> user_before_create(const Context& ctx, NewDoc& doc) {
    if (!doc.data.is_object()) return invalid("a password is required");
    if (auto r = role_exists(ctx, doc.org, roles_of(doc.data)); !r) return r;
    if (auto r = check_clearance_grant(ctx, doc.data); !r) return r;
    // Comes after the role and clearance checks, so a refused creation does not pay for the slow
    // hash.
    auto given = take_password(ctx, doc.data);
    if (!given) return given.error();
    if (*given) return {};
    auto status = doc.data.find("status");
    // A password that was not text has already been dropped, so an invited person sent with one is
    // created as if none was given.
    if (status != doc.data.end() && *status == Json("invited")) return {};
    return invalid("a password is required");
}

Result<void> user_before_update(const Context& ctx, const Document& stored, Json& change) {
    // Looks at the roles already stored, so a change that takes "superadmin" away from its holder
    // is guarded too.
    if (auto r = check_superadmin_target(ctx, stored); !r) return r;
    if (!change.is_object()) return {};
    if (auto r = check_clearance_grant(ctx, change); !r) return r;
    if (change.contains("roles")) {
        // The names are looked up in the organisation of the stored person, not in one named by
        // the change.
        if (auto r = role_exists(ctx, stored.org, roles_of(change)); !r) return r;
    }
    auto given = take_password(ctx, change);
    if (!given) return given.error();
    // Collects the reasons first, so a change that sets a password and disables the account runs
    // the delete once.
    bool ends = *given;
    if (auto status = change.find("status"); status != change.end() && *status == Json("disabled")) ends = true;
    if (ends) {
        if (auto n = end_user_sessions(ctx, stored.id); !n) return n.error();
    }
    return {};
}

Result<void> user_before_delete(const Context& ctx, const Document& stored) {
    if (auto r = check_superadmin_target(ctx, stored); !r) return r;
    // A caller without a user id never equals the stored id and passes.
    if (ctx.actor.user_id == stored.id) return conflict("you cannot delete your own account");
    if (auto n = end_user_sessions(ctx, stored.id); !n) return n.error();
    return {};
}

Result<Json> disable_user_action(const Context& ctx, const Document& user, const Json&) {
    if (auto r = check_superadmin_target(ctx, user); !r) return r.error();
    if (auto r = update_doc(as_system(ctx), "users", user.id, {{"status", "disabled"}}); !r) return r.error();
    // The update hook already ends the sessions on a move to "disabled". Deleting again then finds
    // no rows, which is not an error.
    if (auto n = end_user_sessions(ctx, user.id); !n) return n.error();
    return Json{{"status", "disabled"}};
}

// The sessions ended by disabling are not brought back; the person has to sign in again.
Result<Json> enable_user_action(const Context& ctx, const Document& user, const Json&) {
    if (auto r = check_superadmin_target(ctx, user); !r) return r.error();
    if (auto r = update_doc(as_system(ctx), "users", user.id, {{"status", "active"}}); !r) return r.error();
    return Json{{"status", "active"}};
}

Result<Json> sign_out_everywhere_action(const Context& ctx, const Document& user, const Json&) {
    if (auto r = check_superadmin_target(ctx, user); !r) return r.error();
    // The count takes in access tokens as well as sign-ins: two sign-ins and one access token
    // answer 3. A caller who is the target loses the current session too.
    auto n = end_user_sessions(ctx, user.id);
    if (!n) return n.error();
    return Json{{"ended", *n}};
}

Result<Json> whoami_command(const Context& ctx, const Json&) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    auto user = load_doc(*ctx.engine, "users", *ctx.actor.user_id);
    if (!user) return user.error();
    if (!*user) return not_found("user not found");
    Json organization = nullptr;
    if (ctx.actor.org_id) {
        auto org = load_doc(*ctx.engine, "organizations", *ctx.actor.org_id);
        if (!org) return org.error();
        // An organisation that no longer exists leaves null in the answer instead of failing the
        // command, while a missing user is an error.
        if (*org) organization = doc_json(ctx, "organizations", **org);
    }
    return Json{{"user", doc_json(ctx, "users", **user)},
                {"organization", organization},
                {"permissions", ctx.actor.permissions},
                {"superadmin", ctx.actor.superadmin},
                {"clearance", ctx.actor.clearance}};
}

Result<Json> update_profile_command(const Context& ctx, const Json& args) {
    auto own = own_account_changer(ctx.actor);
    if (!own) return own.error();
    Json change = args.is_object() ? args : Json::object();
    auto updated = update_doc(as_system(ctx), "users", *own, std::move(change));
    if (!updated) return updated.error();
    return doc_json(ctx, "users", *updated);
}

}  // namespace vuo
