#pragma once
// Creating a person's account: the one road that sign-up, invitations, single sign-on and the test kit take.
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"

namespace vuo {

// As the system acting for the organisation and no user; the users resource's own checks apply and their
// Error comes back unchanged.
Result<Document> create_user_account(const EngineHandle& engine, const std::string& org, const std::string& email,
                                     const std::string& name, const std::vector<std::string>& roles,
                                     const std::string& password);

}  // namespace vuo
