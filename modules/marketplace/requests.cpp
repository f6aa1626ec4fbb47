#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "modules/marketplace/marketplace.h"
#include "modules/notify/notify_user.h"

namespace vuo {

Result<std::vector<std::string>> org_owner_ids(Engine& engine, const std::string& org) {
    auto rows = db_query_rows(*engine.db,
                              "SELECT id FROM docs WHERE kind = 'users' AND org = ?1 AND EXISTS (SELECT 1 FROM "
                              "json_each(docs.data, '$.roles') WHERE value = 'owner')",
                              {org});
    if (!rows) return rows.error();
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const SqlRow& row : *rows) {
        if (row.empty() || !std::holds_alternative<std::string>(row[0]))
            return db_error(DbFailure{false, "a user id is not text"});
        ids.push_back(std::get<std::string>(row[0]));
    }
    return ids;
}

void notify_org_owners(const Context& ctx, const std::string& org, const std::string& title, const std::string& body) {
    auto ids = org_owner_ids(*ctx.engine, org);
    if (!ids) return;
    for (const std::string& id : *ids) notify_user(ctx, id, "info", title, body, std::string("#/subscription_requests"));
}

// The access-request commands are added here.
void register_access_requests(Registry&) {}

}  // namespace vuo
