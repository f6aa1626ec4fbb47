/*
 * Fills the registry with what the kernel itself provides: menu groups, then resources, then
 * commands, and last the hooks that run at start. The resource declarations come from their own
 * files and refer to groups by id, such as "access" and "system", so renaming a group here means
 * changing those declarations too.
 */
#include "kernel/builtin/builtin.h"

#include "kernel/builtin/account_resources.h"
#include "kernel/builtin/commands.h"
#include "kernel/builtin/kernel_resources.h"
#include "kernel/builtin/organizations.h"
#include "kernel/builtin/roles.h"
#include "kernel/engine/first_admin.h"
#include "kernel/files/files_resources.h"

namespace vuo {

void register_builtins(Registry& reg) {
    add_group(reg, "access", "People & access");
    add_group(reg, "data", "Data");
    add_group(reg, "acquisition", "Acquisition");
    add_group(reg, "labeling", "Labeling");
    add_group(reg, "ai", "AI & models");
    add_group(reg, "maps", "Maps & media");
    add_group(reg, "reports", "Reports & workflows");
    add_group(reg, "assistant", "Assistant");
    add_group(reg, "system", "System");

    add_resource(reg, organizations_resource());
    // Extends the organizations resource by name, so it follows the line that adds it.
    register_organization_hooks(reg);
    add_resource(reg, users_resource());
    add_resource(reg, roles_resource());
    add_resource(reg, api_tokens_resource());
    add_resource(reg, jobs_resource());
    add_resource(reg, files_resource());
    add_resource(reg, uploads_resource());
    add_resource(reg, history_resource());
    add_resource(reg, notifications_resource());
    add_resource(reg, credit_ledger_resource());
    add_resource(reg, outbox_resource());

    register_builtin_commands(reg);

    // Roles first: the first administrator is given two of them.
    on_start(reg, "builtin.roles", builtin_roles, {"roles"});
    on_start(reg, "builtin.admin", ensure_first_admin);
}

}  // namespace vuo
