#pragma once
// The HTTP server of `vuo serve`: its thread "vuo-http", the banner, the wait for Ctrl-C and the bounded stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "surfaces/http/rate_limit.h"
#include "surfaces/http/router.h"

namespace vuo {

using namespace std::chrono_literals;

// The intervals are options so that in-process tests can shorten them.
struct HttpServerOptions {
    std::chrono::milliseconds keep_alive = 15s;       // a comment on an event stream that had nothing to send
    std::chrono::milliseconds stop_deadline = 10s;    // what is still open then is closed
    std::chrono::milliseconds stream_check = 5s;      // open streams' people and tokens are checked again
    std::chrono::milliseconds head_timeout = 30s;     // a request head must arrive within this
    std::chrono::milliseconds idle_timeout = 60s;     // a keep-alive connection waiting for its next request
    std::chrono::milliseconds progress_timeout = 60s; // a body or answer that moves no byte for this long
    std::chrono::milliseconds linger = 2s;            // reading what a refused client still sends
    std::size_t io_threads = 0;                        // 0: max(2, cores)
    MonotonicClock clock;                             // rate-limit windows; the steady clock when empty
    EnvLookup env;                                    // VUO_WEB_DIR; the process environment when empty
    // Marks the assistant answers a crash left unfinished. Empty: there is nothing to tidy.
    std::function<Status(const Context&)> tidy_unfinished_answers;
    std::vector<Route> extra_routes;                  // more table rows (the tile route, tests)
};

struct HttpServer;

// What start_http_thread gives the main thread. Dropping it stops the server and joins its thread.
class HttpServerHandle {
public:
    HttpServerHandle(std::shared_ptr<HttpServer> server, std::thread thread);
    HttpServerHandle(HttpServerHandle&&) noexcept;
    HttpServerHandle& operator=(HttpServerHandle&&) noexcept;
    ~HttpServerHandle();

    std::uint16_t port() const;  // the bound port (tests bind port 0)

private:
    friend void stop_http_server(HttpServerHandle& handle);
    std::shared_ptr<HttpServer> server_;
    std::thread thread_;
};

// Binds `bind` ("host:port") and starts "vuo-http"; returns once the thread exists.
Result<HttpServerHandle> start_http_thread(const EngineHandle& engine, const std::string& bind,
                                           HttpServerOptions options = {});

// Starts the orderly stop and waits for the thread: new connections are refused at once, event streams
// end, requests in progress finish; whatever is still open after the stop deadline is closed; engine work
// already handed to the pool runs to its end.
void stop_http_server(HttpServerHandle& handle);

// The whole server run of `vuo serve` on an opened engine: tidy-up, bind, banner, wait for SIGINT or
// SIGTERM, "Stopping...", stop. A second signal during the stop ends the process with status 130.
Status serve_http(const EngineHandle& engine, HttpServerOptions options = {});

}  // namespace vuo
