#pragma once
// The first administrator of a fresh data folder, and the administrator the local command line acts as.
#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"

namespace vuo {

// The start hook "builtin.admin": while no user exists, makes sure the default organisation exists and
// creates the administrator in it. A generated password is shown once on standard error.
Result<void> ensure_first_admin(const Context& ctx);

// The configured administrator when that account is a superadmin; without such an account, the oldest
// active superadmin.
Result<Context> local_backend(const EngineHandle& engine);

}  // namespace vuo
