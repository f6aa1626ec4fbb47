// The API as a signed-in person meets it: tokens read exactly, bodies, documents and commands.
#include <gtest/gtest.h>

#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"

#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::message_of;

// A command for signed-in people only, answering who asked.
void register_whoami(Registry& reg) {
    add_command(reg, new_command("http_test.whoami", "Who am I", [](const Context& ctx, const Json&) -> Result<Json> {
        // A missing user id becomes an empty string, so the command still answers 200 for an actor
        // without one.
        return Json{{"user", ctx.actor.user_id.value_or("")}};
    }));
}

// One running server with the kit's admin signed in. Members are initialised in the order they are
// declared, and token reads s->port, so s must stay above it.
struct SignedServer {
    std::unique_ptr<testing::TestServer> s = testing::start_test_server(testing::quick_options(), register_whoami);
    std::string token = testing::sign_in(s->port, kKitAdminEmail, kKitAdminPassword);
    std::vector<std::string> auth() const { return testing::with_token(token); }
    // Sends one request to the server. Headers passed in replace the admin's authorization header
    // instead of adding to it, so a caller giving its own list must include whatever sign-in it
    // wants.
    testing::HttpResult call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                             std::vector<std::string> headers = {}) const {
        // An empty list means "as the admin", so a request with no headers at all cannot be sent
        // through this helper.
        if (headers.empty()) headers = auth();
        return testing::http_call(s->port, HttpCall{std::move(method), std::move(path), std::move(headers), std::move(body)});
    }
};

TEST(HttpSignedInTest, BearerTokensAreReadExactly) {
    SignedServer a;
    ASSERT_FALSE(a.token.empty());
    struct Case {
        std::string header;
        long status;
        const char* message;  // null: success
    };
    // The scheme word is matched by case: a good token after "bearer" gets the same answer as no
    // sign-in. Extra spaces around the token are dropped, while a token that is read but not known
    // gets a message of its own.
    const Case cases[] = {
        {"authorization: bearer " + a.token, 401, "sign in first"},
        {"authorization: Bearer", 401, "sign in first"},
        {"authorization: Bearer   " + a.token + "  ", 200, nullptr},
        {"authorization: Bearer vuo_x", 401, "invalid or expired token"},
    };
    for (const auto& c : cases) {
        auto r = a.call("GET", "/api/v1/users", std::nullopt, {c.header});
        EXPECT_EQ(r.status, c.status) << c.header;
        if (c.message) {
            EXPECT_EQ(message_of(r), c.message) << c.header;
        }
    }
    Json right = {{"email", kKitAdminEmail}, {"password", kKitAdminPassword}};
    // The email and password are right, yet the login fails: a bad bearer header is judged before
    // the credentials can help, even on the route that hands out tokens.
    auto stale = a.call("POST", "/api/v1/auth/login", right.dump(), {"authorization: Bearer vuo_x"});
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(message_of(stale), "invalid or expired token");
}

TEST(HttpSignedInTest, BodiesDocumentsAndCommands) {
    SignedServer a;
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::optional<std::string> body;
        long status;
        const char* message;  // null: not looked at
    };
    // The role has to exist before the table is built, because its id goes into the PATCH path
    // there and into the DELETE at the end.
    auto made = a.call("POST", "/api/v1/roles", std::string(R"({"name":"probe","perms":["sources:read"]})"));
    ASSERT_EQ(made.status, 201) << made.body;
    std::string role = Json::parse(made.body)["id"];
    // The sizes sit on both sides of the body limit: 4 * 1024 * 1024 = 4194304 bytes pass and
    // 4194305 do not. Blank and null bodies both count as no arguments. Part number 4294967296 is
    // 2^32, one more than an unsigned 32-bit number can hold.
    const Case cases[] = {
        {"whoami on a blank 4 MiB", "POST", "/api/v1/commands/http_test.whoami", std::string(4194304, ' '), 200, nullptr},
        {"one byte over", "POST", "/api/v1/commands/http_test.whoami", std::string(4194305, ' '), 413, nullptr},
        {"null arguments", "POST", "/api/v1/commands/http_test.whoami", std::string("null"), 200, nullptr},
        {"array arguments", "POST", "/api/v1/commands/http_test.whoami", std::string("[1]"), 400,
         "command http_test.whoami: arguments must be a JSON object"},
        {"array document", "POST", "/api/v1/roles", std::string("[]"), 400, "the new document must be a JSON object"},
        {"number change", "PATCH", "/api/v1/roles/" + role, std::string("5"), 400, "the change must be a JSON object"},
        {"unknown resource", "GET", "/api/v1/nosuch%20thing", std::nullopt, 404, "unknown resource \"nosuch thing\""},
        {"path not UTF-8", "GET", "/api/v1/%FF", std::nullopt, 400, nullptr},
        {"part not a number", "PUT", "/api/v1/uploads/x/parts/abc", std::string("x"), 400, nullptr},
        {"part past 32 bits", "PUT", "/api/v1/uploads/x/parts/4294967296", std::string("x"), 400, nullptr},
    };
    for (const auto& c : cases) {
        auto r = a.call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
        if (c.message) {
            EXPECT_EQ(message_of(r), c.message) << c.name;
        }
        // This picks out the three rows with a malformed URL: %FF, abc and 4294967296. Only the
        // start of the message is compared, so the detail after it may vary, but the answer must
        // still be JSON.
        if (c.status == 400 && !c.message) {
            EXPECT_EQ(message_of(r).rfind("Invalid URL: ", 0), 0u) << c.name << ": " << r.body;
            EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.name;
        }
        // The oversized row has a null message in the table, so its text is checked here.
        if (c.status == 413) {
            EXPECT_EQ(message_of(r), "Failed to buffer the request body: length limit exceeded") << c.name;
        }
    }
    // The refused PATCH must have left the role in place for this to answer 200. The whole body is
    // compared as text, which also fixes the key order: deleted, then id.
    auto deleted = a.call("DELETE", "/api/v1/roles/" + role);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"deleted":true,"id":")" + role + R"("})");
}

TEST(HttpSignedInTest, TheCatalogueComesInTheCodingAsked) {
    SignedServer a;
    // This body is the yardstick: each coded answer below must decode to exactly these bytes.
    auto plain = a.call("GET", "/api/v1/catalog");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.rfind("RESOURCES (", 0), 0u);
    struct Case {
        const char* accept;
        const char* coding;  // "" for none
    };
    // The q weights decide, not the order: br at 0.9 beats gzip at 0.5 though gzip is named first.
    // A weight of 0 refuses a coding, so "gzip;q=0" gets the plain body.
    const Case cases[] = {{"br", "br"}, {"gzip", "gzip"}, {"deflate", "deflate"}, {"gzip;q=0.5, br;q=0.9", "br"},
                          {"gzip;q=0", ""}, {"identity", ""}};
    for (const auto& c : cases) {
        testing::RawConnection raw(a.s->port);
        // The request asks the server to close the connection afterwards, which is what lets
        // read_until_close find the end of the answer.
        raw.send_all("GET /api/v1/catalog HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " + a.token +
                     "\r\naccept-encoding: " + c.accept + "\r\n\r\n");
        auto [head, body] = testing::split_head(raw.read_until_close(5s));
        // The line end is part of the text looked for, so a longer value that merely starts with
        // the coding's name does not match.
        std::string coding = *c.coding ? std::string("content-encoding: ") + c.coding + "\r\n" : "";
        if (coding.empty()) {
            EXPECT_EQ(head.find("content-encoding"), std::string::npos) << c.accept;
            EXPECT_EQ(body, plain.body) << c.accept;
            continue;
        }
        EXPECT_NE(head.find(coding), std::string::npos) << c.accept << head;
        // Vary tells caches that the answer depends on accept-encoding, so a brotli copy is not
        // handed to a client that asked for gzip.
        EXPECT_NE(head.find("vary: accept-encoding"), std::string::npos) << c.accept << head;
        // In HTTP, "deflate" means deflate data in a zlib wrapper, hence the zlib decoder for the
        // last choice.
        std::string decoded = std::string(c.coding) == "br"     ? testing::unbrotli(body)
                              : std::string(c.coding) == "gzip" ? testing::gunzip(body)
                                                                : testing::inflate_zlib(body);
        EXPECT_EQ(decoded, plain.body) << c.accept;
    }
}

}  // namespace
}  // namespace vuo
