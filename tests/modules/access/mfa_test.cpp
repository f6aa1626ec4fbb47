/*
 * Takes two-step sign-in through its commands: setup stores an unconfirmed factor with a secret,
 * enable confirms it with a code and hands out recovery codes, and login then wants a code of
 * either kind. MfaKit holds one account and computes codes from the stored secret, in the place of
 * an authenticator app. An app code is spent once used, so tests that depend on the current step
 * align the clock first and put it back through ClockBack. Other tests use threads, a trigger or a
 * direct update to check that a recovery code passes once and that factor and flag agree.
 */
#include "modules/access/mfa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "kernel/accounts/session.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/accounts/user_account.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/access/invitations_outbox.h"
#include "modules/access/totp.h"

namespace vuo {
namespace {

using testing::ClockBack;

// Moves the clock to the start of a 30-second step, so codes read now stay the current step's for a while.
void align_to_step_start() { advance_clock(std::chrono::seconds(30 - unix_now() % 30)); }

const char* kPassword = "first-password-1";

// The factor is loaded again on each call, so secret() and code() follow a repeated setup. They
// dereference unchecked and need a factor to exist, so setup must have run.
struct MfaKit {
    TestKit kit = start_test_kit();
    Document user;
    Context person;

    // The default address contains "+" and "@", which have to be percent-encoded in the
    // provisioning address.
    explicit MfaKit(const std::string& email = "a+b@example.com") {
        auto made = create_user_account(kit.engine, kit.org, email, "Mia", {"editor"}, kPassword);
        if (!made) throw std::runtime_error(made.error().message);
        user = *made;
        person = Context{*actor_for_user(*kit.engine, user), kit.engine};
    }
    Result<Json> run(const std::string& name, const Json& args) { return execute_command(person, name, args); }
    // Signs in as a caller without an account, with the right password; extra is laid over these
    // arguments, as a rule to add "otp".
    Result<Json> login(const Json& extra = Json::object()) {
        Json args{{"email", doc_str(user, "email").value_or("")}, {"password", kPassword}};
        args.update(extra);
        return execute_command(Context{Actor{}, kit.engine}, "auth.login", args);
    }
    Document factor() { return **find_user_factor(*kit.engine, user.id); }
    std::string secret() { return *base32_decode(*doc_str(factor(), "secret")); }
    // The offset picks another step without moving the clock. With 30-second steps, time 1200 is
    // in step 40 and an offset of 30 gives the code of step 41.
    std::string code(std::int64_t offset_seconds = 0) {
        return totp_code(secret(), static_cast<std::uint64_t>(unix_now() + offset_seconds), 6);
    }
    // A flag that was not set counts as off.
    bool flag() { return doc_bool(**load_doc(*kit.engine, "users", user.id), "mfa_enabled") == std::optional<bool>(true); }
    // Enabling spends the current step's code, so a later sign-in needs the next step's or a
    // recovery code. EXPECT does not stop the test; a failure gives an empty list, which the
    // callers check.
    std::vector<std::string> turn_on() {
        EXPECT_TRUE(run("access.mfa_setup", Json::object()));
        auto on = run("access.mfa_enable", Json{{"code", code()}});
        EXPECT_TRUE(on) << on.error().message;
        return on ? (*on)["recovery_codes"].get<std::vector<std::string>>() : std::vector<std::string>{};
    }
};

std::string message(const Result<Json>& r) { return r ? std::string("(no error)") : r.error().message; }

TEST(AccessMfaTest, SetupAnswersTheProvisioningAddressAndEnableGivesEightCodes) {
    ClockBack back;
    align_to_step_start();
    MfaKit m;
    auto setup = m.run("access.mfa_setup", Json::object());
    ASSERT_TRUE(setup) << message(setup);
    std::string secret = (*setup)["secret"];
    // 32 base32 characters of 5 bits each are 160 bits, a secret of 20 bytes.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ((*setup)["otpauth_url"],
              "otpauth://totp/Vuo%20Zurur:a%2Bb%40example.com?secret=" + secret + "&issuer=Vuo%20Zurur");
    EXPECT_EQ((*setup)["issuer"], "Vuo Zurur");
    // A second setup replaces the first secret.
    auto again = m.run("access.mfa_setup", Json::object());
    ASSERT_TRUE(again);
    EXPECT_NE((*again)["secret"], secret);
    // Still one row: a repeated setup must not leave two factors for the same person.
    EXPECT_EQ(find_docs_by_field(*m.kit.engine, "mfa_factors", "user", Json(m.user.id), 10)->size(), 1u);
    // The code is right for the present time but made from the first secret, so the replaced
    // secret is what makes it fail.
    EXPECT_EQ(message(m.run("access.mfa_enable", Json{{"code", totp_code(*base32_decode(secret), unix_now(), 6)}})),
              "that code is not right; check the app and try again");

    auto on = m.run("access.mfa_enable", Json{{"code", " " + m.code() + " "}});
    ASSERT_TRUE(on) << message(on);
    EXPECT_EQ((*on)["enabled"], true);
    ASSERT_EQ((*on)["recovery_codes"].size(), 8u);
    std::regex shape("^[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}$");
    for (const auto& c : (*on)["recovery_codes"]) EXPECT_TRUE(std::regex_match(c.get<std::string>(), shape));
    Document f = m.factor();
    EXPECT_EQ(f.data["confirmed"], true);
    EXPECT_EQ(f.data["recovery_hashes"].size(), 8u);
    // Enabling already records a step, in keeping with the sign-in test below, where the code that
    // enabled it no longer passes.
    EXPECT_TRUE(f.data["last_step"].is_number_integer());
    EXPECT_TRUE(m.flag());
    EXPECT_EQ(doc_json(kit_admin_context(m.kit), "mfa_factors", f)["secret"], "********");

    // Once the factor is confirmed, a new setup would swap the secret without asking for a
    // password or code, so it is refused.
    EXPECT_EQ(message(m.run("access.mfa_setup", Json::object())),
              "two-step sign-in is already on; turn it off first to set it up again");
    EXPECT_EQ(message(m.run("access.mfa_enable", Json{{"code", m.code()}})),
              "start the setup first, then enter a code from your app");
    // The generic road neither makes nor removes factors, also for an administrator.
    Context admin = kit_admin_context(m.kit);
    EXPECT_FALSE(create_doc(admin, "mfa_factors", Json{{"user", m.user.id}}));
    EXPECT_FALSE(delete_doc(admin, "mfa_factors", f.id));
}

TEST(AccessMfaTest, EnableBeforeSetupAndDisableWhileOffAreRefused) {
    MfaKit m;
    EXPECT_EQ(message(m.run("access.mfa_enable", Json{{"code", "123456"}})),
              "start the setup first, then enter a code from your app");
    ASSERT_TRUE(m.run("access.mfa_setup", Json::object()));
    // Setup has run and both password and code are right, but the factor is unconfirmed, and that
    // still counts as off.
    EXPECT_EQ(message(m.run("access.mfa_disable", Json{{"password", kPassword}, {"code", m.code()}})),
              "two-step sign-in is not turned on");
    // The system context has no user, so there is no account to attach a factor to.
    auto no_user = execute_command(kit_system_context(m.kit), "access.mfa_setup", Json::object());
    EXPECT_EQ(message(no_user), "sign in first");
}

TEST(AccessMfaTest, SignInAsksForACodeThatWorksOnceAndRecoveryCodesWorkOnce) {
    ClockBack back;
    align_to_step_start();
    MfaKit m;
    auto codes = m.turn_on();
    ASSERT_EQ(codes.size(), 8u);
    EXPECT_EQ(message(m.login()), "two-step code required");
    // The code that turned it on is used up; the next step's code passes once.
    EXPECT_EQ(message(m.login(Json{{"otp", m.code()}})), "that code is not right");
    // The next step's code passes before its time, which leaves room for a phone whose clock runs
    // ahead. It is spent all the same, as the repeat below shows.
    auto next = m.login(Json{{"otp", "  " + m.code(30) + " "}});
    ASSERT_TRUE(next) << message(next);
    EXPECT_TRUE((*next)["token"].is_string());
    EXPECT_EQ(message(m.login(Json{{"otp", m.code(30)}})), "that code is not right");

    // The code is entered without dashes and in upper case and must still match its hash. Its hash
    // is then removed, 8 down to 7, so the original spelling fails too.
    std::string typed = codes[0];
    typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
    for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(m.login(Json{{"otp", typed}}));
    EXPECT_EQ(m.factor().data["recovery_hashes"].size(), 7u);
    EXPECT_EQ(message(m.login(Json{{"otp", codes[0]}})), "that code is not right");
    // The last app code used was one step ahead, N + 1. Sixty seconds move the clock to step N +
    // 2, whose code is unspent.
    advance_clock(std::chrono::seconds(60));
    ASSERT_TRUE(m.login(Json{{"otp", m.code()}}));

    // Failed second steps count in the throttle like wrong passwords.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(message(m.login()), "two-step code required");
    // This recovery code is unused and would pass, so the throttle answers before the code is
    // looked at.
    EXPECT_EQ(message(m.login(Json{{"otp", codes[1]}})), "too many failed attempts; try again in a few minutes");
}

TEST(AccessMfaTest, ARecoveryCodePresentedByEightSignInsAtOnceWorksForOne) {
    MfaKit m;
    auto codes = m.turn_on();
    ASSERT_FALSE(codes.empty());
    // The threads share one copy of the user and call the check directly, so they compete for the
    // recovery code alone, with no password or throttle in between.
    Document user = **load_doc(*m.kit.engine, "users", m.user.id);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (check_second_factor(kit_system_context(m.kit), user, Json{{"otp", codes[2]}})) ++passed;
        });
    for (auto& t : threads) t.join();
    // Finding the hash and removing it must be one step. If two sign-ins could both read the row
    // before either wrote it, more than one would pass.
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(m.factor().data["recovery_hashes"].size(), 7u);
}

TEST(AccessMfaTest, DisableNeedsThePasswordAndACodeAndChangesFactorAndFlagTogether) {
    MfaKit m;
    auto codes = m.turn_on();
    ASSERT_FALSE(codes.empty());
    // A wrong password is refused without spending the recovery code, which is used again further
    // down.
    EXPECT_EQ(message(m.run("access.mfa_disable", Json{{"password", "wrong-password-9"}, {"code", codes[0]}})),
              "that password is not right");
    EXPECT_EQ(message(m.run("access.mfa_disable", Json{{"password", kPassword}, {"code", "000000x"}})),
              "that code is not right");

    // A write of the user row that fails takes the factor's removal back with it.
    ASSERT_TRUE(db_run_statement(*m.kit.engine->db,
                                 "CREATE TRIGGER refuse_users BEFORE UPDATE ON docs WHEN old.kind = 'users' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 {}));
    // The trigger stops the update of the user row, so the whole command has to fail. The recovery
    // code is not spent either: the same one succeeds once the trigger is gone.
    EXPECT_FALSE(m.run("access.mfa_disable", Json{{"password", kPassword}, {"code", codes[0]}}));
    EXPECT_TRUE(*find_user_factor(*m.kit.engine, m.user.id));
    EXPECT_TRUE(m.flag());
    ASSERT_TRUE(db_run_statement(*m.kit.engine->db, "DROP TRIGGER refuse_users", {}));

    auto off = m.run("access.mfa_disable", Json{{"password", kPassword}, {"code", codes[0]}});
    ASSERT_TRUE(off) << message(off);
    EXPECT_EQ(*off, (Json{{"enabled", false}}));
    EXPECT_FALSE(*find_user_factor(*m.kit.engine, m.user.id));
    EXPECT_FALSE(m.flag());
    // The change is announced like any change of the account.
    auto history = find_docs_by_field(*m.kit.engine, "history", "ref", Json(m.user.id), 50);
    ASSERT_TRUE(history);
    int flag_changes = 0;
    // Counts entries where the flag is the sole changed field, so other changes to the account do
    // not add to the number.
    for (const auto& h : *history)
        if (h.data["changed"] == Json::array({"mfa_enabled"})) ++flag_changes;
    EXPECT_EQ(flag_changes, 2);  // on, then off; the refused attempt left none
    // With the factor gone, the password alone signs in again.
    ASSERT_TRUE(m.login());
}

TEST(AccessMfaTest, ALimitedAccessTokenCannotChangeTwoStepSignIn) {
    MfaKit m;
    // Both tokens belong to the same person; this one is limited to reading sources, while the
    // session has no such list.
    auto limited = create_session(m.person, "script", "token", 24, {"sources:read"});
    auto session = create_session(m.person, "session", "session", 24, {});
    ASSERT_TRUE(limited);
    ASSERT_TRUE(session);
    Context script{*authenticate_token(*m.kit.engine, limited->token), m.kit.engine};
    Context signed_in{*authenticate_token(*m.kit.engine, session->token), m.kit.engine};
    const std::string refusal = "Your account cannot be changed with a limited access token. Sign in with your password.";
    EXPECT_EQ(message(execute_command(script, "access.mfa_setup", Json::object())), refusal);
    EXPECT_EQ(message(execute_command(script, "access.mfa_enable", Json{{"code", "123456"}})), refusal);
    // The password is right and the code is not, yet the answer is the same refusal, so the
    // token's limits are checked before either.
    EXPECT_EQ(message(execute_command(script, "access.mfa_disable", Json{{"password", kPassword}, {"code", "1"}})), refusal);
    auto setup = execute_command(signed_in, "access.mfa_setup", Json::object());
    ASSERT_TRUE(setup) << message(setup);
}

TEST(AccessMfaTest, PeopleWithoutTwoStepSignInIgnoreTheCodeAndAFlagWithoutFactorRefuses) {
    MfaKit m;
    ASSERT_TRUE(m.login(Json{{"otp", "whatever"}}));
    // Sets the flag directly in the row and so leaves an account marked for two-step sign-in
    // without a factor. Login must then refuse, since taking the missing factor for "off" would
    // let the password alone through.
    ASSERT_TRUE(db_run_statement(*m.kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.mfa_enabled', json('true')) WHERE id = ?1",
                                 {m.user.id}));
    EXPECT_EQ(message(m.login(Json{{"otp", "123456"}})), "that code is not right");
}

}  // namespace
}  // namespace vuo
