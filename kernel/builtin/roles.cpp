#include "kernel/builtin/roles.h"

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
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

Result<std::optional<std::string>> global_role_id(Engine& engine, const std::string& name) {
    auto rows = db_query_rows(*engine.db,
                              "SELECT id FROM docs WHERE kind = 'roles' AND org IS NULL AND json_extract(data, '$.name') "
                              "= ?1 ORDER BY created_at, id LIMIT 1",
                              {name});
    if (!rows) return rows.error();
    if (rows->empty() || (*rows)[0].empty()) return std::optional<std::string>{};
    if (auto* id = std::get_if<std::string>(&(*rows)[0][0])) return std::optional<std::string>{*id};
    return std::optional<std::string>{};
}

}  // namespace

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
    const auto denials = member_denials(ctx.engine->registry);
    for (const auto& role : roles) {
        std::vector<std::string> perms = role.perms;
        if (role.member) perms.insert(perms.end(), denials.begin(), denials.end());
        auto id = global_role_id(*ctx.engine, role.name);
        if (!id) return id.error();
        if (*id) {
            Json change = {{"perms", perms}, {"description", role.description}, {"clearance", role.clearance}};
            if (auto r = update_doc(ctx, "roles", **id, std::move(change)); !r) return r.error();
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
