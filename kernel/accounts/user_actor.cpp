/*
 * Turns a users document into the Actor that permission checks work on. One query finds the
 * documents of the roles the user names, and their patterns, superadmin mark and clearance are
 * gathered into a single Actor. For work started under a token, the token is checked first, then
 * the person's Actor is built and narrowed by the token's list. The narrowing comes last because
 * it tests token patterns against the permissions the roles gave.
 */
#include "kernel/accounts/user_actor.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "kernel/clock.h"
#include "kernel/engine/engine.h"
#include "kernel/string_list.h"

namespace vuo {

// On the role-name index, the names first (CROSS JOIN keeps that order): the user's few roles, never every
// role of the organisation.
const char* const kRolesForUserStatement =
    "SELECT docs.id, docs.kind, docs.org, docs.data, docs.created_at, docs.updated_at, docs.created_by\n"
    "  FROM json_each(?1) AS wanted CROSS JOIN docs\n"
    " WHERE docs.kind = 'roles' AND json_extract(docs.data, '$.name') = wanted.value\n"
    "   AND (docs.org = ?2 OR docs.org IS NULL) ORDER BY docs.org IS NULL ASC";

// A whole number within the signed 64-bit range, else 0.
static std::int64_t clearance_of(const Json& data) {
    if (!data.is_object()) return 0;
    auto it = data.find("clearance");
    if (it == data.end()) return 0;
    // Unsigned values are tested first because is_number_integer holds for them too; read as
    // signed, 9223372036854775808 would become a negative clearance.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

Result<Actor> actor_for_user(Engine& engine, const Document& user) {
    Actor actor;
    actor.clearance = clearance_of(user.data);
    // Without an organisation ?2 is null, and docs.org = NULL is never true in SQL, so only global
    // roles are found.
    SqlValue org = user.org ? SqlValue(*user.org) : SqlValue(std::monostate{});
    auto roles = user.data.is_object() ? user.data.find("roles") : user.data.end();
    if (user.data.is_object() && roles != user.data.end() && roles->is_array()) {
        Json names = Json::array();
        for (const auto& name : *roles)
            if (name.is_string()) names.push_back(name);
        Result<std::vector<Document>> found = std::vector<Document>{};
        // The lock is held for the query alone; without role names the empty list above stands.
        if (!names.empty()) {
            ReadLock lock(*engine.db);
            found = query_docs_read(lock, kRolesForUserStatement, {names.dump(), org});
        }
        if (!found) return found.error();
        // The organisation's own role of a name comes first in the answer and wins over a global one.
        std::map<std::string, const Json*> by_name;
        for (const auto& doc : *found) {
            if (!doc.data.is_object()) continue;
            auto n = doc.data.find("name");
            if (n != doc.data.end() && n->is_string()) by_name.emplace(n->get<std::string>(), &doc.data);
        }
        // Follows the user's own order of roles. The pointers in by_name lead into found, which
        // must stay unchanged until this loop ends.
        for (const auto& name : names) {
            auto hit = by_name.find(name.get<std::string>());
            if (hit == by_name.end()) continue;
            const Json& role = *hit->second;
            if (auto perms = role.find("perms"); perms != role.end() && perms->is_array()) {
                for (const auto& p : *perms) {
                    if (p.is_string()) actor.permissions.push_back(p.get<std::string>());
                }
            }
            if (auto sa = role.find("superadmin"); sa != role.end() && *sa == Json(true)) actor.superadmin = true;
            // A role can raise the clearance but not lower it: a user's 2 with roles of 5 and 3
            // ends at 5.
            actor.clearance = std::max(actor.clearance, clearance_of(role));
        }
    }
    if (auto email = doc_str(user, "email")) actor.name = *email;
    actor.user_id = user.id;
    actor.org_id = user.org;
    return actor;
}

void limit_to_token_perms(Actor& actor, const std::vector<std::string>& token_perms) {
    if (token_perms.empty()) return;
    std::vector<std::string> kept;
    for (const auto& p : token_perms) {
        // With permissions ["*", "!users"] and a token list ["sources:read", "users:read"], the
        // first is kept, the second is dropped, and "!users" is added below.
        if ((!p.empty() && p[0] == '!') || actor.system || patterns_allow(actor.permissions, p)) kept.push_back(p);
    }
    for (const auto& p : actor.permissions)
        if (!p.empty() && p[0] == '!') kept.push_back(p);
    actor.permissions = std::move(kept);
    actor.token_limited = true;
    actor.superadmin = false;
}

Result<Actor> actor_for_token(Engine& engine, const Document& user, const std::string& token_id) {
    auto token = load_doc(engine, "api_tokens", token_id);
    if (!token) return token.error();
    auto refused = [] {
        return unauthorized("the access token this work was started with has been revoked or has expired");
    };
    if (!*token) return refused();
    // A token without a "user" text compares unequal too, so it is refused like another person's.
    if (doc_str(**token, "user") != user.id) return refused();
    // Compared as text; a token without expires_at is not refused for its age, and one that
    // expires exactly now still passes.
    if (auto expires = doc_str(**token, "expires_at"); expires && *expires < now_text()) return refused();
    auto actor = actor_for_user(engine, user);
    if (!actor) return actor.error();
    actor->token_id = (*token)->id;
    limit_to_token_perms(*actor, doc_str_list(**token, "perms"));
    return actor;
}

}  // namespace vuo
