/*
 * Tests the HTTP API at two levels. Most tests start a server with a small set of test resources
 * and commands and call it over the network; the others hand operations straight to
 * answer_operation or call a single helper. A clock that the tests move by hand drives the request
 * budgets, so a minute passes at once. Where a call has several faults, the tests also fix the
 * order of the checks: the sign-in budget comes before the body, and the body before the token.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "surfaces/http/catalog_routes.h"
#include "surfaces/http/document_routes.h"
#include "surfaces/http/signin_routes.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::message_of;

// A resource with an action, a public command and one that needs a person.
void register_test_api(Registry& reg) {
    Resource notes = new_resource("http_notes", "note", "Notes");
    notes = resource_field(notes, required(text_field("title")));
    notes = resource_actions(notes, {new_action("shout", "Shout", [](const Context&, const Document& d, const Json& args) -> Result<Json> {
        return Json{{"title", d.data.value("title", "")}, {"args", args}};
    })});
    add_resource(reg, notes);
    Command echo = new_command("http.echo", "Echo", [](const Context& ctx, const Json& args) -> Result<Json> {
        return Json{{"args", args}, {"user", ctx.actor.user_id ? Json(*ctx.actor.user_id) : Json(nullptr)}};
    });
    echo = command_args(echo, {int_field("x")});
    // This flag is what lets a caller without a session run the command. http.private is
    // registered without it and answers 401.
    echo.public_ = true;
    add_command(reg, echo);
    add_command(reg, new_command("http.private", "Private", [](const Context&, const Json&) -> Result<Json> {
        return Json{{"ran", true}};
    }));
}

// Time for the request budgets that stands still until advance() is called. Copies share one
// counter, so moving the test's copy also moves the clock inside the server.
struct MovableClock {
    std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
    MonotonicClock clock() const {
        auto m = ms;
        // The starting point is fixed once, when clock() is called; each later reading is that
        // point plus the counter. The returned function holds the counter by shared pointer, so it
        // stays valid after the MovableClock is gone, as happens with the default argument of
        // api_server.
        auto base = std::chrono::steady_clock::now();
        return [m, base] { return base + std::chrono::milliseconds(m->load()); };
    }
    void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

std::unique_ptr<testing::TestServer> api_server(const MovableClock& clock = MovableClock()) {
    auto o = testing::quick_options();
    o.clock = clock.clock();
    return testing::start_test_server(std::move(o), register_test_api);
}

testing::HttpResult post(std::uint16_t port, const std::string& path, std::optional<std::string> body,
                         std::vector<std::string> headers = {}) {
    return testing::http_call(port, HttpCall{"POST", path, std::move(headers), std::move(body)});
}

// Rows with a broken body and no valid token expect 400 and not 401, so the body is read before
// the caller is checked. A scheme in lower case, or one with nothing after it, counts as no token
// and gets "sign in first". A null message means that only the status and the cache header are
// compared.
TEST(HttpApiRoutesTest, DocumentRoutesPassTheEnginesAnswers) {
    auto s = api_server();
    struct Case {
        const char* name;
        HttpCall call;
        long status;
        const char* message;
    };
    const Case cases[] = {
        {"unknown resource, decoded", {"GET", "/api/v1/nosuch%20thing"}, 404, "unknown resource \"nosuch thing\""},
        {"anonymous list", {"GET", "/api/v1/http_notes"}, 401, "sign in first"},
        {"lower-case scheme is no token", {"GET", "/api/v1/http_notes", {"authorization: bearer vuo_x"}}, 401,
         "sign in first"},
        {"bare scheme is no token", {"GET", "/api/v1/http_notes", {"authorization: Bearer"}}, 401, "sign in first"},
        {"unknown token", {"GET", "/api/v1/http_notes", {"authorization: Bearer vuo_x"}}, 401,
         "invalid or expired token"},
        {"body before token", {"POST", "/api/v1/http_notes", {"authorization: Bearer nope"}, std::string("nul")}, 400,
         "the request body is not valid JSON"},
        {"anonymous get", {"GET", "/api/v1/http_notes/abc"}, 401, "sign in first"},
        {"anonymous delete", {"DELETE", "/api/v1/http_notes/abc"}, 401, "sign in first"},
        {"patch body first", {"PATCH", "/api/v1/http_notes/abc", {}, std::string("{")}, 400,
         "the request body is not valid JSON"},
        {"action body first", {"POST", "/api/v1/http_notes/abc/actions/shout", {}, std::string("[1")}, 400,
         "the request body is not valid JSON"},
        {"bad query", {"GET", "/api/v1/http_notes?q=%FF"}, 400, nullptr},
    };
    for (const auto& c : cases) {
        auto r = testing::http_call(s->port, c.call);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.message) {
            EXPECT_EQ(message_of(r), c.message) << c.name;
            EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
        }
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    }
    // The empty id after the slash does not count as a document, so no route matches.
    auto dead_end = testing::http_get(s->port, "/api/v1/users/");
    EXPECT_EQ(dead_end.status, 404);
    EXPECT_EQ(message_of(dead_end), "there is no such API route");
}

// Works on the engine without a server. The last argument of answer_operation is the status for
// success; a refusal brings its own, so the table below passes 200 and gets 400 or 404.
TEST(HttpApiRoutesTest, OperationsAnswerWithTheRoutesStatus) {
    auto kit = start_test_kit(register_test_api);
    Context editor = kit_user_context(kit, {"editor"});

    HttpResponse created = answer_operation(editor, create_operation("http_notes", Json{{"title", "first"}}), 201);
    ASSERT_EQ(created.status, 201u) << created.body;
    Json doc = Json::parse(created.body);
    std::string id = doc["id"];
    EXPECT_EQ(doc["title"], "first");

    HttpResponse got = answer_operation(editor, get_operation("http_notes", id), 200);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(Json::parse(got.body)["title"], "first");

    // A limit of 0 is raised to 1, so the page still holds the one note.
    HttpResponse listed = answer_operation(editor, list_operation("http_notes", {{"limit", "0"}}), 200);
    ASSERT_EQ(listed.status, 200u) << listed.body;
    Json page = Json::parse(listed.body);
    EXPECT_EQ(page["limit"], 1);
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["items"][0]["id"], id);

    HttpResponse shouted = answer_operation(editor, action_operation("http_notes", id, "shout", nullptr), 200);
    EXPECT_EQ(Json::parse(shouted.body)["title"], "first") << shouted.body;

    struct Refusal {
        const char* name;
        EngineOperation op;
        unsigned status;
        const char* message;
    };
    const Refusal refusals[] = {
        {"create needs an object", create_operation("http_notes", Json::array()), 400,
         "the new document must be a JSON object"},
        {"change needs an object", update_operation("http_notes", id, 5), 400, "the change must be a JSON object"},
        {"action arguments", action_operation("http_notes", id, "shout", Json::array({1})), 400,
         "action shout: arguments must be a JSON object"},
        {"command arguments", command_operation("http.echo", Json::array({1})), 400,
         "command http.echo: arguments must be a JSON object"},
        {"unknown command", command_operation("http.nope", nullptr), 404, "unknown command \"http.nope\""},
    };
    for (const auto& r : refusals) {
        HttpResponse answer = answer_operation(editor, r.op, 200);
        EXPECT_EQ(answer.status, r.status) << r.name;
        EXPECT_EQ(Json::parse(answer.body)["error"]["message"], r.message) << r.name;
    }

    HttpResponse deleted = answer_operation(editor, delete_operation("http_notes", id), 200);
    EXPECT_EQ(deleted.status, 200u);
    // The parentheses around the expected value are needed: the macro would otherwise split it at
    // the commas inside the braces.
    EXPECT_EQ(Json::parse(deleted.body), (Json{{"deleted", true}, {"id", id}}));
    EXPECT_EQ(answer_operation(editor, get_operation("http_notes", id), 200).status, 404u);
}

TEST(HttpApiRoutesTest, CommandsRunByNameForAnyoneWhenPublic) {
    auto s = api_server();
    auto ran = post(s->port, "/api/v1/commands/http.echo", std::string(R"({"x":1})"));
    EXPECT_EQ(ran.status, 200);
    EXPECT_EQ(ran.body, R"({"args":{"x":1},"user":null})");
    EXPECT_EQ(post(s->port, "/api/v1/commands/http.echo", std::string("null")).status, 200);
    // A body of nothing but blanks counts as no arguments, and the command runs with {}.
    EXPECT_EQ(post(s->port, "/api/v1/commands/http.echo", std::string(" \n")).body, R"({"args":{},"user":null})");
    auto listy = post(s->port, "/api/v1/commands/http.echo", std::string("[1]"));
    EXPECT_EQ(listy.status, 400);
    EXPECT_EQ(message_of(listy), "command http.echo: arguments must be a JSON object");
    auto bad = post(s->port, "/api/v1/commands/http.echo", std::string("nul"), {"authorization: Bearer nope"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(message_of(bad), "the request body is not valid JSON");
    auto priv = post(s->port, "/api/v1/commands/http.private", std::nullopt);
    EXPECT_EQ(priv.status, 401);
    EXPECT_EQ(message_of(priv), "sign in first");
    // An unknown name answers 404 to an anonymous caller too, and not 401.
    auto nope = post(s->port, "/api/v1/commands/http.nope", std::nullopt);
    EXPECT_EQ(nope.status, 404);
    EXPECT_EQ(message_of(nope), "unknown command \"http.nope\"");
    auto get = testing::http_get(s->port, "/api/v1/commands/http.echo");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("allow"), "POST");
}

TEST(HttpApiRoutesTest, AnonymousCallsShareOneBudgetWithTheSignOnReturn) {
    MovableClock clock;
    auto s = api_server(clock);
    // These 120 calls use up the budget exactly. The clock stands still, so they fall into one
    // window however long the loop takes. The call with a bearer header is left out of the count,
    // and the next anonymous one is the 121st and is refused.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(post(s->port, "/api/v1/commands/http.echo", std::nullopt).status, 200) << i;
    // Calls with any bearer header are not counted, even when the token is refused.
    auto with_token = post(s->port, "/api/v1/commands/http.echo", std::nullopt, {"authorization: Bearer vuo_x"});
    EXPECT_EQ(with_token.status, 401);
    auto over = post(s->port, "/api/v1/commands/http.echo", std::nullopt);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, R"({"error":{"code":"rate_limited","message":"Too many requests. Wait a minute and try again."}})");
    EXPECT_FALSE(over.header("retry-after"));
    // The sign-on return draws on the same budget, so it is refused although this is its first
    // call.
    auto sso = testing::http_get(s->port, "/sso/callback?code=a&state=b");
    EXPECT_EQ(sso.status, 429);
    clock.advance(60s);
    EXPECT_EQ(post(s->port, "/api/v1/commands/http.echo", std::nullopt).status, 200);
}

// Runs twice, so that each route once fills the budget and once meets it full. If each route had
// its own budget, the crossing call would pass.
TEST(HttpApiRoutesTest, SignInHasOneBudgetPerAddressWhicheverRoute) {
    for (bool login_first : {true, false}) {
        MovableClock clock;
        auto s = api_server(clock);
        auto login = [&](std::optional<std::string> body) { return post(s->port, "/api/v1/auth/login", std::move(body)); };
        // A bearer header does not exempt sign-in, unlike the anonymous budget above; otherwise
        // these calls would not count.
        auto via_command = [&] {
            return post(s->port, "/api/v1/commands/auth.login", std::string("{}"), {"authorization: Bearer vuo_x"});
        };
        for (int i = 0; i < 30; ++i) {
            auto r = login_first ? login(std::string("{}")) : via_command();
            ASSERT_NE(r.status, 429) << i;
        }
        // "nul" is not JSON, yet the answer is 429: the budget is checked before the body is read.
        auto refused = login_first ? via_command() : login(std::string("nul"));
        EXPECT_EQ(refused.status, 429) << login_first;
        EXPECT_EQ(message_of(refused), "Too many requests. Wait a minute and try again.");
        // 59,999 ms is one short of the minute and still refused; 1 ms more makes 60,000 and opens
        // a new window. The refused call in between does not restart the wait.
        clock.advance(59999ms);
        EXPECT_EQ(login(std::string("nul")).status, 429);
        clock.advance(1ms);
        auto again = login(std::string("nul"));  // a new window: now the body is read
        EXPECT_EQ(again.status, 400);
        EXPECT_EQ(message_of(again), "the request body is not valid JSON");
    }
}

TEST(HttpApiRoutesTest, SignInRunsTheSignInCommandWithTheBody) {
    auto s = api_server();
    // An empty body is {}: the command's own answer comes back, not a JSON complaint.
    auto empty = post(s->port, "/api/v1/auth/login", std::string(""));
    EXPECT_NE(message_of(empty), "the request body is not valid JSON");
    // The expected answer is taken from the engine itself, so this test still holds when the
    // command's wording changes.
    auto direct = execute_command(Context{anonymous_actor(), s->kit.engine}, "auth.login", Json::object());
    ASSERT_FALSE(direct);  // no password, so never a session
    EXPECT_EQ(empty.status, http_status(direct.error().kind));
    EXPECT_EQ(message_of(empty), direct.error().message);
    auto stale = post(s->port, "/api/v1/auth/login", std::string("{}"), {"authorization: Bearer vuo_x"});
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(message_of(stale), "invalid or expired token");
}

TEST(HttpApiRoutesTest, SignOnReturnRedirectsToTheClient) {
    auto s = api_server();
    // No sign-on was started with this state, so it fails, and the client is sent to its sign-in
    // page with the message in the address: blanks become + and the semicolon %3B. The error
    // parameter of the query does not turn up there.
    auto r = testing::http_get(s->port, "/sso/callback?code=abc&state=xyz&error=ignored");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/#/signin?error=this+sign-in+has+expired%3B+please+start+again");
    // Max-Age=0 makes the browser drop the cookie. Name and path must be those it was set with, or
    // the browser keeps the old one.
    EXPECT_EQ(r.header("set-cookie"), "vuo_sso=; Path=/sso/callback; Max-Age=0; HttpOnly; SameSite=Lax");
    EXPECT_TRUE(r.body.empty());
    auto bad = testing::http_get(s->port, "/sso/callback?code=%FF");
    EXPECT_EQ(bad.status, 400);

    struct Case {
        const char* in;
        const char* out;
    };
    // Letters and * - . _ stay, a blank becomes +, and the other bytes here become % with two
    // capital hexadecimal digits. The work is done byte by byte: one accented letter is two bytes
    // in UTF-8 and gives %C3%A9.
    const Case cases[] = {{"vuo_a b", "vuo_a+b"}, {"#/maps", "%23%2Fmaps"}, {"*-._", "*-._"}, {"\xC3\xA9", "%C3%A9"},
                          {"a&b=c", "a%26b%3Dc"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
    EXPECT_EQ(sso_location(Json{{"token", "vuo_t 1"}, {"redirect", "#/maps"}}), "/#/sso?token=vuo_t+1&redirect=%23%2Fmaps");
    // A redirect that is not text is sent as empty instead of failing the sign-on.
    EXPECT_EQ(sso_location(Json{{"token", "vuo_t"}, {"redirect", 7}}), "/#/sso?token=vuo_t&redirect=");
    EXPECT_EQ(sso_location(Result<Json>(unauthorized("no account matches this sign-in"))),
              "/#/signin?error=no+account+matches+this+sign-in");
}

}  // namespace
}  // namespace vuo

namespace vuo {
namespace {

TEST(HttpCatalogRoutesTest, AnonymousCallersSeeOnlyWhatIsPublic) {
    auto s = api_server();
    auto meta = testing::http_get(s->port, "/api/v1/meta");
    ASSERT_EQ(meta.status, 200);
    Json m = Json::parse(meta.body);
    EXPECT_EQ(m["app"], "Vuo Zurur");
    EXPECT_EQ(m["version"], "0.2.0");
    EXPECT_EQ(m["resources"], Json::array());
    // The groups are listed in full even for an anonymous caller, while the resources are left
    // out.
    EXPECT_EQ(m["groups"].size(), s->kit.engine->registry.groups.size());
    bool echo = false;
    for (const auto& c : m["commands"]) {
        EXPECT_EQ(c["allowed"], true);
        EXPECT_NE(c["name"], "http.private");
        if (c["name"] == "http.echo") echo = true;
    }
    // Without this flag the loop above would also pass on an empty list.
    EXPECT_TRUE(echo);

    auto overview = testing::http_get(s->port, "/api/v1/overview");
    ASSERT_EQ(overview.status, 200);
    EXPECT_EQ(Json::parse(overview.body)["you"],
              (Json{{"email", ""}, {"organization", nullptr}, {"system_administrator", false}}));

    // Asking for identity keeps the body uncompressed, so its text can be compared directly.
    auto text = testing::http_get(s->port, "/api/v1/catalog", {"accept-encoding: identity"});
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text.body.rfind("RESOURCES (", 0), 0u) << text.body.substr(0, 80);
    // A token that is sent must be valid even on a public route; the caller is not treated as
    // anonymous instead. The refusal is JSON although the catalogue itself is plain text.
    auto refused = testing::http_get(s->port, "/api/v1/catalog", {"authorization: Bearer vuo_x"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("content-type"), "application/json");

    auto nosuch = testing::http_get(s->port, "/api/v1/describe/nosuch");
    EXPECT_EQ(nosuch.status, 404);
    EXPECT_EQ(message_of(nosuch).rfind("there is no resource, command or job kind named \"nosuch\". ", 0), 0u)
        << message_of(nosuch);
    auto described = testing::http_get(s->port, "/api/v1/describe/http.echo");
    EXPECT_EQ(described.status, 200);
    EXPECT_EQ(Json::parse(described.body)["type"], "command");

    auto search = testing::http_get(s->port, "/api/v1/search?q=x&limit=abc");
    EXPECT_EQ(search.status, 200);
    EXPECT_EQ(Json::parse(search.body), (Json{{"hits", Json::array()}}));
    EXPECT_EQ(testing::http_call(s->port, HttpCall{"DELETE", "/api/v1/meta"}).header("allow"), "GET, HEAD");
}

// Each encoding is asked for alone, must be named in the answer's header, and must unpack to the
// very text of the uncompressed answer.
TEST(HttpCatalogRoutesTest, CompressesTheCatalogueForClientsThatAskForIt) {
    auto s = api_server();
    std::string plain = testing::http_get(s->port, "/api/v1/catalog").body;
    ASSERT_GT(plain.size(), 32u);
    auto br = testing::http_get(s->port, "/api/v1/catalog", {"accept-encoding: br"});
    EXPECT_EQ(br.header("content-encoding"), "br");
    EXPECT_EQ(testing::unbrotli(br.body), plain);
    auto gz = testing::http_get(s->port, "/api/v1/catalog", {"accept-encoding: gzip"});
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_EQ(testing::gunzip(gz.body), plain);
    // In HTTP, deflate means the zlib format with its header and checksum, not a bare deflate
    // stream.
    auto df = testing::http_get(s->port, "/api/v1/catalog", {"accept-encoding: deflate"});
    EXPECT_EQ(df.header("content-encoding"), "deflate");
    EXPECT_EQ(testing::inflate_zlib(df.body), plain);
}

// Missing, empty, negative or unreadable text falls back to 20 and is not an error. 0 and 1000
// pass unchanged, so this function sets no cap. 18446744073709551616 is 2^64, one more than the
// type can hold, and falls back too instead of wrapping round to 0.
TEST(HttpCatalogRoutesTest, SearchLimitsReadLikeTheClientWrites) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t limit;
    };
    const Case cases[] = {{std::nullopt, 20}, {"", 20},   {"abc", 20},  {"-5", 20}, {"+7", 7},
                          {"0", 0},           {"1000", 1000}, {"+", 20}, {"18446744073709551616", 20}, {"7x", 20}};
    for (const auto& c : cases) EXPECT_EQ(search_limit(c.text), c.limit) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace vuo
