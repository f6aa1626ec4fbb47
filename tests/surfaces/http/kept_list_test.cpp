// Lists answered from what a read connection kept (on the network thread) go out byte for byte as a list
// read afresh does, refuse whom a fresh one refuses, and change as soon as a write changes what they show.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/json.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::HttpCall;
using testing::HttpResult;
using testing::message_of;
using testing::with_token;

// A running server with an administrator signed in. The order of the fields matters: admin is
// initialised from s->port, so s has to come first.
struct Served {
    std::unique_ptr<testing::TestServer> s = testing::start_test_server();
    std::string admin = testing::sign_in(s->port, kKitAdminEmail, kKitAdminPassword);

    HttpResult call(const std::string& method, const std::string& path, const std::string& token,
                    std::optional<std::string> body = std::nullopt) const {
        return testing::http_call(s->port, HttpCall{method, path, with_token(token), std::move(body)});
    }
    // The whole answer as it arrives, head and body, on a connection of its own.
    std::string raw(const std::string& request) const {
        // Reading goes on until the server closes, so the last request sent must carry
        // "connection: close"; otherwise the call lasts the full 5 seconds.
        testing::RawConnection c(s->port);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send_all(request));
        return c.read_until_close(5s);
    }
};

// An empty token leaves the authorization line out altogether, which makes the unsigned case. The
// extra text must be whole header lines, each with its own line end, since the blank line that
// closes the head follows directly.
std::string list_request(const std::string& method, const std::string& token, const std::string& extra = "") {
    std::string r = method + " /api/v1/roles?limit=5 HTTP/1.1\r\nhost: t\r\nconnection: close\r\n";
    if (!token.empty()) r += "authorization: Bearer " + token + "\r\n";
    return r + extra + "\r\n";
}

// The answers of a pipelined exchange, each its head and body, split by their content-length.
std::vector<std::pair<std::string, std::string>> answers_in(std::string raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string head = raw.substr(0, end + 4);
        auto at = head.find("content-length: ");
        // An answer without a content-length counts as having no body. 16 is the length of
        // "content-length: ", and the number parsing stops at the line end.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        out.emplace_back(head, raw.substr(end + 4, length));
        // Drops one answer so that the next head starts at 0: a blank line found at 100 and a
        // length of 50 remove 154 bytes. When the last body was cut short, min clears what is left
        // and the loop ends.
        raw.erase(0, std::min(raw.size(), end + 4 + length));
    }
    return out;
}

// Compares whole raw answers, heads included, so a repeated list may not differ from the first in
// a single header either.
TEST(HttpKeptListTest, RepeatedListsKeepTheirBytesAndRefusals) {
    Served a;
    ASSERT_FALSE(a.admin.empty());
    // Seven roles are more than the limit of 5 in the request, so the page shown is only a part of
    // the list.
    for (int i = 0; i < 7; ++i) {
        // The pieces join to {"name":"kept-0","perms":[]} and so on up to kept-6.
        auto made = a.call("POST", "/api/v1/roles", a.admin, R"({"name":"kept-)" + std::to_string(i) + R"(","perms":[]})");
        ASSERT_EQ(made.status, 201) << made.body;
    }
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        const char* body_has;  // a text the body holds
    };
    const Case cases[] = {
        {"plain", list_request("GET", a.admin), "HTTP/1.1 200 OK\r\n", "\"limit\":5"},
        {"gzip", list_request("GET", a.admin, "accept-encoding: gzip\r\n"), "HTTP/1.1 200 OK\r\n", ""},
        {"head", list_request("HEAD", a.admin), "HTTP/1.1 200 OK\r\n", ""},
        {"unsigned", list_request("GET", ""), "HTTP/1.1 401 Unauthorized\r\n", "sign in first"},
        {"malformed token", list_request("GET", "vuo_x"), "HTTP/1.1 401 Unauthorized\r\n", "invalid or expired token"},
    };
    // The reference for the rest of the test: the unzipped gzip body, the length HEAD announces
    // and the first pipelined answer are all held against it.
    const std::string plain = a.raw(cases[0].request);
    const auto plain_body = testing::split_head(plain).second;
    for (const auto& c : cases) {
        // The first answer reads the page; the ones after it come from what was kept.
        const std::string first = a.raw(c.request);
        EXPECT_TRUE(first.starts_with(c.status_line)) << c.name << ": " << first;
        // An empty body_has is found at position 0 of any text, so the gzip and HEAD cases pass
        // here and get their own checks below.
        EXPECT_NE(testing::split_head(first).second.find(c.body_has), std::string::npos) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(a.raw(c.request), first) << c.name << " #" << i;
    }
    const auto [gzip_head, gzip_body] = testing::split_head(a.raw(cases[1].request));
    EXPECT_NE(gzip_head.find("content-encoding: gzip\r\n"), std::string::npos) << gzip_head;
    EXPECT_EQ(testing::gunzip(gzip_body), plain_body);
    // HEAD must announce the length of the body GET would send, while sending none.
    const auto [head_head, head_body] = testing::split_head(a.raw(cases[2].request));
    EXPECT_EQ(head_body, "");
    EXPECT_NE(head_head.find("content-length: " + std::to_string(plain_body.size()) + "\r\n"), std::string::npos);

    // A write between two lists on one connection: the first keeps the bytes it had, the second shows it.
    std::string keep = list_request("GET", a.admin);
    // 19 is the length of "connection: close\r\n". Without that line HTTP/1.1 keeps the connection
    // open for the next two requests; the last one still has it, so raw() sees the close.
    keep.erase(keep.find("connection: close\r\n"), 19);
    const std::string role = R"({"name":"kept-late","perms":[]})";
    // The content-length must match the JSON exactly, because the next request begins right after
    // it on the same connection.
    const std::string post = "POST /api/v1/roles HTTP/1.1\r\nhost: t\r\nauthorization: Bearer " + a.admin +
                             "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(role.size()) +
                             "\r\n\r\n" + role;
    // All three requests are sent before any answer is read, so the first list may not pick up the
    // role that the POST behind it creates.
    auto answers = answers_in(a.raw(keep + post + list_request("GET", a.admin)));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].second, plain_body);
    EXPECT_TRUE(answers[1].first.starts_with("HTTP/1.1 201 ")) << answers[1].first;
    Json before = Json::parse(plain_body);
    // Parsed without exceptions: a bad body gives a value that is not an object, and the assertion
    // below then prints it.
    Json after = Json::parse(answers[2].second, nullptr, false);
    ASSERT_TRUE(after.is_object()) << answers[2].second;
    EXPECT_EQ(after["total"], before["total"].get<int>() + 1);
    // The new role is expected at the front, so it shows even though the page holds only five.
    EXPECT_EQ(after["items"][0]["name"], "kept-late");
    // After the write, too, two lists in a row must agree byte for byte.
    EXPECT_EQ(a.raw(list_request("GET", a.admin)), a.raw(list_request("GET", a.admin)));
}

// Here the refusals must follow a change at once: the list is asked for right after the PATCH,
// with no waiting or retrying in between.
TEST(HttpKeptListTest, RightsAndAccountsTakenAwayRefuseTheNextList) {
    Served a;
    auto role = a.call("POST", "/api/v1/roles", a.admin, R"({"name":"lister","perms":["roles:read"]})");
    ASSERT_EQ(role.status, 201) << role.body;
    const std::string role_id = Json::parse(role.body)["id"];
    Json person = {{"email", "lister@kit.test"}, {"name", "Lee"}, {"password", "lister-pass-1"}, {"roles", {"lister"}}};
    auto user = a.call("POST", "/api/v1/users", a.admin, person.dump());
    ASSERT_EQ(user.status, 201) << user.body;
    const std::string user_id = Json::parse(user.body)["id"];
    // Signed in once, before the steps, so each change has to take effect on a token that is
    // already in use.
    const std::string lister = testing::sign_in(a.s->port, "lister@kit.test", "lister-pass-1");
    ASSERT_FALSE(lister.empty());

    struct Step {
        const char* name;
        std::string path;   // an administrator's change first, when given
        std::string change;
        long status;        // then the lister's list
        const char* message;
    };
    // The order counts, as each step starts from the state the one before it left. A missing right
    // gives 403 and names the right; a disabled account gives 401, the same text as for a bad
    // token.
    const Step steps[] = {
        {"allowed", "", "", 200, nullptr},
        {"right taken away", "/api/v1/roles/" + role_id, R"({"perms":["sources:read"]})", 403,
         "you are not allowed to do this (roles:read)"},
        {"right given back", "/api/v1/roles/" + role_id, R"({"perms":["roles:read"]})", 200, nullptr},
        {"account disabled", "/api/v1/users/" + user_id, R"({"status":"disabled"})", 401, "invalid or expired token"},
    };
    for (const auto& step : steps) {
        if (!step.path.empty()) {
            auto changed = a.call("PATCH", step.path, a.admin, step.change);
            ASSERT_EQ(changed.status, 200) << step.name << ": " << changed.body;
        }
        // Twice: the second may be answered from what the first left kept.
        for (int i = 0; i < 2; ++i) {
            // The path and token are the same in every step, so only the administrator's change
            // can alter the outcome.
            auto r = a.call("GET", "/api/v1/roles?limit=5", lister);
            EXPECT_EQ(r.status, step.status) << step.name << " #" << i << ": " << r.body;
            // Successful steps have a null message, and there only the status is checked.
            if (step.message) {
                EXPECT_EQ(message_of(r), step.message) << step.name;
            }
        }
    }
}

}  // namespace
}  // namespace vuo
