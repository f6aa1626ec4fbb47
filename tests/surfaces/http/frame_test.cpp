/*
 * Checks small pieces of the HTTP layer in memory, with no server or socket. The frame tests walk
 * tables of inputs through the token reader, the JSON body reader and the error answers, comparing
 * exact values, statuses and bodies. The rate limit tests give the table a clock that moves only
 * when told to, so a window of a minute runs out without waiting. That clock shares its offset
 * with the test, which is why advancing it after the table is built still takes effect.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "surfaces/http/frame.h"
#include "surfaces/http/rate_limit.h"

namespace vuo {
namespace {

// Without a value the header is left out altogether, so a request that has no header stays
// distinct from one whose header is present but holds no token.
HttpRequest with_authorization(std::optional<std::string> value) {
    HttpRequest r;
    if (value) r.headers.emplace_back("authorization", *value);
    return r;
}

TEST(HttpFrameTest, ReadsOnlyProperBearerTokens) {
    struct Case {
        std::optional<std::string> header;
        // nullopt means that no bearer token was offered, while an empty string means that one was
        // offered and has no text. The two must stay apart: "Bearer" gives the first and "Bearer "
        // the second.
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"Bearer vuo_abc", "vuo_abc"},
        {"Bearer   vuo_abc  ", "vuo_abc"},
        {"Bearer \t", ""},                        // empty after trimming: the token check refuses it
        {"bearer vuo_abc", std::nullopt},         // the scheme word is case-sensitive
        {"Bearer", std::nullopt},                 // no space after it
        {"Bearer ", ""},                          // longer than 6 bytes: an empty token
        {"Basic dXNlcjpwYXNz", std::nullopt},
        {"Bearer vuo_\xC3\xA9", std::nullopt},    // not visible ASCII
        {"Bearer vuo_a\x01", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bearer_token(with_authorization(c.header)), c.token) << c.header.value_or("(none)");
    }
}

TEST(HttpFrameTest, ReadsJsonBodiesWithBlankAsEmptyObject) {
    // The form feed matters here: JSON does not count it as white space, so a blank body has to be
    // recognised before the parser sees it.
    for (std::string blank : {"", " ", "\t\n\r\f "}) {
        auto v = read_request_json(blank);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, Json::object());
    }
    struct Case {
        const char* body;
        Json expected;
    };
    // Lists, numbers, null and strings come back as they are: the reader does not insist on an
    // object, so a caller that needs one has to check for it.
    const Case cases[] = {{"[]", Json::array()}, {"5", 5}, {"null", nullptr}, {" {\"a\":1} ", Json{{"a", 1}}},
                          {"\"x\"", "x"}};
    for (const auto& c : cases) {
        auto v = read_request_json(c.body);
        ASSERT_TRUE(v) << c.body;
        EXPECT_EQ(*v, c.expected) << c.body;
    }
    // A vertical tab is refused although a form feed counts as blank. "1 2" has text after a
    // complete value, and "\xC3" opens a two-byte UTF-8 sequence that the closing quote cuts
    // short.
    for (const char* bad : {"nul", "{", "[1,]", "1 2", "\xFF", "\"\xC3\"", "\v"}) {
        auto v = read_request_json(bad);
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().kind, ErrorKind::invalid);
        EXPECT_EQ(v.error().message, "the request body is not valid JSON");
    }
}

TEST(HttpFrameTest, ErrorAnswersCarryTheKindsStatusAndCode) {
    struct Case {
        Error error;
        unsigned status;
        const char* code;
    };
    const Case cases[] = {
        {invalid("bad"), 400, "invalid"},          {unauthorized("sign in first"), 401, "unauthorized"},
        {forbidden("no"), 403, "forbidden"},       {not_found("not found"), 404, "not_found"},
        {conflict("taken"), 409, "conflict"},      {quota("credits"), 402, "quota"},
        {unavailable("down"), 503, "unavailable"}, {Error{ErrorKind::internal, "internal error"}, 500, "internal"},
    };
    for (const auto& c : cases) {
        HttpResponse r = error_response(c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), "application/json");
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(Json::parse(r.body), (Json{{"error", {{"code", c.code}, {"message", c.error.message}}}}));
    }
    HttpResponse limited = rate_limited_response();
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.body,
              R"({"error":{"code":"rate_limited","message":"Too many requests. Wait a minute and try again."}})");
    EXPECT_FALSE(limited.header("retry-after"));
}

TEST(HttpFrameTest, AnswersThatCannotBeWrittenBecomeInternalErrors) {
    ::testing::internal::CaptureStderr();
    // A lone 0xFF is not UTF-8, so the JSON library throws when it writes the text. The requested
    // 200 must then turn into a 500 whose body gives no cause; the detail goes to stderr.
    HttpResponse r = json_answer(200, Json{{"text", "\xFF"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"internal error"}})");
    EXPECT_NE(err.find("internal error: "), std::string::npos);
}

TEST(HttpFrameTest, AnonymousActorHoldsNothing) {
    Actor a = anonymous_actor();
    EXPECT_EQ(a.name, "");
    EXPECT_TRUE(a.permissions.empty());
    EXPECT_FALSE(a.user_id || a.org_id || a.token_id);
    EXPECT_EQ(a.clearance, 0);
    EXPECT_FALSE(a.superadmin || a.system || a.token_limited);
}

// The returned clock holds its own shared pointer to the offset, so it outlives this object and
// still follows later calls to advance. The base is read once, when the clock is made, so real
// time passing during a test changes nothing.
struct MovableClock {
    std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
    MonotonicClock clock() const {
        auto m = ms;
        auto base = std::chrono::steady_clock::now();
        return [m, base] { return base + std::chrono::milliseconds(m->load()); };
    }
    void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

TEST(HttpRateLimitTest, FixedWindowCountsRefusedRequestsToo) {
    MovableClock t;
    RateLimitTable table(t.clock());
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(rate_limit_hit(table, "login:1.2.3.4", 30)) << i;
    EXPECT_FALSE(rate_limit_hit(table, "login:1.2.3.4", 30));
    EXPECT_TRUE(rate_limit_hit(table, "login:5.6.7.8", 30));  // every address has its own window
    t.advance(std::chrono::milliseconds(59999));
    EXPECT_FALSE(rate_limit_hit(table, "login:1.2.3.4", 30));  // 59.999 s is still 59 whole seconds
    t.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(rate_limit_hit(table, "login:1.2.3.4", 30));   // 60 s: a new window that counts 1
    // The hit that opened the new window was its first, so 29 more reach the limit of 30 and the
    // next is refused.
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(rate_limit_hit(table, "login:1.2.3.4", 30));
    EXPECT_FALSE(rate_limit_hit(table, "login:1.2.3.4", 30));
}

TEST(HttpRateLimitTest, PrunesOnlyAboveTenThousandKeysAndKeepsYoungWindows) {
    MovableClock t;
    RateLimitTable table(t.clock());
    for (int i = 0; i < 10000; ++i) rate_limit_hit(table, "anonymous:old" + std::to_string(i), 120);
    t.advance(std::chrono::seconds(61));
    // The size is looked at before the new key goes in: 10,000 is not above the limit, so even
    // windows 61 s old stay and the table grows to 10,001. The limit of 0 refuses this first hit
    // but still counts it.
    rate_limit_hit(table, "anonymous:young", 0);  // 10,000 keys: no prune yet
    EXPECT_EQ(table.windows.size(), 10001u);
    t.advance(std::chrono::seconds(1));
    // Above 10,000 keys: the old windows go, the young one (over its limit) survives with its count.
    EXPECT_FALSE(rate_limit_hit(table, "anonymous:young", 0));
    EXPECT_EQ(table.windows.size(), 1u);
    EXPECT_EQ(table.windows.at("anonymous:young").count, 2u);
}

}  // namespace
}  // namespace vuo
