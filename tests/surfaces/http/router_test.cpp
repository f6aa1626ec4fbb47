/*
 * Checks the HTTP routing rules without a server: which route a method and path lead to, how path
 * parameters and query strings are decoded, and how the Allow text is put together. The path tests
 * build a Router from the table in api_table and call match directly; the others call the free
 * functions. The cases stand in tables that a loop runs through, so a new rule usually needs just
 * one more row.
 */
#include <gtest/gtest.h>

#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {
namespace {

// The patterns of the API's route table; the handlers do not matter for matching.
std::vector<Route> api_table() {
    // The handler is null, so a matched route may be inspected but never run.
    auto row = [](std::vector<std::string> methods, std::string pattern) {
        return Route{std::move(methods), std::move(pattern), BodyMode::ignored, kRouterBodyLimit, nullptr};
    };
    // Many patterns overlap: "/api/v1/uploads" also fits "/api/v1/{resource}", and
    // "/api/v1/uploads/abc" fits "/api/v1/{resource}/{id}". The tests below pin down which one
    // wins.
    return {
        row({"GET"}, "/healthz"),
        row({"POST"}, "/api/v1/auth/login"),
        row({"GET"}, "/api/v1/meta"),
        row({"GET"}, "/api/v1/describe/{name}"),
        row({"POST"}, "/api/v1/commands/{name}"),
        row({"POST"}, "/api/v1/stream-ticket"),
        row({"GET"}, "/api/v1/stream"),
        row({"PUT"}, "/api/v1/files/upload"),
        row({"GET"}, "/api/v1/files/{id}/download"),
        row({"POST"}, "/api/v1/uploads"),
        row({"PUT"}, "/api/v1/uploads/{id}/parts/{number:u32}"),
        row({"POST"}, "/api/v1/uploads/{id}/complete"),
        row({"DELETE"}, "/api/v1/uploads/{id}"),
        row({"GET"}, "/dl/{token}"),
        row({"GET", "POST"}, "/api/v1/{resource}"),
        row({"GET", "PATCH", "DELETE"}, "/api/v1/{resource}/{id}"),
        row({"POST"}, "/api/v1/{resource}/{id}/actions/{action}"),
    };
}

TEST(HttpRouterTest, FindsTheRouteAMethodAndPathBelongTo) {
    Router router(api_table());
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        RouteMatch::Kind kind;
        const char* pattern;  // matched pattern, or the Allow text for a wrong method
    };
    using K = RouteMatch::Kind;
    // A fixed segment wins over a parameter even when its methods do not fit: GET on
    // "/api/v1/uploads" is a wrong method and does not fall to the generic list. Only when the
    // rest of the path has no match under the fixed segment, as with "uploads/x/actions/go", is
    // the parameter tried. Since 4294967295 is the largest 32-bit unsigned number, one more is a
    // bad path, not an unknown one.
    const Case cases[] = {
        {"fixed beats parameter", "GET", "/api/v1/meta", K::route, "/api/v1/meta"},
        {"head runs the get route", "HEAD", "/healthz", K::route, "/healthz"},
        {"generic list", "GET", "/api/v1/roles", K::route, "/api/v1/{resource}"},
        {"uploads list is not a resource", "GET", "/api/v1/uploads", K::wrong_method, "POST"},
        {"meta has no delete", "DELETE", "/api/v1/meta", K::wrong_method, "GET, HEAD"},
        {"options is never handled", "OPTIONS", "/api/v1/meta", K::wrong_method, "GET, HEAD"},
        {"stream is get only", "POST", "/api/v1/stream", K::wrong_method, "GET, HEAD"},
        {"commands are post only", "GET", "/api/v1/commands/x", K::wrong_method, "POST"},
        {"upload is put only", "GET", "/api/v1/files/upload", K::wrong_method, "PUT"},
        {"an upload beats a document", "GET", "/api/v1/uploads/abc", K::wrong_method, "DELETE"},
        {"document methods in order", "POST", "/api/v1/roles/7", K::wrong_method, "GET, HEAD, PATCH, DELETE"},
        {"a failed fixed branch falls back", "POST", "/api/v1/uploads/x/actions/go", K::route,
         "/api/v1/{resource}/{id}/actions/{action}"},
        {"an empty segment matches no parameter", "GET", "/api/v1/users/", K::fallback, ""},
        {"no pattern", "GET", "/maps/42", K::fallback, ""},
        {"fixed segments compare raw", "GET", "/api/v1/me%74a", K::route, "/api/v1/{resource}"},
        {"a number too large", "PUT", "/api/v1/uploads/x/parts/4294967296", K::bad_path, ""},
        {"a number that is not one", "PUT", "/api/v1/uploads/x/parts/abc", K::bad_path, ""},
        {"a negative number", "PUT", "/api/v1/uploads/x/parts/-1", K::bad_path, ""},
        {"the largest number", "PUT", "/api/v1/uploads/x/parts/4294967295", K::route,
         "/api/v1/uploads/{id}/parts/{number:u32}"},
        {"a parameter that is not utf-8", "GET", "/api/v1/%FF", K::bad_path, ""},
    };
    for (const auto& c : cases) {
        RouteMatch m = router.match(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind) << c.name;
        if (c.kind == K::route) {
            // Has to stop the test on failure, as the next line reads through the pointer.
            ASSERT_NE(m.route, nullptr) << c.name;
            EXPECT_EQ(m.route->pattern, c.pattern) << c.name;
        }
        // For bad paths and fallbacks the pattern column is empty and not compared.
        if (c.kind == K::wrong_method) EXPECT_EQ(m.allow, c.pattern) << c.name;
    }
}

// Segments are split and matched as written and decoded only afterwards, which is why "a%2Fb"
// remains one segment and yields "a/b".
TEST(HttpRouterTest, DecodesParametersAfterMatching) {
    Router router(api_table());
    struct Case {
        const char* path;
        const char* key;
        const char* value;
    };
    // A plus sign stays a plus in a path, unlike in a query. The number type only checks the
    // segment: "007" is handed on as text with its zeros.
    const Case cases[] = {
        {"/api/v1/nosuch%20thing", "resource", "nosuch thing"},
        {"/api/v1/a%2Fb", "resource", "a/b"},  // an encoded slash stays inside its segment
        {"/api/v1/a+b", "resource", "a+b"},
        {"/api/v1/%C3%A9t%C3%A9", "resource", "\xC3\xA9t\xC3\xA9"},
        {"/api/v1/50%", "resource", "50%"},  // a broken escape stays as it is
        {"/api/v1/uploads/x/parts/007", "number", "007"},
    };
    for (const auto& c : cases) {
        // In these cases only the parts route has a number parameter, and it takes PUT. The
        // std::string makes == compare the text, where two char pointers would compare addresses.
        RouteMatch m = router.match(c.key == std::string("number") ? "PUT" : "GET", c.path);
        ASSERT_EQ(m.kind, RouteMatch::Kind::route) << c.path;
        EXPECT_EQ(m.params[c.key], c.value) << c.path;
    }
    // The byte FF cannot occur in UTF-8. The problem text must quote the segment in its escaped
    // form.
    RouteMatch bad = router.match("GET", "/api/v1/%FF");
    EXPECT_NE(bad.problem.find("%FF"), std::string::npos);
}

// The order given does not matter. HEAD appears right after GET and only together with it, so PUT
// alone stays "PUT".
TEST(HttpRouterTest, AllowListsMethodsInTheFixedOrder) {
    EXPECT_EQ(allow_header({"DELETE", "GET", "PATCH"}), "GET, HEAD, PATCH, DELETE");
    EXPECT_EQ(allow_header({"PUT"}), "PUT");
    EXPECT_EQ(allow_header({"POST", "GET"}), "GET, HEAD, POST");
}

TEST(HttpRouterTest, DecodesQueriesAsForms) {
    struct Case {
        const char* query;
        QueryMap expected;
    };
    // Pairs are split at "&" and "=" before decoding, so "%26" and "%3D" end up inside a value or
    // key. A plus becomes a space while "%2B" gives a real plus. The last of repeated keys wins,
    // an empty pair is skipped, and a key without "=" gets an empty value.
    const Case cases[] = {
        {"", {}},
        {"q=a+b&limit=%2B7", {{"q", "a b"}, {"limit", "+7"}}},
        {"status=ready&status=failed", {{"status", "failed"}}},
        {"flag&&x=", {{"flag", ""}, {"x", ""}}},
        {"k%3Dy=v%26w", {{"k=y", "v&w"}}},
        {"name=%C3%A9", {{"name", "\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        auto got = decode_query(c.query);
        ASSERT_TRUE(got) << c.query;
        EXPECT_EQ(*got, c.expected) << c.query;
    }
    // One value that is not UTF-8 refuses the whole query.
    auto bad = decode_query("name=%FF");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Failed to deserialize query string: invalid UTF-8");
    HttpResponse refusal = error_response(bad.error());
    EXPECT_EQ(refusal.status, 400u);
    EXPECT_EQ(refusal.header("content-type"), "application/json");
    // Compared as text, so the order of the JSON keys and the exact wording count as well.
    EXPECT_EQ(refusal.body, R"({"error":{"code":"invalid","message":"Failed to deserialize query string: invalid UTF-8"}})");
}

}  // namespace
}  // namespace vuo
