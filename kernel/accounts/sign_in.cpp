/*
 * Signs a person in with e-mail and password. An attempt is first counted against its key in the
 * engine's failure table; then the account, password, status, organisation and registered checks
 * follow in turn, and a session is opened at the end. Depending on the outcome the attempt stays
 * counted, is given back, or is wiped with the rest of its key's count. The code here reads and
 * changes the table under sign_in_mutex, which is released before the slow password check.
 */
#include "kernel/accounts/sign_in.h"

#include <chrono>

#include "kernel/accounts/password.h"
#include "kernel/accounts/session.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/db/field_set.h"
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/string_list.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Whole seconds since the window's first failure. Later failures leave `first` alone, so the
// window does not slide: failures at 0 s and 800 s both stop counting at 900 s.
std::int64_t window_age(const SignInFailures& entry, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.first).count();
}

// Windows that have run out block nobody; the table only keeps what may still block. The caller holds
// the table's lock.
void drop_stale(Engine& engine, std::chrono::steady_clock::time_point now) {
    for (auto it = engine.sign_in_failures.begin(); it != engine.sign_in_failures.end();) {
        if (window_age(it->second, now) >= kSignInWindowSeconds) it = engine.sign_in_failures.erase(it);
        else ++it;
    }
}

// The caller must hold sign_in_mutex: nothing is locked here, and a std::mutex cannot be taken
// twice by one thread.
void count_failure_locked(Engine& engine, const std::string& key, std::chrono::steady_clock::time_point now) {
    auto [it, fresh] = engine.sign_in_failures.try_emplace(key, SignInFailures{0, now});
    if (!fresh && window_age(it->second, now) < kSignInWindowSeconds) {
        it->second.count += 1;
    } else {
        it->second = SignInFailures{1, now};
    }
    drop_stale(engine, now);
}

// Refuses a blocked key; otherwise counts this attempt at once, under the same hold of the lock, so that
// attempts running side by side cannot all pass.
bool begin_attempt(Engine& engine, const std::string& key) {
    std::lock_guard<std::mutex> hold(engine.sign_in_mutex);
    auto now = steady_now();
    auto it = engine.sign_in_failures.find(key);
    // With a limit of 5, counts up to 4 let the attempt in and the fifth raises the count to 5. A
    // sixth inside the window is refused without being counted, so retrying does not prolong the
    // block.
    if (it != engine.sign_in_failures.end() && it->second.count >= kMaxSignInFailures &&
        window_age(it->second, now) < kSignInWindowSeconds)
        return false;
    count_failure_locked(engine, key, now);
    return true;
}

// Undoes what begin_attempt counted. The entry may be gone by now, cleared by another sign-in or
// dropped as stale, so it is looked up again; a count that falls to 0 takes the entry with it.
void give_back_attempt(Engine& engine, const std::string& key) {
    std::lock_guard<std::mutex> hold(engine.sign_in_mutex);
    auto it = engine.sign_in_failures.find(key);
    if (it != engine.sign_in_failures.end() && --it->second.count == 0) engine.sign_in_failures.erase(it);
    drop_stale(engine, steady_now());
}

Error wrong_credentials() { return unauthorized("wrong email or password"); }

// Steps after the throttle; an Error here stays counted unless `give_back` is set.
Result<Json> attempt_login(const EngineHandle& engine, const std::string& key, const std::string& password,
                           const Json& args, bool& give_back) {
    // Starts as true so that a database failure or a suspended organisation gives the attempt
    // back; wrong credentials and a refusing check set it to false.
    give_back = true;
    auto account = find_one_by_field(*engine, "users", "email", Json(key));
    if (!account) return account.error();
    if (!*account) {
        (void)verify_password(password, dummy_password_hash(engine->config.password_cost));
        give_back = false;
        return wrong_credentials();
    }
    const Document& user = **account;
    auto stored = doc_str(user, "password_hash");
    // Without a hash the check still costs one derivation, so the answer time tells nothing.
    bool ok = verify_password(password, stored ? *stored : dummy_password_hash(engine->config.password_cost));
    // A missing hash must be tested apart from `ok`, or a password matching the dummy hash would
    // open an account that has none. The shared answer does not tell a wrong password from an
    // inactive account.
    if (!stored || !ok || doc_str(user, "status") != "active") {
        give_back = false;
        return wrong_credentials();
    }
    auto actor = actor_for_user(*engine, user);
    if (!actor) return actor.error();
    Context ctx{std::move(*actor), engine};
    // Superadmins skip this check, so suspending their organisation does not lock them out.
    if (!ctx.actor.superadmin) {
        auto suspended = org_suspended_check(*engine, ctx.actor.org_id);
        if (!suspended) return suspended.error();
        if (*suspended) return unauthorized(kOrgSuspended);
    }
    // These run once the password is proved. The first one to refuse ends the sign-in, and the
    // attempt stays counted.
    for (const auto& entry : engine->registry.sign_in_checks) {
        if (auto r = entry.check(ctx, user, args); !r) {
            give_back = false;
            return r.error();
        }
    }
    // After clearing there is nothing left to give back, so the flag must be false even if opening
    // the session fails; otherwise the count of another attempt running alongside could be
    // lowered.
    clear_failed_logins(*engine, key);
    give_back = false;
    return open_session_answer(ctx, user);
}

}  // namespace

Result<Json> open_session_answer(const Context& ctx, const Document& user) {
    Engine& engine = *ctx.engine;
    auto session = create_session(ctx, "session", "session", engine.config.session_hours, {});
    if (!session) return session.error();
    // The start page greets a person who never signed in before differently; the new time hides that fact.
    auto earlier = user.data.find("last_login");
    // Judged from the document the caller read before the update below. A missing, non-text or
    // empty last_login counts as a first sign-in.
    bool first_sign_in = earlier == user.data.end() || !earlier->is_string() || earlier->get<std::string>().empty();
    // Only the one member: the account may have been changed since it was read.
    auto set = set_doc_fields(*engine.db, "users", user.id, {{"last_login", Json(now_text())}});
    if (!set) return set.error();
    if (!*set) return not_found("users not found");
    // Read again so that the answer shows the new last_login and other changes made since the
    // caller's read.
    auto fresh = load_doc(engine, "users", user.id);
    if (!fresh) return fresh.error();
    if (!*fresh) return not_found("users not found");
    Json expires = session->doc.data.contains("expires_at") && session->doc.data["expires_at"].is_string()
                       ? session->doc.data["expires_at"]
                       : Json(nullptr);
    return Json{{"token", session->token},
                {"expires_at", expires},
                {"user", doc_json(ctx, "users", **fresh)},
                {"first_sign_in", first_sign_in}};
}

// Serves both as the throttle's key and as the e-mail looked up in users, so spellings that differ
// in case or outer spaces share one count and one account.
std::string sign_in_key(std::string_view email) { return ascii_lower(trim_white(email)); }

// Counts even when the key is already blocked, unlike begin_attempt.
void record_failed_login(Engine& engine, const std::string& key) {
    std::lock_guard<std::mutex> hold(engine.sign_in_mutex);
    count_failure_locked(engine, key, steady_now());
}

void clear_failed_logins(Engine& engine, const std::string& key) {
    std::lock_guard<std::mutex> hold(engine.sign_in_mutex);
    engine.sign_in_failures.erase(key);
    drop_stale(engine, steady_now());
}

Result<Json> login(const EngineHandle& engine, const std::string& email, const std::string& password,
                   const Json& args) {
    const std::string key = sign_in_key(email);
    // A blocked key is turned away before the account is read or a key is derived.
    if (!begin_attempt(*engine, key)) return unauthorized("too many failed attempts; try again in a few minutes");
    bool give_back = false;
    auto answer = attempt_login(engine, key, password, args, give_back);
    if (give_back) give_back_attempt(*engine, key);
    return answer;
}

// The whole args are passed on as well, so registered checks can read further fields from them.
Result<Json> login_command(const Context& ctx, const Json& args) {
    return login(ctx.engine, arg_text(args, "email"), arg_text(args, "password"), args);
}

}  // namespace vuo
