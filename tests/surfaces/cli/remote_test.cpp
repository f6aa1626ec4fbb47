/*
 * Checks the HTTP client behind RemoteBackend from both ends: what a loopback server receives, and
 * what the caller gets back. Most tests start a LoopbackServer with a handler that turns each
 * SeenRequest into a CannedAnswer, point a client at its address, make calls and then read the
 * recorded requests. Address normalising and the reading of error bodies are tested without a
 * server. Failures come back as an Error with a kind and a message, and both are part of what the
 * tests hold fixed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "surfaces/backend/remote_backend.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo {
namespace {

using testing::CannedAnswer;
using testing::LoopbackServer;
using testing::SeenRequest;

// EXPECT_TRUE does not end the test, so a refused address is reported here with its message and
// the caller gets a null pointer. The default token "t" is what later shows up as "Bearer t".
std::shared_ptr<RemoteBackend> client(const std::string& address, std::optional<std::string> token = "t") {
    auto r = remote_client(address, std::move(token));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
}

TEST(CliRemoteTest, AddressesAreCheckedAndNormalised) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"localhost:8787", "the server address must start with http:// or https://"},
        {"ftp://example.test", "the server address must start with http:// or https://"},
        {"smtp://mail.example.test", "the server address must start with http:// or https://"},
        {"http://[::1", "the server address is not valid; it should look like http://localhost:8787"},
        {"", "the server address is not valid; it should look like http://localhost:8787"},
        {"127.0.0.1:8787", "the server address is not valid; it should look like http://localhost:8787"},
    };
    for (const auto& [address, message] : refused) {
        auto r = remote_client(address, std::nullopt);
        ASSERT_FALSE(r) << address;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, message) << address;
    }
    // A path in front of the API is kept, and only the slash at its end goes, so request paths can
    // be appended without a double slash.
    EXPECT_EQ(client("http://127.0.0.1:8787/zuzor/")->base(), "http://127.0.0.1:8787/zuzor");
    // Scheme and host become lower case, port 80 is dropped because it is the default for http,
    // and both closing slashes go.
    EXPECT_EQ(client("HTTP://LocalHost:80//")->base(), "http://localhost");
    EXPECT_EQ(client("https://Example.TEST:443/")->connection(), "https://example.test");
    // Two spellings of one server must give equal text, or they would count as different servers
    // wherever addresses are compared.
    EXPECT_EQ(normalised_server_address("http://127.0.0.1:9/"), normalised_server_address("http://127.0.0.1:9"));
    EXPECT_FALSE(normalised_server_address("localhost:9"));
    // The token is sent inside a header line, where a carriage return and line feed would end that
    // line and begin another header. Such a token is refused when the client is made, before any
    // request.
    auto bad_token = remote_client("http://h", std::string("t\r\nX-Evil: 1"));
    EXPECT_EQ(bad_token.error().kind, ErrorKind::invalid);
}

TEST(CliRemoteTest, ServerErrorsKeepTheirKind) {
    struct Case {
        long status;
        std::string body;
        ErrorKind kind;
        std::string message;
    };
    // Neither the status nor the code decides alone. Status 403 with code "invalid" gives invalid
    // and 500 with "unavailable" gives unavailable, while the unknown code "x" leaves 401 as
    // unauthorized. The message is taken from the body only when it is text there: an empty body,
    // "{}", HTML or the number 5 all lead to the sentence with the status number. A 429 becomes
    // internal but keeps the server's own message.
    const std::vector<Case> cases = {
        {404, R"({"error": {"code": "not_found", "message": "not found"}})", ErrorKind::not_found, "not found"},
        {400, R"({"error": {"code": "forbidden", "message": "m"}})", ErrorKind::invalid, "m"},
        {403, R"({"error": {"code": "invalid", "message": "m"}})", ErrorKind::invalid, "m"},
        {401, R"({"error": {"code": "x", "message": "invalid or expired token"}})", ErrorKind::unauthorized, "invalid or expired token"},
        {402, "", ErrorKind::quota, "the server answered with status 402"},
        {409, "{}", ErrorKind::conflict, "the server answered with status 409"},
        {503, "<html>", ErrorKind::unavailable, "the server answered with status 503"},
        {429, R"({"error": {"code": "rate_limited", "message": "Too many requests."}})", ErrorKind::internal, "Too many requests."},
        {502, "<html>Bad gateway</html>", ErrorKind::internal, "the server answered with status 502"},
        {500, R"({"error": {"code": "unavailable", "message": 5}})", ErrorKind::unavailable, "the server answered with status 500"},
    };
    for (const auto& c : cases) {
        Error e = read_server_error(c.status, c.body);
        EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(e.message, c.message) << c.status;
    }
}

TEST(CliRemoteTest, RequestsCarryPathsQueriesAndTheToken) {
    LoopbackServer server([](const SeenRequest& r) -> CannedAnswer {
        // rfind with position 0 only tests for a prefix. The catalog is the one answer here that
        // is plain text rather than JSON.
        if (r.target.rfind("/zuzor/api/v1/catalog", 0) == 0) {
            CannedAnswer a = testing::json_answer(200, "RESOURCES (name: title)\n");
            a.content_type = "text/plain; charset=utf-8";
            return a;
        }
        return testing::json_answer(r.method == "POST" ? 201 : 200, R"({"id": "x", "ok": true})");
    });
    // The base has both a path and a closing slash, so every expected target below also proves
    // that the two are joined with a single slash.
    auto b = client(server.url() + "/zuzor/");
    ASSERT_TRUE(b);
    // The slash in the id must be sent as %2F. Sent as it is, it would split the id into two path
    // segments and name another address.
    ASSERT_TRUE(b->get("users", "a b/c"));
    // Given as sort, q, limit, but expected on the wire as limit, q, sort. In the query a space
    // becomes a plus sign and the ampersand %26, whereas in a path a space is %20.
    ASSERT_TRUE(b->list("roles", Query{{"sort", "-name"}, {"q", "a b&c"}, {"limit", "5"}}));
    ASSERT_TRUE(b->create("roles", Json{{"name", "r"}}));
    ASSERT_TRUE(b->update("roles", "r1", Json{{"name", "s"}}));
    ASSERT_TRUE(b->delete_("roles", "r1"));
    ASSERT_TRUE(b->action("jobs", "j1", "cancel", Json::object()));
    ASSERT_TRUE(b->run("jobs.counts", Json{{"group", "g"}}));
    // There is no address of its own for this: it is sent as the command auth.whoami, with an
    // empty object as its arguments.
    ASSERT_TRUE(b->whoami());
    ASSERT_TRUE(b->search("roads and rivers", 7));
    ASSERT_TRUE(b->describe("auth.login"));
    ASSERT_TRUE(b->meta());
    ASSERT_TRUE(b->overview());
    auto text = b->catalog();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "RESOURCES (name: title)\n");

    auto seen = server.requests();
    // One entry for each call above, in the same order; the body checks further down pick requests
    // by their position in this list.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", "/zuzor/api/v1/users/a%20b%2Fc"},
        {"GET", "/zuzor/api/v1/roles?limit=5&q=a+b%26c&sort=-name"},
        {"POST", "/zuzor/api/v1/roles"},
        {"PATCH", "/zuzor/api/v1/roles/r1"},
        {"DELETE", "/zuzor/api/v1/roles/r1"},
        {"POST", "/zuzor/api/v1/jobs/j1/actions/cancel"},
        {"POST", "/zuzor/api/v1/commands/jobs.counts"},
        {"POST", "/zuzor/api/v1/commands/auth.whoami"},
        {"GET", "/zuzor/api/v1/search?q=roads+and+rivers&limit=7"},
        {"GET", "/zuzor/api/v1/describe/auth.login"},
        {"GET", "/zuzor/api/v1/meta"},
        {"GET", "/zuzor/api/v1/overview"},
        {"GET", "/zuzor/api/v1/catalog"},
    };
    // Stops the test on a mismatch, since the loop indexes both lists by the same number. It also
    // shows that no call sent a second request.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, expected[i].first) << i;
        EXPECT_EQ(seen[i].target, expected[i].second) << i;
        EXPECT_EQ(seen[i].headers["authorization"], "Bearer t") << i;
        EXPECT_EQ(seen[i].headers["user-agent"], "vuo-space-client/0.2.0") << i;
    }
    EXPECT_EQ(Json::parse(seen[2].body), Json({{"name", "r"}}));
    EXPECT_EQ(seen[2].headers["content-type"], "application/json");
    EXPECT_EQ(Json::parse(seen[3].body), Json({{"name", "s"}}));
    // Position 7 is whoami. Its body has to be a real "{}", because an empty body would not parse;
    // the DELETE at position 4 carries no body at all.
    EXPECT_EQ(Json::parse(seen[7].body), Json::object());
    EXPECT_TRUE(seen[4].body.empty());

    // Without a token no Authorization header is sent.
    auto anonymous = client(server.url(), std::nullopt);
    ASSERT_TRUE(anonymous->meta());
    EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
}

TEST(CliRemoteTest, TransportFailuresAreUnavailableOrInternal) {
    // Each id stands for one kind of trouble: a redirect, a gateway's HTML page, a success that is
    // not JSON, and an answer that breaks off. Any other target gets a proper 404.
    LoopbackServer server([](const SeenRequest& r) -> CannedAnswer {
        if (r.target == "/api/v1/users/moved") {
            CannedAnswer a = testing::json_answer(301, "");
            a.headers = {"Location: /api/v1/users/elsewhere"};
            return a;
        }
        if (r.target == "/api/v1/users/gateway") {
            CannedAnswer a = testing::json_answer(502, "<html><body>Bad gateway</body></html>");
            a.content_type = "text/html";
            return a;
        }
        if (r.target == "/api/v1/users/garbled") return testing::json_answer(200, "<html>not json</html>");
        if (r.target == "/api/v1/users/short") {
            CannedAnswer a = testing::json_answer(200, "{\"id\": ");
            a.cut_short = true;
            return a;
        }
        return testing::json_answer(404, R"({"error": {"code": "not_found", "message": "not found"}})");
    });
    auto b = client(server.url());
    auto moved = b->get("users", "moved");
    // The redirect is not followed but reported as an ordinary unexpected status; the loop over
    // the requests below confirms that its Location was not asked for.
    EXPECT_EQ(moved.error().kind, ErrorKind::internal);
    EXPECT_EQ(moved.error().message, "the server answered with status 301");
    auto gateway = b->get("users", "gateway");
    EXPECT_EQ(gateway.error().kind, ErrorKind::internal);
    EXPECT_EQ(gateway.error().message, "the server answered with status 502");
    auto garbled = b->get("users", "garbled");
    // The status was 200, so there is no server error to report; an unreadable success counts as
    // unavailable, unlike the HTML page with status 502 above.
    EXPECT_EQ(garbled.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(garbled.error().message, "the server gave an answer this program cannot read");
    auto missing = b->get("users", "nosuch");
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    auto cut = b->get("users", "short");
    EXPECT_EQ(cut.error().kind, ErrorKind::unavailable);
    // Only the beginning is compared, because the text after it describes the transport failure
    // and is not fixed here.
    EXPECT_EQ(cut.error().message.rfind("the request to " + server.url() + " failed: ", 0), 0u) << cut.error().message;
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/api/v1/users/elsewhere");

    std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    auto nobody = client(dead)->meta();
    // With no connection at all the message differs from that of a broken answer: it names the
    // address and asks whether the server runs.
    EXPECT_EQ(nobody.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(nobody.error().message, "cannot reach the Vuo Zurur server at " + dead + ". Is it running?");
}

TEST(CliRemoteTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    LoopbackServer server([](const SeenRequest&) { return testing::json_answer(200, "{}"); });
    // The proxy address leads nowhere, so a client that obeyed any of these variables would fail
    // and the server would count no request.
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    const char* names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* n : names) ::setenv(n, dead.c_str(), 1);
    auto r = client(server.url())->meta();
    // The environment belongs to the whole process, so the variables are removed before the
    // checks, and a failed check cannot leave them behind for other tests.
    for (const char* n : names) ::unsetenv(n);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CliRemoteTest, UploadsStreamChunkedAndDownloadsStreamToTheSink) {
    std::string stored;
    // The handler keeps the uploaded body in stored and serves it again as the download of f1, so
    // the upload has to come first.
    LoopbackServer server([&](const SeenRequest& r) -> CannedAnswer {
        if (r.method == "PUT") {
            stored = r.body;
            return testing::json_answer(201, Json{{"id", "f1"}, {"name", "a b.bin"}, {"size", r.body.size()}}.dump());
        }
        if (r.target == "/api/v1/files/f1") return testing::json_answer(200, R"({"id": "f1", "name": "a b.bin", "size": 300000})");
        if (r.target == "/api/v1/files/f1/download") {
            CannedAnswer a = testing::json_answer(200, stored);
            a.content_type = "application/octet-stream";
            return a;
        }
        if (r.target == "/api/v1/files/cut") return testing::json_answer(200, R"({"id": "cut"})");
        if (r.target == "/api/v1/files/cut/download") {
            CannedAnswer a = testing::json_answer(200, "partial");
            a.cut_short = true;
            return a;
        }
        return testing::json_answer(404, R"({"error": {"code": "not_found", "message": "there is no such stored file"}})");
    });
    auto b = client(server.url());
    std::string bytes;
    // The alphabet repeats through 300000 bytes, so lost or misplaced pieces would show up in the
    // comparison.
    for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
    std::size_t pos = 0;
    // Hands out at most 7000 bytes a call, even into a larger buffer, so the upload takes at least
    // 43 reads and must cope with short ones. Once pos reaches the end the result is 0, which
    // marks the end of the data.
    ByteSource reader = [&](char* buf, std::size_t size) -> Result<std::size_t> {
        std::size_t n = std::min<std::size_t>({size, 7000, bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, buf);
        pos += n;
        return n;
    };
    auto up = b->upload("a b.bin", "application/octet-stream", std::string("my folder"), reader);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(stored, bytes);
    auto put = server.requests().back();
    EXPECT_EQ(put.target, "/api/v1/files/upload?name=a+b.bin&mime=application%2Foctet-stream&folder=my+folder");
    // upload is given no size, so the body goes out chunked and there is no Content-Length to
    // send.
    EXPECT_TRUE(put.chunked);
    EXPECT_EQ(put.headers.count("content-length"), 0u);

    std::string received;
    ByteSink sink = [&](std::string_view chunk) -> Result<void> {
        received.append(chunk);
        return {};
    };
    auto down = b->download("f1", sink);
    ASSERT_TRUE(down) << down.error().message;
    // The size comes from the JSON at /api/v1/files/f1, since the download itself is only raw
    // bytes. A download therefore gives back the file's document and sends the content to the
    // sink.
    EXPECT_EQ((*down)["size"], 300000);
    EXPECT_EQ(received, bytes);

    // The sink appends, so it is emptied first. The JSON body of the 404 must become an error and
    // not reach the sink as if it were file content.
    received.clear();
    auto missing = b->download("nope", sink);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_TRUE(received.empty());
    auto cut = b->download("cut", sink);
    EXPECT_EQ(cut.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(cut.error().message.rfind("the download was interrupted: ", 0), 0u) << cut.error().message;

    // An error from the sink ends the download, and its text is put after the same opening words
    // as a lost connection.
    ByteSink refusing = [](std::string_view) -> Result<void> { return Error{ErrorKind::internal, "disk full"}; };
    auto refused = b->download("f1", refusing);
    EXPECT_EQ(refused.error().message, "the download was interrupted: disk full");

    pos = 0;
    // Fails on the first read. The caller must see the reader's own message, not a transport
    // error.
    ByteSource failing = [](char*, std::size_t) -> Result<std::size_t> { return invalid("Input/output error"); };
    auto bad_read = b->upload("x", "text/plain", std::nullopt, failing);
    EXPECT_EQ(bad_read.error().message, "could not read the file: Input/output error");
}

TEST(CliRemoteTest, OneBackendServesSeveralThreads) {
    LoopbackServer server([](const SeenRequest& r) { return testing::json_answer(200, Json{{"path", r.target}}.dump()); });
    auto b = client(server.url());
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread changes only its own element, so no lock is
    // needed. The counts are read after the joins.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto r = b->get("roles", std::to_string(t));
                // The server echoes the path, so an answer handed to the wrong thread would not be
                // counted.
                if (r && (*r)["path"] == "/api/v1/roles/" + std::to_string(t)) ++ok[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 5) << t;
}

}  // namespace
}  // namespace vuo
