// Signing in: the throttle, the account and organisation checks, the session and the answer.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "kernel/accounts/password.h"
#include "kernel/accounts/secrets.h"
#include "kernel/accounts/sign_in.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Signs people in against a fresh kit and checks who gets in, what the others are told, and what
// an attempt leaves behind. Two traces carry the throttle checks: sign_in_failures, the engine's
// table of failures by address, and password_derivations, a running count that is read before and
// after a call. The throttle comes before the password is derived, and a check added through
// on_sign_in can still refuse after the right password. A success clears the failures, stores a
// session and answers with its token. A wrong password, a disabled account and an invited one
// share the text below.
const char* const kWrong = "wrong email or password";
const char* const kTooMany = "too many failed attempts; try again in a few minutes";

TEST(SignInTest, ThrottleCountsFailuresPerTypedAddress) {
    ClockGuard clock;
    TestKit kit = start_test_kit();
    add_person(kit, kit.org, "a@example.com", {"owner"});
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(fails_with(sign_in(kit, " A@Example.COM ", "not-the-password"), ErrorKind::unauthorized, kWrong)) << i;
    std::uint64_t before = password_derivations();
    // Even the right password is refused now. This attempt and the one at 899 s must not prolong
    // the wait, or the sign-in at exactly 900 s would fail.
    EXPECT_TRUE(fails_with(sign_in(kit, "a@example.com", kPassword), ErrorKind::unauthorized, kTooMany));
    EXPECT_EQ(password_derivations(), before) << "a refused attempt checks no password";
    clock.advance(899);
    EXPECT_TRUE(fails_with(sign_in(kit, "a@example.com", kPassword), ErrorKind::unauthorized, kTooMany));
    clock.advance(1);
    EXPECT_TRUE(succeeds(sign_in(kit, "a@example.com", kPassword)));
    EXPECT_EQ(kit.engine->sign_in_failures.count("a@example.com"), 0u) << "success clears the entry";

    // Failures at 0 s and 1000 s: the second starts a new window.
    EXPECT_FALSE(sign_in(kit, "a@example.com", "nope-nope-nope"));
    clock.advance(1000);
    EXPECT_FALSE(sign_in(kit, "a@example.com", "nope-nope-nope"));
    // At 1000 s the earlier failure is older than the 900 s window, so the count starts again at 1
    // and does not go on to 2.
    EXPECT_EQ(kit.engine->sign_in_failures.at("a@example.com").count, 1u);

    // An address without an account is throttled the same way.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sign_in(kit, "nobody@example.com", kPassword));
    EXPECT_TRUE(fails_with(sign_in(kit, "nobody@example.com", kPassword), ErrorKind::unauthorized, kTooMany));
}

TEST(SignInTest, ParallelAttemptsGetFiveGuesses) {
    ClockGuard clock;
    TestKit kit = start_test_kit();
    add_person(kit, kit.org, "p@example.com", {"viewer"});
    std::uint64_t before = password_derivations();
    // There is one slot for each thread, made before the threads start, so they write their
    // answers without a lock. The index is captured by value because the loop moves on while they
    // run.
    std::vector<Result<Json>> answers(10, Result<Json>(Json()));
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] { answers[i] = sign_in(kit, "p@example.com", "wrong-wrong-wrong"); });
    for (auto& t : threads) t.join();
    // Ten attempts at once may cost no more than five derivations. An attempt therefore has to
    // take its place in the count before it derives; if it were counted after the check, all ten
    // could pass the throttle together.
    EXPECT_LE(password_derivations() - before, 5u);
    int wrong = 0, many = 0;
    for (const auto& a : answers) {
        // The answer must be a refusal before its error may be read.
        ASSERT_FALSE(a);
        if (a.error().message == kWrong) ++wrong;
        if (a.error().message == kTooMany) ++many;
    }
    EXPECT_EQ(wrong, 5);
    EXPECT_EQ(many, 5);

    // A stale entry leaves the table at the next change of it.
    clock.advance(900);
    // A failure under another address changes the table, and that change sweeps out the entry that
    // is 900 s old.
    EXPECT_FALSE(sign_in(kit, "other@example.com", "wrong-wrong-wrong"));
    EXPECT_EQ(kit.engine->sign_in_failures.count("p@example.com"), 0u);
}

TEST(SignInTest, RefusedAccounts) {
    TestKit kit = start_test_kit();
    Document disabled = add_person(kit, kit.org, "off@example.com", {"viewer"});
    // The password stays right; the status alone causes the refusal, and it gets the same text as
    // a wrong password.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", disabled.id, {{"status", "disabled"}}));
    EXPECT_TRUE(fails_with(sign_in(kit, "off@example.com", kPassword), ErrorKind::unauthorized, kWrong));
    EXPECT_EQ(kit.engine->sign_in_failures.at("off@example.com").count, 1u) << "counted as a failure";

    // An invited person has no hash; the check still costs one derivation.
    Context sys = system_for(kit_system_context(kit), kit.org, std::nullopt);
    ASSERT_TRUE(create_doc(sys, "users", {{"email", "inv@example.com"}, {"name", "I"}, {"status", "invited"}}));
    (void)dummy_password_hash(kit.engine->config.password_cost);
    // The dummy hash has been asked for already, so making it stays out of the count and the
    // difference is the check alone. With equal cost, the time taken does not tell whether an
    // address has an account.
    std::uint64_t before = password_derivations();
    EXPECT_TRUE(fails_with(sign_in(kit, "inv@example.com", "anything-at-all"), ErrorKind::unauthorized, kWrong));
    EXPECT_EQ(password_derivations() - before, 1u);
    before = password_derivations();
    EXPECT_FALSE(sign_in(kit, "ghost@example.com", "anything-at-all"));
    EXPECT_EQ(password_derivations() - before, 1u) << "an unknown address costs a derivation too";
}

TEST(SignInTest, SuspendedOrganisation) {
    TestKit kit = start_test_kit();
    auto org = create_doc(kit_system_context(kit), "organizations", {{"name", "Hold"}, {"slug", "hold"}});
    ASSERT_TRUE(org);
    // Both people are added while the organisation is still active; the suspension comes
    // afterwards.
    add_person(kit, org->id, "owner@hold.test", {"owner"});
    add_person(kit, org->id, "root@hold.test", {"superadmin"});
    ASSERT_TRUE(update_doc(kit_system_context(kit), "organizations", org->id, {{"status", "suspended"}}));
    EXPECT_TRUE(fails_with(sign_in(kit, "owner@hold.test", kPassword), ErrorKind::unauthorized,
                           "this organization is suspended. Ask a system administrator."));
    // The password was right, so the refusal is no guess and uses up none of the five attempts.
    // The superadmin of the same organisation still gets in.
    EXPECT_EQ(kit.engine->sign_in_failures.count("owner@hold.test"), 0u) << "not counted";
    EXPECT_TRUE(succeeds(sign_in(kit, "root@hold.test", kPassword)));
}

TEST(SignInTest, TheAnswerSaysWhetherThereWasAnEarlierSignIn) {
    TestKit kit = start_test_kit();
    add_person(kit, kit.org, "f@example.com", {"editor"});
    // Nothing happens between the two sign-ins, so the second answer can differ just by what the
    // first one stored.
    auto first = sign_in(kit, "f@example.com", kPassword);
    ASSERT_TRUE(succeeds(first));
    EXPECT_EQ((*first)["first_sign_in"], true);
    auto again = sign_in(kit, "f@example.com", kPassword);
    ASSERT_TRUE(succeeds(again));
    EXPECT_EQ((*again)["first_sign_in"], false);
}

TEST(SignInTest, AnswerAndSessionDocument) {
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "s@example.com", {"editor"});
    // Taken before the call as a lower bound. The time texts are compared as strings, which works
    // because their order as text is their order in time.
    std::string before = now_text();
    auto r = sign_in(kit, "s@example.com", kPassword);
    ASSERT_TRUE(succeeds(r));
    const std::string token = (*r)["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("^vuo_[0-9a-f]{64}$")));
    const Json& user = (*r)["user"];
    // The answer shows a mask in place of the hash and has no "password" field at all. Its
    // last_login must be the stored value, not that of a copy read earlier.
    EXPECT_EQ(user["password_hash"], "********");
    EXPECT_FALSE(user.contains("password"));
    EXPECT_GE(user["last_login"].get<std::string>(), before);
    EXPECT_EQ(user["last_login"], stored(kit, "users", person.id).data["last_login"]);

    // The limit of 10 leaves room for a surplus session to show up in the size check.
    auto sessions = find_docs_by_field(*kit.engine, "api_tokens", "user", Json(person.id), 10);
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    const Document& s = sessions->front();
    EXPECT_EQ(doc_str(s, "kind"), "session");
    EXPECT_EQ(doc_str(s, "name"), "session");
    // The document keeps the first 12 characters, "vuo_" and eight hex digits, and the hash of the
    // whole token; the token itself is in the answer.
    EXPECT_EQ(doc_str(s, "prefix"), token.substr(0, 12));
    EXPECT_EQ(doc_str(s, "token_hash"), sha256_hex(token));
    // Without "perms" the session is not narrowed: the person has their full rights.
    EXPECT_FALSE(s.data.contains("perms"));
    EXPECT_EQ(s.created_by, person.id);
    EXPECT_EQ(s.org, kit.org);
    EXPECT_EQ((*r)["expires_at"], s.data["expires_at"]);
    // The kit signs in for 24 hours.
    auto expires = instant_millis((*r)["expires_at"].get<std::string>());
    auto started = instant_millis(before);
    ASSERT_TRUE(expires && started);
    // 24 hours are 86400000 ms. The minute of slack covers the time between taking the earlier
    // instant and storing the session.
    EXPECT_NEAR(static_cast<double>(*expires - *started), 24.0 * 3600000, 60000);
}

TEST(SignInTest, DefaultSessionIsFourteenDaysAndHugeOnesAreHeld) {
    // 336 hours are 14 days and are measured by the gap. INT64_MAX hours would overflow when
    // turned into milliseconds, so the expiry is held at the last instant of the year 9999; for
    // that case the text is compared directly.
    for (auto [hours, check] : std::vector<std::pair<std::int64_t, std::string>>{{336, ""}, {INT64_MAX, "9999-12-31T23:59:59.999Z"}}) {
        // The init-capture gives the lambda a variable of its own, since capturing a structured
        // binding by name is not allowed before C++20.
        TestKit kit = start_test_kit({}, [h = hours](Config& c) { c.session_hours = h; });
        add_person(kit, kit.org, "d@example.com", {"viewer"});
        std::string before = now_text();
        auto r = sign_in(kit, "d@example.com", kPassword);
        ASSERT_TRUE(succeeds(r));
        if (!check.empty()) {
            EXPECT_EQ((*r)["expires_at"], check);
            continue;
        }
        auto gap = *instant_millis((*r)["expires_at"].get<std::string>()) - *instant_millis(before);
        EXPECT_NEAR(static_cast<double>(gap), 336.0 * 3600000, 60000);
    }
}

// A check that disables the account while the sign-in runs: the stored status is not written back.
TEST(SignInTest, AChangeMadeDuringSignInStays) {
    // Declared before the kit because the check holds a reference to it. It is still empty while
    // the kit starts and gets its id once the person exists.
    std::string target;
    TestKit kit = start_test_kit([&](Registry& reg) {
        on_sign_in(reg, [&](const Context& ctx, const Document& user, const Json&) -> Result<void> {
            if (user.id != target) return {};
            // The change is written in the middle of the sign-in, after the person's document was
            // read and before the answer is made.
            auto r = update_doc(as_system(ctx), "users", user.id, {{"status", "disabled"}});
            if (!r) return r.error();
            return {};
        });
    });
    target = add_person(kit, kit.org, "race@example.com", {"viewer"}).id;
    auto r = sign_in(kit, "race@example.com", kPassword);
    ASSERT_TRUE(succeeds(r));
    // The sign-in also stores last_login. It must change that field alone, as writing back the
    // document it read earlier would make the account active again.
    EXPECT_EQ(doc_str(stored(kit, "users", target), "status"), "disabled");
    EXPECT_EQ((*r)["user"]["status"], "disabled");
    // The session was stored after the account was disabled, so it still exists and the refusal
    // names the account, not the token.
    EXPECT_TRUE(fails_with(authenticate_token(*kit.engine, (*r)["token"]), ErrorKind::unauthorized,
                           "this account is disabled"));
}

TEST(SignInTest, AFailingCheckCounts) {
    TestKit kit = start_test_kit([](Registry& reg) {
        // The check sees the arguments of the call, so it can ask for a field that sign-in itself
        // does not know.
        on_sign_in(reg, [](const Context&, const Document&, const Json& args) -> Result<void> {
            if (args.contains("otp")) return {};
            return unauthorized("a code is needed");
        });
    });
    add_person(kit, kit.org, "two@example.com", {"viewer"});
    // The password is right five times, yet the check's refusals fill the throttle like wrong
    // passwords do. Otherwise the code could be guessed without limit.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(fails_with(sign_in(kit, "two@example.com", kPassword), ErrorKind::unauthorized, "a code is needed"));
    // The sixth attempt would satisfy the check, but the throttle answers first. It goes through
    // the command, with an empty Actor, because the extra "otp" argument has to be passed along.
    auto sixth = execute_command(Context{Actor{}, kit.engine}, "auth.login",
                                 {{"email", "two@example.com"}, {"password", kPassword}, {"otp", "1"}});
    EXPECT_TRUE(fails_with(sixth, ErrorKind::unauthorized, kTooMany));
}

}  // namespace
