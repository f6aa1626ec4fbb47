#pragma once
// The Actor of a person, from the roles named in their users document.
#include "kernel/actor.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

struct Engine;

// Each role name is looked up in the user's organisation first, then among the global roles; a name without
// a role document adds nothing. Takes the database lock once per role name, so the caller must not hold it.
Result<Actor> actor_for_user(Engine& engine, const Document& user);

// The statement that finds one role: ?1 the name, ?2 the organisation (null for none).
extern const char* const kRoleForUserStatement;

}  // namespace vuo
