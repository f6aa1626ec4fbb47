#pragma once
// Roles: the four built-in global roles, installed on the first open and reset to their built-in form at
// every open, and the rules every creation, change and deletion of a role passes.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

// What editors and viewers may never touch: the kernel's own list, then "!" and each role denial of the
// registry, in registration order.
std::vector<std::string> member_denials(const Registry& reg);

// The start hook "builtin.roles".
Result<void> builtin_roles(const Context& ctx);

// The `perms` of a role's data or change, when a list: every text must be "!"? then "*", an area, "*:" and
// an action, or an area, ":" and an action (areas a-z0-9_, actions a-z and "*").
Result<void> check_permission_syntax(const Json& object);
// The `clearance` of a role's or person's data or change may not pass the caller's own, unless the caller
// is an administrator.
Result<void> check_clearance_grant(const Context& ctx, const Json& object);
// Whether a person of any organisation lists the role's name.
Result<bool> role_in_use(Db& db, const Document& role);

Result<void> role_before_create(const Context& ctx, NewDoc& role);
Result<void> role_before_update(const Context& ctx, const Document& stored, Json& change);
Result<void> role_before_delete(const Context& ctx, const Document& stored);

}  // namespace vuo
