#include "kernel/builtin/users.h"

#include "kernel/accounts/password.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"

namespace vuo {

static Result<void> take_password(const Context& ctx, Json& data) {
    Json password;
    if (auto it = data.find("password"); it != data.end()) {
        password = std::move(*it);
        data.erase(it);
    }
    if (password.is_string()) {
        const std::string& text = password.get_ref<const std::string&>();
        if (code_point_length(text) < kMinPasswordChars)
            return invalid("the password must have at least " + std::to_string(kMinPasswordChars) + " characters");
        data["password_hash"] = hash_password(text, ctx.engine->config.password_cost);
        return {};
    }
    auto status = data.find("status");
    if (status != data.end() && *status == Json("invited")) return {};
    return invalid("a password is required");
}

Result<void> user_before_create(const Context& ctx, NewDoc& doc) {
    if (!doc.data.is_object()) return invalid("a password is required");
    return take_password(ctx, doc.data);
}

}  // namespace vuo
