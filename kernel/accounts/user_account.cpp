/*
 * Creates a user document once the password is long enough, measured in code points and not bytes.
 * The document is made under a system context for the given organisation, and the password goes to
 * create_doc as typed, with no hashing here.
 */
#include "kernel/accounts/user_account.h"

#include "kernel/accounts/password.h"
#include "kernel/engine/create.h"
#include "kernel/text.h"

namespace vuo {

Result<Document> create_user_account(const EngineHandle& engine, const std::string& org, const std::string& email,
                                     const std::string& name, const std::vector<std::string>& roles,
                                     const std::string& password) {
    if (code_point_length(password) < kMinPasswordChars)
        return invalid("the password must have at least " + std::to_string(kMinPasswordChars) + " characters");
    Context ctx = system_for(system_context(engine), org, std::nullopt);
    return create_doc(ctx, "users", Json{{"email", email}, {"name", name}, {"roles", roles}, {"password", password}});
}

}  // namespace vuo
