#pragma once
// The kernel's own kinds for people and organisations: organizations, users, roles and access tokens.
#include "kernel/registry/registry.h"

namespace vuo {

Resource organizations_resource();
Resource users_resource();
Resource roles_resource();
Resource api_tokens_resource();

}  // namespace vuo
