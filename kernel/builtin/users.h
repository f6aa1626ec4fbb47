#pragma once
// What the kernel does to people's accounts: the users hooks and actions, the two commands about one's
// own account, and the checks the password and token commands share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// forbidden "only a system administrator can change a system administrator" for a holder of "superadmin"
// when the caller is no administrator.
Result<void> check_superadmin_target(const Context& ctx, const Document& user);
// Every name must be a role of the organisation or a global one; only administrators give "superadmin".
Result<void> role_exists(const Context& ctx, const std::optional<std::string>& org,
                         const std::vector<std::string>& names);
// Deletes every session and access token of the person in one statement; answers how many.
Result<std::int64_t> end_user_sessions(const Context& ctx, const std::string& user_id);

// Takes "password" out of the new data and stores its hash as "password_hash"; without a password only an
// invited person may be created.
Result<void> user_before_create(const Context& ctx, NewDoc& doc);
// A new password is hashed and ends every session; so does a move to "disabled".
Result<void> user_before_update(const Context& ctx, const Document& stored, Json& change);
Result<void> user_before_delete(const Context& ctx, const Document& stored);

Result<Json> disable_user_action(const Context& ctx, const Document& user, const Json& args);
Result<Json> enable_user_action(const Context& ctx, const Document& user, const Json& args);
Result<Json> sign_out_everywhere_action(const Context& ctx, const Document& user, const Json& args);

// "auth.whoami" and "auth.update_profile".
Result<Json> whoami_command(const Context& ctx, const Json& args);
Result<Json> update_profile_command(const Context& ctx, const Json& args);

}  // namespace vuo
