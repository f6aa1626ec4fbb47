/*
 * Handles sign-out, password changes and the making, listing and revoking of a person's tokens.
 * Sign-ins and access tokens are both documents of "api_tokens", so ending one means deleting its
 * row. For a caller with a limited token, create_token_command first narrows the asked permissions
 * and then the end date by those of that token, and only then creates the new one. The password
 * commands pass the plain text to update_doc and rely on the users update hook to hash it and end
 * the sessions.
 */
#include "kernel/builtin/token_commands.h"

#include <algorithm>

#include "kernel/accounts/own_account.h"
#include "kernel/accounts/password.h"
#include "kernel/accounts/session.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/string_list.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr std::int64_t kDefaultTokenDays = 90;
constexpr std::int64_t kMaxTokenDays = 3650;

// A missing or non-integer value gives 90 days, and other values are pulled into the range: 0 or
// -3 gives 1, and 5000 gives 3650.
std::int64_t token_days(const Json& args) {
    auto it = args.find("days");
    if (it == args.end() || !it->is_number_integer()) return kDefaultTokenDays;
    // Unsigned values are clamped in their own type. Read as signed, a number above the signed
    // maximum would turn negative and come out as 1 day instead of 3650.
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kMaxTokenDays));
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, kMaxTokenDays);
}

// A token made with a limited token carries only what both allow, so a script's token never mints a wider
// one. Asking for no allow pattern asks for the creator's own.
Result<std::vector<std::string>> new_token_perms(const Actor& actor, std::vector<std::string> asked) {
    if (!actor.token_limited) return asked;
    // A list of denials alone, or an empty list, asks for no allow pattern. The creator's patterns
    // are then put in front: with "*:read" held and "!notes:write" asked, the list becomes
    // "*:read", "!notes:write" before the two sides are met.
    bool asks_any = std::any_of(asked.begin(), asked.end(), [](const std::string& p) { return p.empty() || p[0] != '!'; });
    if (!asks_any) asked.insert(asked.begin(), actor.permissions.begin(), actor.permissions.end());
    auto both = patterns_meet(actor.permissions, asked);
    if (both.empty()) return forbidden("a limited token can only make tokens within its own permissions");
    return both;
}

// A token made with a limited token ends no later than that one: a leaked one-day token must not become
// lasting access.
Result<std::optional<std::string>> new_token_expiry(const Context& ctx, std::int64_t days) {
    std::string asked = expiry_after_hours(days * 24);
    if (!ctx.actor.token_limited) return std::optional<std::string>(asked);
    if (!ctx.actor.token_id) return forbidden("a limited token can only make tokens within its own permissions");
    auto creator = load_doc(*ctx.engine, "api_tokens", *ctx.actor.token_id);
    if (!creator) return creator.error();
    // The creating token may have been deleted since the caller was recognised; without it there
    // is no end date to hold the new token to.
    if (!*creator) return unauthorized("invalid or expired token");
    auto ends = doc_str(**creator, "expires_at");
    // The dates are compared as texts, which agrees with time order because the time texts are UTC
    // with a fixed width. A token ending tomorrow that asks for 90 days gets tomorrow's date; a
    // creator without an end date leaves the asked one.
    if (ends && *ends < asked) return std::optional<std::string>(*ends);
    return std::optional<std::string>(asked);
}

}  // namespace

Result<Json> logout_command(const Context& ctx, const Json&) {
    // A caller that came without a token has nothing to delete and gets the same answer.
    if (ctx.actor.token_id) {
        if (auto r = delete_doc_row(*ctx.engine, *ctx.actor.token_id); !r) return r.error();
    }
    return Json{{"signed_out", true}};
}

Result<Json> change_password_command(const Context& ctx, const Json& args) {
    auto own = own_account_changer(ctx.actor);
    if (!own) return own.error();
    auto user = load_doc(*ctx.engine, "users", *own);
    if (!user) return user.error();
    if (!*user) return not_found("user not found");
    auto hash = doc_str(**user, "password_hash");
    // An account with no stored hash, such as an invited person's, gets the same answer as a wrong
    // password.
    if (!hash || !verify_password(arg_text(args, "old"), *hash)) return unauthorized("the current password is wrong");
    Json new_password = args.contains("new") ? args["new"] : Json(nullptr);
    // Written as the system because the right to this change comes from own_account_changer and
    // the old password, not from a permission on users.
    auto updated = update_doc(as_system(ctx), "users", *own, {{"password", new_password}});
    if (!updated) return updated.error();
    return Json{{"changed", true}, {"note", "all sessions were ended; sign in again"}};
}

Result<Json> create_token_command(const Context& ctx, const Json& args) {
    // Permissions and end date are both settled before the session is created, so a refusal leaves
    // no token behind.
    auto perms = new_token_perms(ctx.actor, json_string_list(args.value("perms", Json())));
    if (!perms) return perms.error();
    std::string name = args.contains("name") && args["name"].is_string() ? args["name"].get<std::string>() : "token";
    auto expires_at = new_token_expiry(ctx, token_days(args));
    if (!expires_at) return expires_at.error();
    auto session = create_session_until(ctx, name, "api", std::move(*expires_at), *perms);
    if (!session) return session.error();
    Json expires = session->doc.data.value("expires_at", Json());
    return Json{{"token", session->token},
                {"id", session->doc.id},
                {"expires_at", expires},
                {"note", "Copy the token now. It is not shown again."}};
}

Result<Json> list_tokens_command(const Context& ctx, const Json&) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    // The list is read as the system, so this filter on the caller's id is what keeps other
    // people's tokens out. It must stay in the query.
    ListQuery query = set_limit(add_eq_filter(ListQuery{}, "user", std::string_view(*ctx.actor.user_id)),
                                kTokenListLimit);
    auto page = list_docs(as_system(ctx), "api_tokens", query);
    if (!page) return page.error();
    Json items = Json::array();
    for (const auto& doc : page->items) items.push_back(doc_json(ctx, "api_tokens", doc));
    return Json{{"items", items}, {"total", page->total}, {"limit", kTokenListLimit}, {"offset", 0}};
}

Result<Json> revoke_token_command(const Context& ctx, const Json& args) {
    // A script's token may end itself, never its owner's sign-ins or other tokens.
    if (ctx.actor.token_limited && arg_text(args, "id") != ctx.actor.token_id.value_or(""))
        return forbidden(std::string(kLimitedTokenRevoke));
    auto doc = load_doc(*ctx.engine, "api_tokens", arg_text(args, "id"));
    if (!doc) return doc.error();
    // Someone else's token answers as a missing one, so nobody learns of it.
    if (!*doc || doc_str(**doc, "user") != ctx.actor.user_id) return not_found("token not found");
    if (auto r = delete_doc_row(*ctx.engine, (*doc)->id); !r) return r.error();
    return Json{{"revoked", true}};
}

Result<Json> admin_reset_password_command(const Context& ctx, const Json& args) {
    const std::string email = ascii_lower(arg_text(args, "email"));
    auto user = find_first_doc(ctx, "users", "email", email);
    if (!user) return user.error();
    if (!*user) return not_found("no user with this email");
    auto given = args.find("new_password");
    // A missing or non-text new password means one is generated.
    const bool generated = given == args.end() || !given->is_string();
    const std::string password = generated ? random_password() : given->get<std::string>();
    // Unlike a change of one's own password, this runs with the caller's own rights, so the users
    // update hook judges the caller, for example when the target holds "superadmin".
    auto updated = update_doc(ctx, "users", (*user)->id, {{"password", password}});
    if (!updated) return updated.error();
    if (!generated) return Json{{"changed", true}};
    // Only the hash is stored, so this answer is the one chance to learn a generated password. A
    // password the caller supplied is not repeated back.
    return Json{{"password", password}, {"note", "Give this to the user. All their sessions were ended."}};
}

}  // namespace vuo
