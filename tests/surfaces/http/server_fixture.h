#pragma once
// A real server on 127.0.0.1 and a free port over a test-kit engine, with short intervals.
#include <memory>

#include "kernel/testkit/testkit.h"
#include "surfaces/http/server.h"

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

// The names of this process's threads.
std::vector<std::string> thread_names();

}  // namespace vuo::testing
