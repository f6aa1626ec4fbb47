/*
 * Answers HTTP requests on the loopback address with a fixed JSON body. The constructor binds,
 * queues the accept coroutine and starts the threads; each accepted connection then gets its own
 * session coroutine, which loops until an error or the client's wish to close. All coroutines
 * share one io_context, which the destructor stops before joining.
 */
#pragma once
// The smallest server the network library makes: coroutines on as many threads as the real server uses,
// keep-alive, every request answered 200 {"ok":true,"version":"0.2.0"}. The reference for the server's cost.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "surfaces/http/beast.h"

#include <boost/asio/detached.hpp>
#include <boost/beast/http/write.hpp>

namespace vuo::bench {

// hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that.
inline std::size_t http_io_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

class HelloServer {
public:
    explicit HelloServer(std::uint16_t port = 0)
        : acceptor_(ioc_, net::tcp::endpoint(net::asio::ip::make_address("127.0.0.1"), port)) {
        // Read back from the socket because port 0 lets the system choose.
        port_ = acceptor_.local_endpoint().port();
        // Queued before the threads start: run() returns at once on a context without work.
        net::asio::co_spawn(ioc_, accept(), net::asio::detached);
        for (std::size_t i = 0; i < http_io_threads(); ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~HelloServer() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    net::asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(net::asio::make_strand(ioc_), net::use_tuple);
            if (ec) co_return;
            // Taken before the call below, as the order in which arguments are evaluated isn't
            // fixed and the socket may already be moved from.
            auto ex = socket.get_executor();
            net::asio::co_spawn(ex, session(std::move(socket)), net::asio::detached);
        }
    }
    static net::asio::awaitable<void> session(net::tcp::socket socket) {
        namespace http = net::http;
        net::beast::tcp_stream stream(std::move(socket));
        // Lives across requests, since a read may already hold bytes of the next one.
        net::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::empty_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, net::use_tuple);
            if (ec) co_return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = R"({"ok":true,"version":"0.2.0"})";
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, net::use_tuple);
            if (wec || !req.keep_alive()) co_return;
        }
    }
    net::asio::io_context ioc_;
    net::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace vuo::bench
