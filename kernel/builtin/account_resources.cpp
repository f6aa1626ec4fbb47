/*
 * Builds the declarations of the four account kinds: organizations, users, roles and access
 * tokens. Each function starts from a basic resource, passes it through helpers that add group,
 * fields, actions and hooks, and returns it; register_builtins then adds the results to the
 * registry. The helpers take the resource by value and hand back the changed one, so each result
 * has to be assigned or returned, or the moved-from resource would be used next. The rules behind
 * users and roles live in the hook functions attached at the end of each declaration.
 */
#include "kernel/builtin/account_resources.h"

#include "kernel/builtin/kernel_resources.h"
#include "kernel/builtin/roles.h"
#include "kernel/builtin/users.h"

namespace vuo {

// No hooks are attached here, unlike for users and roles. register_organization_hooks adds them
// after the resource is in the registry, so registering this resource alone would leave out the
// slug cleaning and the administrator checks.
Resource organizations_resource() {
    Resource r = new_resource("organizations", "organization", "Organizations");
    r = resource_group(std::move(r), "access");
    r = resource_help(std::move(r), "Each organization has its own people, data and credits.");
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("name")))),
        field_help(unique(listed(required(text_field("slug"))), Unique::all),
                   "Short lowercase name: letters, digits and dashes"),
        with_default(listed(enum_field("status", {"active", "suspended"})), "active"),
        field_help(text_field("plan"), "Name of the plan that sets the limits"),
        email_field("contact_email"),
        json_field("settings"),
    });
    return r;
}

Resource users_resource() {
    Resource r = new_resource("users", "user", "Users");
    r = resource_group(std::move(r), "access");
    r = resource_title_field(std::move(r), "email");
    // Email is unique across all organisations, while a role name is unique only within one. The
    // password is declared as two fields: the write-only `password` that callers send and the
    // read-only `password_hash` they cannot set. Given only an email and a name, the declared
    // defaults are roles ["viewer"], status "active", clearance 0 and mfa_enabled false.
    r = resource_fields(std::move(r), {
        unique(searched(listed(required(email_field("email")))), Unique::all),
        searched(listed(required(text_field("name")))),
        field_help(with_default(listed(tags_field("roles")), Json::array({"viewer"})),
                   "Role names, for example viewer, editor, owner"),
        with_default(listed(enum_field("status", {"active", "disabled", "invited"})), "active"),
        field_help(with_default(int_field("clearance"), 0), "Highest sensitivity level this person may see"),
        field_help(secret_field("password"), "Write-only. Minimum 10 characters"),
        read_only(secret_field("password_hash")),
        text_field("locale"),
        text_field("phone"),
        text_field("title"),
        file_field("avatar"),
        with_default(read_only(bool_field("mfa_enabled")), false),
        read_only(time_field("last_login")),
        json_field("meta"),
    });
    r = resource_actions(std::move(r), {new_action("disable", "Disable", disable_user_action),
                                        new_action("enable", "Enable", enable_user_action),
                                        new_action("sign_out_everywhere", "End all sessions", sign_out_everywhere_action)});
    r = on_before_create(std::move(r), user_before_create);
    r = on_before_update(std::move(r), user_before_update);
    return on_before_delete(std::move(r), user_before_delete);
}

Resource roles_resource() {
    Resource r = new_resource("roles", "role", "Roles");
    r = resource_group(std::move(r), "access");
    r = resource_help(std::move(r), "A role is a list of permissions such as sources:read, *:read or users:*. A leading ! denies.");
    // Role names are unique per organisation, so the same name may appear in several.
    r.scope = ResourceScope::shared;
    // `superadmin` and `builtin` are read-only with a default of false, so a role made through the
    // generic operations cannot claim either of them.
    r = resource_fields(std::move(r), {
        unique(searched(listed(required(text_field("name")))), Unique::org),
        listed(text_field("description")),
        field_help(required(tags_field("perms")), "Permission patterns"),
        with_default(int_field("clearance"), 0),
        with_default(read_only(bool_field("superadmin")), false),
        with_default(read_only(bool_field("builtin")), false),
    });
    r = on_before_create(std::move(r), role_before_create);
    r = on_before_update(std::move(r), role_before_update);
    return on_before_delete(std::move(r), role_before_delete);
}

Resource api_tokens_resource() {
    // system_written switches off generic create, update and delete, so tokens are made and ended
    // by commands such as auth.create_token and auth.revoke_token. The fields are marked read-only
    // as well.
    Resource r = system_written("api_tokens", "token", "Access tokens", "access");
    r = resource_fields(std::move(r), {
        read_only(ref_field("user", "users")),
        read_only(listed(text_field("name"))),
        read_only(listed(enum_field("kind", {"session", "api"}))),
        read_only(listed(text_field("prefix"))),
        read_only(secret_field("token_hash")),
        read_only(listed(time_field("expires_at"))),
        read_only(time_field("last_used")),
        read_only(tags_field("perms")),
    });
    // The owner is the `user` reference declared above; the two names must stay the same.
    return owner_field(std::move(r), "user");
}

}  // namespace vuo
