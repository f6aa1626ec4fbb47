/*
 * Checks helpers shared by the access code: kv rows that can be taken only once, a hit counter
 * with a fixed window, the rule for required text, and the making of a session. The kv tests store
 * rows with kv_set and take them back, moving the clock where expiry matters, while the counter
 * gets its time as an argument. The session test compares the answer with what the database holds
 * afterwards.
 */
#include "modules/access/shared.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kernel/accounts/secrets.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/access/invitations_outbox.h"

namespace vuo {
namespace {

using testing::ClockBack;

TEST(AccessKvTest, TakingOnceGivesTheValueToOneCallerOnly) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    ASSERT_TRUE(kv_set(db, "k", "v", 60));
    // Two layers come back: the Result tells whether the query worked, the optional inside it
    // whether a row was there. Both are asserted before the value is read.
    auto first = take_kv_once(db, "k");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->value, "v");
    EXPECT_TRUE((*first)->expires_at.has_value());
    auto second = take_kv_once(db, "k");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
}

TEST(AccessKvTest, TakingWhileValidTreatsTheExpirySecondAsExpiredAndRemovesTheRow) {
    ClockBack back;
    TestKit kit = start_test_kit();
    Context ctx = kit_system_context(kit);
    Db& db = *kit.engine->db;

    // A row stored without a lifetime is valid at any time, but taking it still removes it.
    ASSERT_TRUE(kv_set(db, "forever", "f", std::nullopt));
    auto forever = take_kv_valid(ctx, "forever");
    ASSERT_TRUE(forever);
    EXPECT_EQ(forever->value_or(""), "f");
    EXPECT_FALSE(*kv_get(db, "forever"));

    ASSERT_TRUE(kv_set(db, "short", "s", 10));
    // 9 of 10 seconds have passed, so the row is still valid; the "edge" row below is tried at
    // exactly 10 and counts as expired.
    advance_clock(std::chrono::seconds(9));
    EXPECT_EQ(take_kv_valid(ctx, "short")->value_or(""), "s");

    ASSERT_TRUE(kv_set(db, "edge", "e", 10));
    advance_clock(std::chrono::seconds(10));
    auto edge = take_kv_valid(ctx, "edge");
    ASSERT_TRUE(edge);
    EXPECT_FALSE(edge->has_value());
    // The refused take has deleted the expired row as well, so a second take finds nothing.
    auto gone = take_kv_once(db, "edge");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
}

TEST(AccessKvTest, TheCounterWindowIsFixedFromTheFirstHit) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    const std::int64_t t0 = 1'000'000;
    // Hits at t0 + 100 to t0 + 600 count from 1 to 6. The first one opens the window, and the
    // later ones do not extend it.
    for (std::int64_t i = 1; i <= 6; ++i) EXPECT_EQ(*put_kv_marker(db, "c", t0 + i * 100, 3600), i);
    // The window ends at t0 + 100 + 3600 whatever came later.
    EXPECT_EQ(*put_kv_marker(db, "c", t0 + 3699, 3600), 7);
    // A hit in the second the window ends starts again at 1 and opens the next window, which runs
    // to t0 + 7300. That is why t0 + 7299 gives 2 and t0 + 7300 gives 1 again.
    EXPECT_EQ(*put_kv_marker(db, "c", t0 + 3700, 3600), 1);
    EXPECT_EQ(*put_kv_marker(db, "c", t0 + 7299, 3600), 2);
    EXPECT_EQ(*put_kv_marker(db, "c", t0 + 7300, 3600), 1);
}

TEST(AccessRequiredTextTest, TrimsAndCountsCharactersNotBytes) {
    struct Case {
        std::string value;
        std::string want;  // empty: refused
        std::string message;
    };
    // 200 characters of two bytes each, 400 bytes in all, so the text passes the limit of 200 only
    // if characters are counted.
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
        return s;
    }();
    // The limit is tried at 200 and 201 characters, in one-byte and two-byte text. Blanks at the
    // ends are dropped before counting, and text made only of blanks, the em space included, is
    // answered like empty text.
    const Case cases[] = {
        {std::string(200, 'a'), std::string(200, 'a'), ""},
        {"  " + std::string(200, 'a') + "\t", std::string(200, 'a'), ""},
        {std::string(201, 'a'), "", "your name can have at most 200 characters"},
        {accented, accented, ""},
        {accented + "\xC3\xA9", "", "your name can have at most 200 characters"},
        {" \t\r\n ", "", "please enter your name"},
        {"\xE2\x80\x83", "", "please enter your name"},  // em space
        {"", "", "please enter your name"},
    };
    for (const auto& c : cases) {
        auto r = required_text("your name", c.value);
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.value;
            EXPECT_EQ(r.error().kind, ErrorKind::invalid);
            EXPECT_EQ(r.error().message, c.message);
        } else {
            ASSERT_TRUE(r) << c.value;
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST(AccessSignInUserTest, EachCallMakesANewSessionAndRecordsTheSignIn) {
    TestKit kit = start_test_kit();
    Context person = kit_user_context(kit, {"viewer"});
    auto user = load_doc(*kit.engine, "users", *person.actor.user_id);
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->has_value());
    // The caller's own rights play no part.
    Context caller = kit_admin_context(kit);

    auto first = sign_in_user(caller, **user);
    ASSERT_TRUE(first) << first.error().message;
    auto second = sign_in_user(caller, **user);
    ASSERT_TRUE(second);
    EXPECT_NE((*first)["token"], (*second)["token"]);
    EXPECT_TRUE((*first)["expires_at"].is_string());
    const Json& shown = (*second)["user"];
    EXPECT_EQ(shown["id"], (*user)->id);
    // The user in the answer must not carry the stored hash, since the answer goes out to the
    // client.
    EXPECT_NE(shown["password_hash"], (*user)->data["password_hash"]);

    // Loaded again because the first copy was read before the sign-ins and cannot show the new
    // last_login.
    auto stored = load_doc(*kit.engine, "users", (*user)->id);
    ASSERT_TRUE(stored && stored->has_value());
    ASSERT_TRUE((*stored)->data["last_login"].is_string());
    EXPECT_EQ(shown["last_login"], (*stored)->data["last_login"]);

    // The database keeps a hash of the token, so the lookup hashes the one in the answer. One row
    // for each of the two shows that the second sign-in left the first session in place.
    for (const Json* answer : {&*first, &*second}) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT count(*) FROM docs WHERE kind = 'api_tokens' AND json_extract(data, '$.token_hash') = ?1",
                                  {sha256_hex((*answer)["token"].get<std::string>())});
        ASSERT_TRUE(rows);
        EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 1);
    }
}

}  // namespace
}  // namespace vuo
