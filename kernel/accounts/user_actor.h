#pragma once
// The Actor of a person, from the roles named in their users document.
#include <string>
#include <vector>

#include "kernel/actor.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

struct Engine;

// Each role name is looked up in the user's organisation first, then among the global roles; a name without
// a role document adds nothing. Reads all of them in one statement on a read connection.
Result<Actor> actor_for_user(Engine& engine, const Document& user);

// Narrows the actor to a token's own list. An empty list changes nothing; otherwise the actor becomes
// token-limited and loses superadmin, keeps the token patterns its own list allows (and every "!" one),
// then its own "!" patterns.
void limit_to_token_perms(Actor& actor, const std::vector<std::string>& token_perms);

// The Actor of work started under a token, for that user: unauthorized "the access token this work was
// started with has been revoked or has expired" when the token is gone, another person's or expired.
// Neither the user's nor the organisation's status is looked at, and the use is not recorded.
Result<Actor> actor_for_token(Engine& engine, const Document& user, const std::string& token_id);

// The statement that finds a user's roles: ?1 a JSON list of their names, ?2 the organisation (null for
// none); the organisation's own roles come before the global ones.
extern const char* const kRolesForUserStatement;

}  // namespace vuo
