#pragma once
// The kernel's own kinds for people and organisations: organizations, users and roles.
#include "kernel/registry/registry.h"

namespace vuo {

Resource organizations_resource();
Resource users_resource();
Resource roles_resource();

}  // namespace vuo
