#pragma once
// Who may change a person's own account (password, profile, two-step sign-in): that person's own sign-in.
#include <string>
#include <string_view>

#include "kernel/actor.h"
#include "kernel/error.h"

namespace vuo {

inline constexpr std::string_view kLimitedTokenAccount =
    "Your account cannot be changed with a limited access token. Sign in with your password.";
inline constexpr std::string_view kLimitedTokenRevoke =
    "A limited access token can only revoke itself. Sign in with your password to revoke other tokens.";

// The caller's user id; unauthorized "sign in first" without a user, forbidden kLimitedTokenAccount for a
// token limited to a few permissions: such a token is handed to scripts and tools, and a leaked one must not
// reach the account itself.
Result<std::string> own_account_changer(const Actor& actor);

}  // namespace vuo
