#pragma once
// A real server on 127.0.0.1 and a free port over a test-kit engine, with short intervals.
#include <memory>

#include "kernel/testkit/testkit.h"
#include "surfaces/http/server.h"
#include "tests/surfaces/http/http_client.h"

namespace vuo::testing {

struct TestServer {
    TestKit kit;
    std::unique_ptr<HttpServerHandle> handle;
    std::uint16_t port = 0;

    void stop() {
        if (handle) stop_http_server(*handle);
    }
    ~TestServer() { handle.reset(); }
};

// Intervals short enough for tests; callers change what they need.
HttpServerOptions quick_options();

std::unique_ptr<TestServer> start_test_server(HttpServerOptions options = quick_options(), const RegisterFn& extra = {});

// A route for tests: GET unless told otherwise, its body buffered for POST and PUT.
Route test_route(std::string methods_csv, std::string pattern, Handler handler,
                 std::optional<std::uint64_t> limit = kRouterBodyLimit);

// The "error"."message" of a JSON error answer, or a note saying there was none.
std::string message_of(const HttpResult& r);

// POST /api/v1/auth/login; the session token, or "" when the sign-in failed.
std::string sign_in(std::uint16_t port, const std::string& email, const std::string& password);
inline std::vector<std::string> with_token(const std::string& token) { return {"authorization: Bearer " + token}; }

// A loopback port nothing listens on just now.
std::uint16_t free_port();

// The names of this process's threads.
std::vector<std::string> thread_names();

}  // namespace vuo::testing
