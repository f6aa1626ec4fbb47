#pragma once
// Self sign-up: a new organisation with the visitor as its first owner, when the operator allows it.
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

// {"name", "slug"[, "plan": "free" when such a plan exists]}: the slug is the name's ASCII letters and
// digits joined by single dashes ("workspace" when none are left), numbered from 2 when taken.
Result<Json> signup_organization_data(Engine& engine, const std::string& name);

// The sign-in answer {"token", "expires_at", "user"} of the new owner.
Result<Json> signup(const Context& ctx, const Json& args);

}  // namespace vuo
