/*
 * Runs two-step sign-in from setup to removal and checks the code at sign-in. Setup stores an
 * unconfirmed factor, enabling confirms it with a first code and hands out recovery codes, and
 * disabling deletes it. Two records must agree: the factor document and the user's mfa_enabled
 * flag, so enabling and disabling change both in one transaction. Codes are judged by
 * verify_factor_code, which stores nothing; a caller that keeps the factor must write the returned
 * changes before it lets go of the lock. Registration hooks the check into sign-in and adds the
 * three commands.
 */
#include "modules/access/mfa.h"

#include "kernel/accounts/own_account.h"
#include "kernel/accounts/password.h"
#include "kernel/accounts/secrets.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/history.h"
#include "kernel/engine/list.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "modules/access/totp.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

constexpr const char* kFactors = "mfa_factors";
constexpr const char* kWrongCode = "that code is not right";
constexpr const char* kStartSetup = "start the setup first, then enter a code from your app";
constexpr const char* kNotOn = "two-step sign-in is not turned on";

// A clock before 1970 counts as 0, because a negative value cast to unsigned would become a huge
// time.
std::uint64_t unix_now_secs() {
    std::int64_t now = unix_now();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Works under the lock the caller already holds, so the factor can be read and changed within one
// transaction. No row is a success with an empty optional, kept apart from a database error.
Result<std::optional<Document>> factor_locked(DbLock& lock, const std::string& user_id) {
    auto docs = query_docs_locked(lock, lookup_statement(kFactors, "user"),
                                  {std::string(kFactors), std::string("$.user"), user_id, std::int64_t{1}});
    if (!docs) return docs.error();
    if (docs->empty()) return std::optional<Document>{};
    return std::optional<Document>(std::move(docs->front()));
}

// Only a person's own sign-in may change the second step: not the system, not a limited token.
Result<std::string> changing_user(const Context& ctx) { return own_account_changer(ctx.actor); }

Result<Document> load_account(Engine& engine, const std::string& id) {
    auto user = load_doc(engine, "users", id);
    if (!user) return user.error();
    if (!*user) return not_found("this account no longer exists");
    return std::move(**user);
}

// What update_doc leaves behind after a change of the user's flag, which the transaction wrote itself.
void announce_user_change(const Context& ctx, const std::string& user_id) {
    // Called after the commit, once the lock's scope has closed. If the user cannot be loaded, the
    // history entry is skipped but the event still goes out, since the change itself is already
    // stored.
    Context system = as_system(ctx);
    const Resource* users = ctx.engine->registry.resource("users");
    auto user = load_doc(*ctx.engine, "users", user_id);
    if (users && user && *user) record_history(system, "update", *users, **user, {"mfa_enabled"});
    emit_event(system, "users.updated", Json{{"id", user_id}});
}

// Must run inside the transaction that changes the factor. When no user row was changed it returns
// an error, and the caller then leaves before its commit.
Result<void> set_user_flag(DbLock& lock, const std::string& user_id, bool on) {
    auto set = set_doc_fields_locked(lock, "users", user_id, {{"mfa_enabled", Json(on)}});
    if (!set) return set.error();
    if (!*set) return not_found("this account no longer exists");
    return {};
}

}  // namespace

// The e-mail is encoded because it may hold characters with a meaning in a URL; the secret goes in
// as it stands, so it must already be base32 text.
std::string provisioning_url(const std::string& email, const std::string& secret) {
    return "otpauth://totp/Vuo%20Zurur:" + form_urlencode(email) + "?secret=" + secret + "&issuer=Vuo%20Zurur";
}

// Tries the time code first and the recovery codes only if that fails. The result holds a changed
// copy of the factor, and the code counts as used only once the caller has stored the changed
// members.
std::optional<FactorUse> verify_factor_code(const Document& factor, const std::string& code, std::uint64_t now) {
    std::string typed(trim_white(code));
    std::string secret = base32_decode(doc_str(factor, "secret").value_or("")).value_or("");
    std::optional<std::uint64_t> last_step;
    // A missing or negative last_step means that no time code has been used yet.
    if (auto last = doc_int(factor, "last_step"); last && *last >= 0) last_step = static_cast<std::uint64_t>(*last);
    auto totp = check_totp(secret, typed, now, last_step);
    FactorUse use{factor, {}};
    if (totp.accepted) {
        // The accepted step becomes the new last_step, so the same time code does not pass a
        // second time.
        Json step(static_cast<std::int64_t>(totp.step));
        use.factor.data["last_step"] = step;
        use.changed.emplace_back("last_step", step);
        return use;
    }
    auto hashes = factor.data.find("recovery_hashes");
    if (hashes == factor.data.end() || !hashes->is_array()) return std::nullopt;
    // Only hashes are stored, so the typed code is normalised and hashed in the same way before it
    // is compared.
    const std::string wanted = sha256_hex(normalize_recovery_code(typed));
    Json left = Json::array();
    bool found = false;
    for (const auto& item : *hashes) {
        // Removes just the first match and keeps all else, even items that are not strings: with
        // hashes [A, B, B] and a typed code that hashes to B, left becomes [A, B].
        if (!found && item.is_string() && item.get<std::string>() == wanted) found = true;
        else left.push_back(item);
    }
    if (!found) return std::nullopt;
    use.factor.data["recovery_hashes"] = left;
    use.changed.emplace_back("recovery_hashes", left);
    return use;
}

Result<std::optional<Document>> find_user_factor(Engine& engine, const std::string& user_id) {
    DbLock lock(*engine.db);
    return factor_locked(lock, user_id);
}

// A missing flag, or one that is not a boolean, counts as two-step sign-in being off. An empty
// code gets its own message, which tells the caller to ask for one, and does not touch the
// database.
Result<void> check_second_factor(const Context& ctx, const Document& user, const Json& args) {
    auto flag = user.data.find("mfa_enabled");
    if (flag == user.data.end() || !flag->is_boolean() || !flag->get<bool>()) return {};
    std::string otp(trim_white(arg_text(args, "otp")));
    if (otp.empty()) return unauthorized("two-step code required");
    // Reading, checking and using up the code in one write transaction: the same code presented twice at
    // once passes only one of them.
    DbLock lock(*ctx.engine->db);
    Transaction tx(lock, TxMode::immediate);
    if (auto r = tx.begin(); !r) return r.error();
    auto factor = factor_locked(lock, user.id);
    if (!factor) return factor.error();
    // A flag that is on without a factor refuses the sign-in, with the same answer as a wrong
    // code.
    if (!*factor) return unauthorized(kWrongCode);
    auto use = verify_factor_code(**factor, otp, unix_now_secs());
    if (!use) return unauthorized(kWrongCode);
    auto set = set_doc_fields_locked(lock, kFactors, use->factor.id, use->changed);
    if (!set) return set.error();
    // The sign-in passes only if the commit succeeds, so a code is not accepted unless its use was
    // stored.
    return tx.commit();
}

// Stores a fresh, unconfirmed factor and leaves mfa_enabled alone, so sign-in asks for no code
// until mfa_enable succeeds. Running it again before that replaces the secret, and an app set up
// with the earlier one no longer matches.
Result<Json> mfa_setup(const Context& ctx, const Json&) {
    auto user_id = changing_user(ctx);
    if (!user_id) return user_id.error();
    Engine& engine = *ctx.engine;
    auto user = load_account(engine, *user_id);
    if (!user) return user.error();
    if (doc_bool(*user, "mfa_enabled") == std::optional<bool>(true))
        return conflict("two-step sign-in is already on; turn it off first to set it up again");
    // Each lookup returns a single factor, so the loop deletes and looks again until none is left;
    // otherwise an older factor could be found in place of the new one.
    for (;;) {
        auto earlier = find_user_factor(engine, *user_id);
        if (!earlier) return earlier.error();
        if (!*earlier) break;
        auto gone = delete_doc_row(engine, (*earlier)->id);
        if (!gone) return gone.error();
    }
    // 20 random bytes are 160 bits, which make 32 base32 characters at 5 bits each.
    std::string secret = base32_encode(random_bytes(20));
    // With the recovery list empty, only a time code from the app can confirm this factor.
    Json data{{"user", *user_id}, {"secret", secret}, {"confirmed", false}, {"recovery_hashes", Json::array()}};
    auto made = insert_doc_row(engine, kFactors, user->org, data, *user_id);
    if (!made) return made.error();
    return Json{{"secret", secret},
                {"otpauth_url", provisioning_url(doc_str(*user, "email").value_or(""), secret)},
                {"issuer", "Vuo Zurur"}};
}

Result<Json> mfa_enable(const Context& ctx, const Json& args) {
    auto user_id = changing_user(ctx);
    if (!user_id) return user_id.error();
    // Declared outside the block because the plain codes are returned after the lock is released;
    // the database gets only their hashes.
    std::vector<std::string> codes;
    {
        DbLock lock(*ctx.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (auto r = tx.begin(); !r) return r.error();
        auto factor = factor_locked(lock, *user_id);
        if (!factor) return factor.error();
        // A factor that is already confirmed is refused too, so a repeated call cannot replace the
        // recovery codes.
        if (!*factor || doc_bool(**factor, "confirmed") == std::optional<bool>(true)) return invalid(kStartSetup);
        auto use = verify_factor_code(**factor, arg_text(args, "code"), unix_now_secs());
        if (!use) return invalid("that code is not right; check the app and try again");
        codes = new_recovery_codes(8);
        Json hashes = hash_recovery_codes(codes);
        // Starts from the changes of the check, so last_step is saved as well and the code that
        // turned two-step sign-in on cannot be used again to sign in.
        FieldValues changes = use->changed;
        changes.emplace_back("confirmed", Json(true));
        changes.emplace_back("recovery_hashes", hashes);
        auto set = set_doc_fields_locked(lock, kFactors, use->factor.id, changes);
        if (!set) return set.error();
        if (auto r = set_user_flag(lock, *user_id, true); !r) return r.error();
        if (auto r = tx.commit(); !r) return r.error();
    }
    announce_user_change(ctx, *user_id);
    return Json{{"enabled", true}, {"recovery_codes", codes}};
}

// Needs both the password and a code. The factor is looked up twice: first for an early answer,
// then again under the lock, because another request may have changed or removed it in between.
Result<Json> mfa_disable(const Context& ctx, const Json& args) {
    auto user_id = changing_user(ctx);
    if (!user_id) return user_id.error();
    Engine& engine = *ctx.engine;
    auto user = load_account(engine, *user_id);
    if (!user) return user.error();
    auto factor = find_user_factor(engine, *user_id);
    if (!factor) return factor.error();
    if (!*factor || doc_bool(**factor, "confirmed") != std::optional<bool>(true)) return invalid(kNotOn);
    auto stored = doc_str(*user, "password_hash");
    // The password is checked before the lock is taken, so the hashing does not hold up other
    // database work.
    if (!stored || !verify_password(arg_text(args, "password"), *stored)) return invalid("that password is not right");
    {
        DbLock lock(*engine.db);
        Transaction tx(lock, TxMode::immediate);
        if (auto r = tx.begin(); !r) return r.error();
        auto current = factor_locked(lock, *user_id);
        if (!current) return current.error();
        if (!*current || doc_bool(**current, "confirmed") != std::optional<bool>(true)) return invalid(kNotOn);
        // The changes of a matching code are not stored, since the factor is deleted in the same
        // transaction.
        if (!verify_factor_code(**current, arg_text(args, "code"), unix_now_secs())) return invalid(kWrongCode);
        auto gone = run_locked(lock, "DELETE FROM docs WHERE id = ?1 AND kind = ?2", {(*current)->id, std::string(kFactors)});
        if (!gone) return gone.error();
        // Deleting the factor and clearing the flag must succeed together: a flag left on without
        // a factor would make check_second_factor refuse every sign-in.
        if (auto r = set_user_flag(lock, *user_id, false); !r) return r.error();
        if (auto r = tx.commit(); !r) return r.error();
    }
    announce_user_change(ctx, *user_id);
    return Json{{"enabled", false}};
}

// The resource can be neither created nor deleted by itself and its fields are read-only, so the
// factor changes through the commands and the sign-in check, which write its row directly.
void register_mfa(Registry& reg) {
    Resource factors = new_resource(kFactors, "factor", "Two-step sign-in");
    factors = resource_group(std::move(factors), "access");
    factors = resource_help(std::move(factors), "The authenticator app of a person. Managed through the two-step sign-in commands.");
    factors = owner_field(std::move(factors), "user");
    factors.can_create = false;
    factors.can_delete = false;
    factors = resource_fields(std::move(factors), {read_only(ref_field("user", "users")), read_only(secret_field("secret")),
                                                   read_only(bool_field("confirmed")), read_only(json_field("recovery_hashes")),
                                                   read_only(int_field("last_step"))});
    add_resource(reg, std::move(factors));
    on_sign_in(reg, check_second_factor);

    add_command(reg, command_help(new_command("access.mfa_setup", "Set up two-step sign-in", mfa_setup),
                                  "Gives you a secret to add to an authenticator app. Then confirm with a code from the app."));
    add_command(reg, command_args(command_help(new_command("access.mfa_enable", "Turn on two-step sign-in", mfa_enable),
                                               "Confirms the first code from your authenticator app, turns two-step sign-in "
                                               "on and gives you recovery codes. Keep them safe: each works once."),
                                  {field_help(required(text_field("code")), "The 6 digits shown in your authenticator app")}));
    add_command(reg, command_args(command_help(new_command("access.mfa_disable", "Turn off two-step sign-in", mfa_disable),
                                               "Turns two-step sign-in off. You need your password and a code from the app, "
                                               "or a recovery code."),
                                  {field_help(required(secret_field("password")), "Your account password"),
                                   field_help(required(text_field("code")),
                                              "A code from your authenticator app, or a recovery code")}));
}

}  // namespace vuo
