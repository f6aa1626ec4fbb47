/*
 * Answers the caller's own user id, testing for a missing user before a limited token.
 */
#include "kernel/accounts/own_account.h"

namespace vuo {

Result<std::string> own_account_changer(const Actor& actor) {
    if (!actor.user_id) return unauthorized("sign in first");
    if (actor.token_limited) return forbidden(std::string(kLimitedTokenAccount));
    return *actor.user_id;
}

}  // namespace vuo
