#pragma once
// Getting back into an account: a mailed one-time link, then a new password.
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// {"sent": true} whether or not the address has an account; at most five mails per address and hour, and
// only a person's newest link works.
Result<Json> forgot_password(const Context& ctx, const Json& args);
// {"changed": true}; the link works once, for an hour, for an account that is still active.
Result<Json> reset_password(const Context& ctx, const Json& args);

}  // namespace vuo
