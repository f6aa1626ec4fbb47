/*
 * Helpers for account tests that create users, sign them in and run commands through the kernel's
 * own functions. Set-up helpers throw when a step fails, which ends the test at the cause. sign_in
 * and run_with_token return the Result instead, so tests can check refusals too.
 */
#include "tests/kernel/accounts/account_fixture.h"

#include <stdexcept>

#include "kernel/accounts/token_auth.h"
#include "kernel/accounts/user_account.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/registry/commands.h"

namespace vuo::accounttest {

Document add_person(const TestKit& kit, const std::string& org, const std::string& email,
                    const std::vector<std::string>& roles) {
    auto user = create_user_account(kit.engine, org, email, "Person " + email, roles, kPassword);
    if (!user) throw std::runtime_error("add_person " + email + ": " + user.error().message);
    return *user;
}

Context context_of(const TestKit& kit, const Document& user) {
    auto actor = actor_for_user(*kit.engine, user);
    if (!actor) throw std::runtime_error("context_of: " + actor.error().message);
    return Context{std::move(*actor), kit.engine};
}

Result<Json> sign_in(const TestKit& kit, const std::string& email, const std::string& password) {
    return execute_command(Context{Actor{}, kit.engine}, "auth.login", Json{{"email", email}, {"password", password}});
}

// Works only for accounts whose password is still kPassword, as add_person sets it.
std::string session_token(const TestKit& kit, const std::string& email) {
    auto r = sign_in(kit, email, kPassword);
    if (!r) throw std::runtime_error("session_token " + email + ": " + r.error().message);
    return (*r)["token"].get<std::string>();
}

Result<Json> run_with_token(const TestKit& kit, const std::string& token, const std::string& command,
                            const Json& args) {
    auto ctx = request_context(kit.engine, token);
    // A refused token comes back as the command's error, without running the command.
    if (!ctx) return ctx.error();
    return execute_command(*ctx, command, args);
}

Document stored(const TestKit& kit, const std::string& kind, const std::string& id) {
    auto doc = load_doc(*kit.engine, kind, id);
    // Two checks: the load itself may fail, or succeed and find no document.
    if (!doc || !*doc) throw std::runtime_error("stored: no " + kind + " " + id);
    return **doc;
}

std::int64_t count_rows(const TestKit& kit, const std::string& sql, const SqlParams& params) {
    auto rows = db_query_rows(*kit.engine->db, sql, params);
    if (!rows || rows->empty()) throw std::runtime_error("count_rows: " + sql);
    // The query's first column must be an integer, as with count(*); std::get throws for another
    // type.
    return std::get<std::int64_t>((*rows)[0][0]);
}

}  // namespace vuo::accounttest
