/*
 * Sets up the administrator account on first start and later finds a superadmin for local commands
 * to act as. The first path counts users, checks the configured password, finds or creates the
 * organisation, then creates the user in it. The second looks users up and turns each candidate
 * into an actor until one is a superadmin.
 */
#include "kernel/engine/first_admin.h"

#include <cstdio>

#include "kernel/accounts/password.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/text.h"

namespace vuo {

// An earlier open may have stopped after creating the organisation; its slug is taken, so it is reused.
static Result<std::string> default_organization(const Context& ctx) {
    auto existing = find_one_by_field(*ctx.engine, "organizations", "slug", Json("default"));
    if (!existing) return existing.error();
    if (*existing) return (*existing)->id;
    auto created = create_doc(ctx, "organizations", Json{{"name", "Default organization"}, {"slug", "default"}});
    if (!created) return created.error();
    return created->id;
}

Result<void> ensure_first_admin(const Context& ctx) {
    const Config& config = ctx.engine->config;
    auto users = count_docs(*ctx.engine, "users", std::nullopt);
    if (!users) return users.error();
    // Once a user exists, the administrator settings are not even checked here, so a changed
    // password setting does not touch the account.
    if (*users > 0) return {};

    // A setting too short for the password rule is the operator's mistake: said before anything is created.
    if (config.admin_password && code_point_length(*config.admin_password) < kMinPasswordChars)
        return invalid("VUO_ADMIN_PASSWORD must have at least " + std::to_string(kMinPasswordChars) + " characters");

    auto org = default_organization(ctx);
    if (!org) return org.error();

    const bool generated = !config.admin_password.has_value();
    const std::string password = generated ? random_password() : *config.admin_password;
    // The organisation must exist first, because its id goes into the context under which the user
    // is created.
    Context in_org = system_for(ctx, *org, std::nullopt);
    auto admin = create_doc(in_org, "users",
                            Json{{"email", config.admin_email},
                                 {"name", "Administrator"},
                                 {"roles", Json::array({"superadmin", "owner"})},
                                 {"password", password}});
    // Returning before the print means that a password is shown only for an account that was
    // really stored.
    if (!admin) return admin.error();

    if (generated) {
        // The only way the operator learns this password; a configured one is never printed.
        std::string line = "Vuo Zurur: first start. Created the administrator " + config.admin_email +
                           " with the password " + password + ". Change it after you sign in.\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return {};
}

Result<Context> local_backend(const EngineHandle& engine) {
    const std::string email = ascii_lower(engine->config.admin_email);
    auto candidates = find_docs_by_field(*engine, "users", "email", Json(email), 1);
    if (!candidates) return candidates.error();
    // The wider search runs only when no user has the configured address. If that user exists but
    // is no superadmin, the loop below finds nobody and the answer is unavailable, instead of
    // quietly acting as someone else.
    if (candidates->empty()) {
        candidates = find_docs_by_field(*engine, "users", "status", Json("active"), 1000);
        if (!candidates) return candidates.error();
    }
    for (const auto& user : *candidates) {
        auto actor = actor_for_user(*engine, user);
        // A failure to build one candidate's actor ends the search with that error; later
        // candidates are not tried.
        if (!actor) return actor.error();
        if (actor->superadmin) return Context{std::move(*actor), engine};
    }
    return unavailable(
        "there is no administrator account yet. Run `vuo init` first, or set VUO_ADMIN_EMAIL to an existing "
        "administrator.");
}

}  // namespace vuo
