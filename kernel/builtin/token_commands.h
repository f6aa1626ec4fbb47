#pragma once
// The commands about one's own sign-in secrets, and an administrator's password reset.
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

Result<Json> logout_command(const Context& ctx, const Json& args);
Result<Json> change_password_command(const Context& ctx, const Json& args);
// A token-limited caller only makes tokens within its own permissions: without `perms` the new token
// gets the caller's current list.
Result<Json> create_token_command(const Context& ctx, const Json& args);
Result<Json> list_tokens_command(const Context& ctx, const Json& args);
Result<Json> revoke_token_command(const Context& ctx, const Json& args);
Result<Json> admin_reset_password_command(const Context& ctx, const Json& args);

inline constexpr std::int64_t kTokenListLimit = 200;

}  // namespace vuo
