#pragma once
// The server's running state and the pieces its connection code shares. Only surfaces/http includes this.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "surfaces/http/beast.h"
#include "surfaces/http/blocking_pool.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"
#include "surfaces/http/server.h"

namespace vuo {

struct Connection {
    explicit Connection(net::tcp::socket socket);
    net::asio::any_io_executor ex;  // the connection's strand
    net::beast::tcp_stream stream;
    net::beast::flat_buffer buffer;
    net::asio::steady_timer wake;  // an event stream waits here for events, its keep-alive or the stop
    enum class State { idle, busy, streaming } state = State::idle;
    std::string client_ip;
    bool rights_ended = false;  // the stream's person or token lost the right to it

    void close();
};

struct HttpServer {
    HttpServer(const EngineHandle& engine, HttpServerOptions options);

    HttpServerOptions options;
    net::asio::io_context ioc;
    // One more runtime per further network thread; connections are spread over these and `ioc`, so a
    // connection's steps all run on one thread instead of being handed between threads (set before the
    // threads start, then only read).
    std::vector<std::unique_ptr<net::asio::io_context>> more_iocs;
    std::atomic<std::size_t> next_ioc{0};
    net::asio::io_context& connection_ioc();
    net::asio::strand<net::asio::io_context::executor_type> control;  // acceptor, stop and deadline
    net::tcp::acceptor acceptor;
    net::asio::steady_timer deadline;
    AppState app;
    Router router;
    Route fallback;
    BlockingPool pool;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;

    std::mutex connections_mutex;
    std::set<std::shared_ptr<Connection>> connections;

    // Open event streams by who opened them, checked again now and then and after account changes.
    using StreamOwner = std::pair<std::string, std::optional<std::string>>;  // user, token
    std::mutex streams_mutex;
    std::map<Connection*, std::pair<std::weak_ptr<Connection>, StreamOwner>> streams;
    net::asio::steady_timer stream_check;  // on `control`
    std::atomic<bool> check_requested{false};

    void add(const std::shared_ptr<Connection>& c);
    void remove(const std::shared_ptr<Connection>& c);
    void begin_stop();  // on `control`
    void add_stream(const std::shared_ptr<Connection>& c, StreamOwner owner);
    void remove_stream(Connection* c);
    // Any thread; many requests before the check runs make one check.
    void request_stream_check();
};

// Every stream-check interval, and soon after a request, ends the streams whose owners lost their rights.
net::asio::awaitable<void> watch_stream_rights(std::shared_ptr<HttpServer> s);

// The life of one connection: requests one after another until it closes.
net::asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> c);

// Runs `work` on the pool; none when it threw. The coroutine resumes on its own executor.
// The coroutines here take their arguments by reference (the caller's frame keeps them): g++ 12 has faults
// with by-value coroutine parameters and temporaries around co_await.
template <class T>
net::asio::awaitable<std::optional<T>> run_on_pool(BlockingPool& pool, std::function<T()>&& work) {
    auto ex = co_await net::asio::this_coro::executor;
    auto initiation = [&pool, ex](auto handler, std::function<T()> fn) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Tracked: the runtime does not finish while pool work is out.
        auto tracked = net::asio::prefer(ex, net::asio::execution::outstanding_work.tracked);
        pool.submit([shared, tracked, fn = std::move(fn)]() mutable {
            std::optional<T> out;
            try {
                out.emplace(fn());
            } catch (...) {
            }
            fn = nullptr;
            net::asio::post(tracked, [shared, out = std::move(out)]() mutable { (*shared)(std::move(out)); });
        });
    };
    // Named steps, no temporaries inside the co_await: g++ 12 can destroy those twice.
    auto op = net::asio::async_initiate<decltype(net::asio::use_awaitable), void(std::optional<T>)>(
        std::move(initiation), net::asio::use_awaitable, std::move(work));
    std::optional<T> result = co_await std::move(op);
    co_return result;
}

// How an answer's body is delimited.
enum class Framing { length, chunked, until_close, none };

// Status line and headers. Framing and connection headers are written here, not taken from the answer.
std::string head_text(const HttpResponse& response, unsigned version, bool keep_alive, Framing framing,
                      std::uint64_t length);
std::string chunk_frame(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes all bytes; each step that moves nothing within the progress time-out ends the connection.
net::asio::awaitable<bool> write_bytes(HttpServer& s, Connection& c, std::string_view bytes);
// The two one after the other, gathered into the same writes.
net::asio::awaitable<bool> write_bytes(HttpServer& s, Connection& c, std::string_view first, std::string_view second);

// Security headers and compression applied, then written. False when the connection broke.
net::asio::awaitable<bool> write_answer(HttpServer& s, Connection& c, const HttpRequest& request, unsigned version,
                                        HttpResponse& response, bool keep_alive);

// Streams until the stop, the end of the engine's channel or a broken connection; the connection then closes.
net::asio::awaitable<bool> run_event_stream(HttpServer& s, const std::shared_ptr<Connection>& c,
                                            const HttpRequest& request, unsigned version, const EventStreamStart& start);

// Feeds the request body to the route's writer on the pool and answers what it gives. `body_unread` is
// cleared once the body has been read to its end.
net::asio::awaitable<HttpResponse> receive_upload(HttpServer& s, const std::shared_ptr<Connection>& c,
                                                  net::http::request_parser<net::http::empty_body>& parser,
                                                  const HttpRequest& request, unsigned version,
                                                  UploadStart& start, bool& body_unread);

// One stored file with ranges; false when the connection must close.
net::asio::awaitable<bool> stream_stored_file(HttpServer& s, Connection& c, const HttpRequest& request,
                                              unsigned version, const FileAnswer& answer, bool keep_alive);

}  // namespace vuo
