// The server's start, its thread "vuo-http" with the network threads beside it, and the bounded stop.
#include "surfaces/http/server.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kernel/engine/answer_runs.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/jobs/threads.h"
#include "kernel/registry/catalog.h"
#include "surfaces/http/routes.h"
#include "surfaces/http/server_state.h"

namespace vuo {

using namespace net;

HttpServer::HttpServer(const EngineHandle& engine, HttpServerOptions opts)
    : options(std::move(opts)),
      control(asio::make_strand(ioc)),
      acceptor(control),
      deadline(control),
      router(server_routes(options.extra_routes)),
      fallback(web_fallback_route()),
      stream_check(control) {
    app.engine = engine;
    app.rate_limits = std::make_shared<RateLimitTable>(options.clock);
    app.env = options.env ? options.env : process_env();
}

net::asio::io_context& HttpServer::connection_ioc() {
    if (more_iocs.empty()) return ioc;
    std::size_t i = next_ioc.fetch_add(1) % (more_iocs.size() + 1);
    return i == 0 ? ioc : *more_iocs[i - 1];
}

void HttpServer::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> g(connections_mutex);
    connections.insert(c);
}

void HttpServer::remove(const std::shared_ptr<Connection>& c) {
    bool last = false;
    {
        std::lock_guard<std::mutex> g(connections_mutex);
        connections.erase(c);
        last = connections.empty();
    }
    // The stop deadline holds the runtime open; once the last connection is gone it has nothing to guard.
    if (last && stopping.load()) asio::post(control, [this] { deadline.cancel(); });
}

static std::vector<std::shared_ptr<Connection>> snapshot(HttpServer& s) {
    std::lock_guard<std::mutex> g(s.connections_mutex);
    return {s.connections.begin(), s.connections.end()};
}

void HttpServer::begin_stop() {
    if (stopping.exchange(true)) return;
    beast::error_code ec;
    acceptor.close(ec);
    stream_check.cancel();
    auto open = snapshot(*this);
    for (auto& c : open) {
        asio::post(c->ex, [c] {
            // Idle connections close now, streams end; a request being served finishes first.
            if (c->state == Connection::State::idle && c->buffer.size() == 0) c->close();
            if (c->state == Connection::State::streaming) c->wake.cancel();
        });
    }
    if (open.empty()) return;
    deadline.expires_after(options.stop_deadline);
    deadline.async_wait([this](beast::error_code wait_ec) {
        if (wait_ec) return;
        for (auto& c : snapshot(*this)) asio::post(c->ex, [c] { c->close(); });
    });
}

void HttpServer::add_stream(const std::shared_ptr<Connection>& c, StreamOwner owner) {
    std::lock_guard<std::mutex> g(streams_mutex);
    streams[c.get()] = {c, std::move(owner)};
}

void HttpServer::remove_stream(Connection* c) {
    std::lock_guard<std::mutex> g(streams_mutex);
    streams.erase(c);
}

void HttpServer::request_stream_check() {
    if (check_requested.exchange(true)) return;
    asio::post(control, [this] { stream_check.cancel(); });
}

static void report_escape(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "internal error: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "internal error: a server task stopped unexpectedly\n");
    }
}

static asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer> s) {
    for (;;) {
        auto strand = asio::make_strand(s->connection_ioc());
        auto [ec, socket] = co_await s->acceptor.async_accept(strand, use_tuple);
        if (s->stopping.load()) break;
        if (ec) {
            if (!s->acceptor.is_open()) break;
            // Out of descriptors or a connection that died while queued: breathe, then go on.
            asio::steady_timer pause(s->control, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // An answer goes out as its head and then its body; without this the body's last segment waits for the
        // client's delayed acknowledgement of the head (about 40 ms on Linux).
        beast::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        auto c = std::make_shared<Connection>(std::move(socket));
        beast::error_code pec;
        auto peer = c->stream.socket().remote_endpoint(pec);
        if (!pec) {
            auto addr = peer.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
            c->client_ip = addr.to_string();
        }
        s->add(c);
        asio::co_spawn(c->ex, serve_connection(s, c), [s, c](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    std::fprintf(stderr, "internal error: %s\n", ex.what());
                } catch (...) {
                    std::fprintf(stderr, "internal error: a connection stopped unexpectedly\n");
                }
                c->close();
            }
            s->remove(c);
        });
    }
}

static void run_io(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "internal error: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "internal error: a network thread stopped unexpectedly\n");
        }
    }
}

static void http_thread_main(std::shared_ptr<HttpServer> s) {
    name_this_thread("vuo-http");
    try {
        asio::co_spawn(s->control, accept_loop(s), report_escape);
        asio::co_spawn(s->control, watch_stream_rights(s), report_escape);
        std::size_t count = s->options.io_threads;
        if (count == 0) count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
        // Each further thread runs a runtime of its own, kept running until the main one has ended: threads
        // sharing one runtime woke each other at nearly every step of every request.
        using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
        std::vector<Guard> guards;
        std::vector<std::thread> others;
        for (std::size_t i = 1; i < count; ++i) {
            auto ioc = std::make_unique<asio::io_context>(1);
            Guard guard = asio::make_work_guard(*ioc);
            try {
                others.emplace_back([s, ctx = ioc.get()] {
                    name_this_thread("vuo-http-io");
                    run_io(*ctx);
                });
            } catch (const std::system_error& e) {
                std::fprintf(stderr, "internal error: cannot start a network thread: %s\n", e.what());
                break;
            }
            guards.push_back(std::move(guard));
            s->more_iocs.push_back(std::move(ioc));
        }
        run_io(s->ioc);
        // The connections on the other runtimes have been told to close; each thread ends with its last.
        for (auto& g : guards) g.reset();
        for (auto& t : others) t.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "internal error: the web server stopped unexpectedly\n");
    }
    // Engine work that was handed over runs to its end before the engine reference goes.
    s->pool.shutdown();
    s->app.engine.reset();
}

HttpServerHandle::HttpServerHandle(std::shared_ptr<HttpServer> server, std::thread thread)
    : server_(std::move(server)), thread_(std::move(thread)) {}

HttpServerHandle::HttpServerHandle(HttpServerHandle&&) noexcept = default;

HttpServerHandle& HttpServerHandle::operator=(HttpServerHandle&& other) noexcept {
    if (this != &other) {
        stop_http_server(*this);
        server_ = std::move(other.server_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

HttpServerHandle::~HttpServerHandle() { stop_http_server(*this); }

std::uint16_t HttpServerHandle::port() const { return server_ ? server_->port : 0; }

void stop_http_server(HttpServerHandle& handle) {
    if (!handle.thread_.joinable()) return;
    // A raw pointer: a queued notice must not keep the server (and so its own runtime) alive.
    HttpServer* s = handle.server_.get();
    asio::post(s->control, [s] { s->begin_stop(); });
    handle.thread_.join();
}

static void raise_open_file_limit() {
    struct rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// "host:port", "[v6]:port"; the host may be a name.
static bool split_bind(const std::string& bind, std::string& host, std::string& port) {
    auto colon = bind.rfind(':');
    if (colon == std::string::npos) return false;
    host = bind.substr(0, colon);
    port = bind.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

static Status bind_listener(HttpServer& s, const std::string& bind) {
    auto refuse = [&](const std::string& why) { return unavailable("cannot listen on " + bind + ": " + why); };
    std::string host, port;
    if (!split_bind(bind, host, port)) return refuse("the address needs a host and a port, such as 127.0.0.1:8787");
    tcp::resolver resolver(s.ioc);
    beast::error_code ec;
    auto found = resolver.resolve(host, port, tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec) return refuse(ec.message());
    std::string last = "no address found";
    for (const auto& entry : found) {
        tcp::acceptor& a = s.acceptor;
        beast::error_code e;
        a.open(entry.endpoint().protocol(), e);
        if (!e) a.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) a.bind(entry.endpoint(), e);
        if (!e) a.listen(asio::socket_base::max_listen_connections, e);
        if (!e) {
            s.port = a.local_endpoint(e).port();
            return {};
        }
        last = e.message();
        beast::error_code ignored;
        a.close(ignored);
    }
    return refuse(last);
}

Result<HttpServerHandle> start_http_thread(const EngineHandle& engine, const std::string& bind,
                                           HttpServerOptions options) {
    auto s = std::make_shared<HttpServer>(engine, std::move(options));
    if (auto r = bind_listener(*s, bind); !r) return r.error();
    raise_open_file_limit();
    std::thread t;
    try {
        t = std::thread([s] { http_thread_main(s); });
    } catch (const std::system_error& e) {
        return internal_error(std::string("cannot start the thread vuo-http: ") + e.what());
    }
    return HttpServerHandle(std::move(s), std::move(t));
}

static void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

static void tell(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

Status serve_http(const EngineHandle& engine, HttpServerOptions options) {
    Context system{system_actor(), engine};
    // Only where the folder's work runs: a stand-by would close the owner's live answers. It tidies when it
    // takes the folder over, leaving what it works on itself.
    auto tidy_answers = [tidy = options.tidy_unfinished_answers, system] {
        if (!tidy) return;
        Status tidied;
        try {
            tidied = tidy(system);
        } catch (const std::exception& e) {
            tidied = internal_error(e.what());
        }
        if (!tidied) {
            std::string line = "could not tidy up the assistant's unfinished answers: " + tidied.error().message + "\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
    };
    if (holds_folder_lock(*engine)) tidy_answers();

    // The signals are caught from before the server exists, so an early Ctrl-C still means an orderly stop.
    asio::io_context waiting(1);
    asio::signal_set signals(waiting);
    beast::error_code sec;
    signals.add(SIGINT, sec);
    if (!sec) signals.add(SIGTERM, sec);
    bool can_wait = !sec;

    auto handle = start_http_thread(engine, engine->config.bind, std::move(options));
    if (!handle) {
        // Nothing to serve: the job threads go too, so the process ends without a joinable thread left.
        stop_job_threads(*engine);
        return handle.error();
    }
    say(std::string(kAppName) + " " + kAppVersion + " is running. Open " + engine->config.public_url + "\n");
    // Only a server with job threads can ever take the folder over; without them there is nothing to say.
    if (engine->config.workers > 0) {
        notify_when_folder_taken(
            *engine,
            [] {
                tell("Another process holds this data folder; this server answers requests but runs no background "
                     "work until that process stops.\n");
            },
            [tidy_answers] {
                tell("This server now runs the background work.\n");
                tidy_answers();
            });
    }

    if (can_wait) {
        signals.async_wait([](beast::error_code, int) {});
        try {
            waiting.run();
        } catch (...) {
        }
        waiting.restart();
    }
    say("Stopping...\n");
    // Mail still being sent gets until this long after the stop began.
    auto mail_deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(kMailExitWaitSeconds));

    // A second signal while the stop is under way ends the process at once.
    std::thread watcher;
    if (can_wait) {
        signals.async_wait([](beast::error_code ec, int) {
            if (ec) return;
            std::fflush(stdout);
            std::_Exit(130);
        });
        try {
            watcher = std::thread([&waiting] {
                try {
                    waiting.run();
                } catch (...) {
                }
            });
        } catch (const std::system_error&) {
        }
    }
    // The server first, so that no request can start engine work, then the job threads.
    stop_http_server(*handle);
    stop_job_threads(*engine);
    // The stop flag is set: the assistant's answers write what they have and end.
    wait_for_answer_runs_until(*engine, mail_deadline);
    wait_for_mail_senders_until(*engine, mail_deadline);
    if (watcher.joinable()) {
        asio::post(waiting, [&signals] {
            beast::error_code ignored;
            signals.cancel(ignored);
        });
        watcher.join();
    }
    return {};
}

}  // namespace vuo
