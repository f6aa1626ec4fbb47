// One connection: read a request head, route it, read its body where the route wants it, run the handler
// (its engine work on the pool), answer, and keep the connection for the next request or close it.
#include <array>
#include <cstdio>
#include <exception>

#include "surfaces/http/compression.h"
#include "surfaces/http/security_headers.h"
#include "surfaces/http/server_state.h"

namespace vuo {

using namespace net;

inline constexpr std::size_t kHeadLimit = 64 * 1024;

Connection::Connection(tcp::socket socket)
    : ex(socket.get_executor()), stream(std::move(socket)), wake(ex) {}

void Connection::close() {
    beast::error_code ec;
    stream.socket().close(ec);
    wake.cancel();
}

static void sanitize_into(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') continue;  // a header never spills into the next one
        out.push_back(c);
    }
}

std::string head_text(const HttpResponse& response, unsigned version, bool keep_alive, Framing framing,
                      std::uint64_t length) {
    // Sized once: grown append by append, the head was copied several times over.
    std::size_t size = 96;
    for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(response.status);
    out += ' ';
    out += http::obsolete_reason(static_cast<http::status>(response.status));
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
        if (name == "content-length" || name == "transfer-encoding" || name == "connection") continue;
        sanitize_into(out, name);
        out += ": ";
        sanitize_into(out, value);
        out += "\r\n";
    }
    if (framing == Framing::length) {
        out += "content-length: ";
        out += std::to_string(length);
        out += "\r\n";
    }
    if (framing == Framing::chunked) out += "transfer-encoding: chunked\r\n";
    if (version >= 11 && !keep_alive) out += "connection: close\r\n";
    if (version < 11 && keep_alive) out += "connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::string chunk_frame(std::string_view data) {
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<std::size_t>(n));
    out.append(data);
    out += "\r\n";
    return out;
}

asio::awaitable<bool> write_bytes(HttpServer& s, Connection& c, std::string_view first, std::string_view second) {
    while (!first.empty() || !second.empty()) {
        c.stream.expires_after(s.options.progress_timeout);
        std::size_t from_first = std::min<std::size_t>(first.size(), 1u << 20);
        std::size_t from_second = std::min<std::size_t>(second.size(), (1u << 20) - from_first);
        std::array<asio::const_buffer, 2> parts{asio::buffer(first.data(), from_first),
                                                asio::buffer(second.data(), from_second)};
        auto [ec, n] = co_await c.stream.async_write_some(parts, use_tuple);
        if (ec) co_return false;
        std::size_t moved = std::min(n, first.size());
        first.remove_prefix(moved);
        second.remove_prefix(n - moved);
    }
    c.stream.expires_never();
    co_return true;
}

asio::awaitable<bool> write_bytes(HttpServer& s, Connection& c, std::string_view bytes) {
    co_return co_await write_bytes(s, c, bytes, std::string_view());
}

static bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

asio::awaitable<bool> write_answer(HttpServer& s, Connection& c, const HttpRequest& request, unsigned version,
                                   HttpResponse& response, bool keep_alive) {
    security_headers(response, request.path);
    bool bodiless = bodiless_status(response.status);
    if (!request.head && !bodiless) compress_answer(response, choose_coding(request.header("accept-encoding").value_or("")));
    std::string_view payload = response.payload();
    std::string head = head_text(response, version, keep_alive, bodiless ? Framing::none : Framing::length, payload.size());
    // Head and body in one gathered write: the body is not copied behind the head.
    if (request.head || bodiless) payload = {};
    bool ok = co_await write_bytes(s, c, head, payload);
    co_return ok;
}

// After an answer that left body bytes unread: close our side of the sending, then take in and drop what
// the client still sends for a while, so that it reads our answer rather than a reset.
static asio::awaitable<void> linger(HttpServer& s, Connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    auto until = std::chrono::steady_clock::now() + s.options.linger;
    std::array<char, 16384> junk;
    while (std::chrono::steady_clock::now() < until) {
        c.stream.expires_at(until);
        auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(junk), use_tuple);
        if (rec) break;
    }
}

static HttpResponse body_too_large() {
    return error_response(413, invalid("Failed to buffer the request body: length limit exceeded"));
}

// Only "chunked" alone is understood. With any other coding the parser would end the body somewhere other
// than the sender meant, and the bytes after that would be read as the next request: a request smuggled past
// a proxy that reads the coding its own way.
static bool transfer_coding_understood(const http::request_parser<http::empty_body>& parser) {
    int seen = 0;
    for (const auto& f : parser.get()) {
        if (f.name() != http::field::transfer_encoding) continue;
        if (++seen > 1) return false;
        std::string_view value(f.value().data(), f.value().size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (ascii_lower(value) != "chunked") return false;
    }
    return true;
}

static HttpRequest request_from(const http::request_parser<http::empty_body>& parser, const Connection& c) {
    const auto& m = parser.get();
    HttpRequest req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : m) req.headers.emplace_back(ascii_lower(f.name_string()), std::string(f.value()));
    req.client_ip = c.client_ip;
    req.head = req.method == "HEAD";
    return req;
}

static asio::awaitable<Outcome> run_handler(HttpServer& s, Connection& c, const Route& route, HttpRequest& req) {
    std::optional<Reply> reply;
    try {
        reply.emplace(route.handler(s.app, req));
    } catch (...) {
        reply.reset();
    }
    if (!reply) co_return Outcome(error_response(internal_error("a request handler stopped unexpectedly")));
    if (auto* work = std::get_if<BlockingWork>(&reply->next)) {
        c.stream.expires_never();  // no time-out runs while the pool works
        std::function<Outcome()> job = std::move(*work);
        std::optional<Outcome> done = co_await run_on_pool<Outcome>(s.pool, std::move(job));
        if (!done) co_return Outcome(error_response(internal_error("a request handler stopped unexpectedly")));
        co_return std::move(*done);
    }
    co_return std::move(std::get<Outcome>(reply->next));
}

// The parser is fed what has arrived until the head is whole: a client may send it in as many pieces as it
// likes, within the head time-out for the whole head and the 64 KiB limit (header_limit past it).
static asio::awaitable<beast::error_code> read_head(HttpServer& s, Connection& c,
                                                   http::request_parser<http::empty_body>& hp) {
    c.stream.expires_after(s.options.head_timeout);
    for (;;) {
        beast::error_code ec;
        if (c.buffer.size() > 0) {
            std::size_t used = hp.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (!ec && hp.is_header_done()) co_return ec;
            if (ec && ec != http::error::need_more) co_return ec;
        }
        auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(16384), use_tuple);
        if (rec) {
            if (rec == asio::error::eof && hp.got_some()) {
                beast::error_code partial = http::error::partial_message;
                co_return partial;
            }
            co_return rec;
        }
        c.buffer.commit(n);
    }
}

// One request and its answer; true when the connection stays open for the next one.
static asio::awaitable<bool> serve_one(const std::shared_ptr<HttpServer>& sp, const std::shared_ptr<Connection>& cp) {
    HttpServer& s = *sp;
    Connection& c = *cp;
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kHeadLimit);
    hp.body_limit(boost::none);  // each route sets its own limit once the head is routed
    hp.eager(false);             // the head only; the body is read where the route wants it
    beast::error_code ec = co_await read_head(s, c, hp);
    if (ec) {
        HttpRequest none;
        none.path = "/";
        std::optional<HttpResponse> refusal;
        if (ec == http::error::header_limit)
            refusal = error_response(431, invalid("Request Header Fields Too Large"));
        else if (ec != beast::error::timeout && ec != asio::error::eof && ec != http::error::end_of_stream &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
            refusal = error_response(invalid("Bad Request: " + ec.message()));
        if (refusal) {
            HttpResponse answer = std::move(*refusal);
            co_await write_answer(s, c, none, 11, answer, false);
            co_await linger(s, c);
        }
        co_return false;
    }
    HttpRequest req = request_from(hp, c);
    unsigned version = hp.get().version();
    if (!transfer_coding_understood(hp)) {
        // Nothing after this head is read as a request: the answer goes out and the connection closes.
        HttpResponse answer = error_response(501, invalid("This server only accepts the chunked transfer coding."));
        co_await write_answer(s, c, req, version, answer, false);
        co_await linger(s, c);
        co_return false;
    }
    bool keep = hp.get().keep_alive();
    bool body_unread = !hp.is_done();
    bool chunked = hp.chunked();
    auto content_length = hp.content_length();

    std::optional<HttpResponse> early;
    const Route* route = nullptr;
    RouteMatch match = s.router.match(req.method, req.path);
    switch (match.kind) {
        case RouteMatch::Kind::route:
            route = match.route;
            req.params = std::move(match.params);
            break;
        case RouteMatch::Kind::fallback: route = &s.fallback; break;
        case RouteMatch::Kind::wrong_method: {
            HttpResponse r = error_response(
                405, invalid("This address does not take " + req.method + ". It takes " + match.allow + "."));
            r.headers.emplace_back("allow", match.allow);
            early = std::move(r);
            break;
        }
        case RouteMatch::Kind::bad_path: early = error_response(invalid("Invalid URL: " + match.problem)); break;
    }

    if (!early && route->body == BodyMode::streamed && body_unread && content_length && route->body_limit &&
        *content_length > *route->body_limit)
        early = body_too_large();
    if (!early && route->body == BodyMode::buffered && body_unread) {
        const auto& limit = route->body_limit;
        if (content_length && limit && *content_length > *limit) {
            early = body_too_large();
        } else {
            auto expect = req.header("expect");
            if (expect && version >= 11 && ascii_lower(*expect) == "100-continue" && (chunked || content_length.value_or(0) > 0)) {
                bool sent = co_await write_bytes(s, c, "HTTP/1.1 100 Continue\r\n\r\n");
                if (!sent) co_return false;
            }
            http::request_parser<http::string_body> bp{std::move(hp)};
            if (limit) bp.body_limit(*limit);
            else bp.body_limit(boost::none);
            while (!bp.is_done()) {
                c.stream.expires_after(s.options.progress_timeout);
                auto [bec, bn] = co_await http::async_read_some(c.stream, c.buffer, bp, use_tuple);
                if (!bec) continue;
                if (bec == http::error::body_limit)
                    early = body_too_large();
                else
                    early = error_response(invalid("Failed to buffer the request body: " + bec.message()));
                break;
            }
            if (bp.is_done()) {
                req.body = std::move(bp.get().body());
                body_unread = false;
            }
        }
    }

    // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
    Outcome outcome;
    if (early) outcome = std::move(*early);
    else outcome = co_await run_handler(s, c, *route, req);
    if (auto* upload = std::get_if<UploadStart>(&outcome)) {
        // Only a streamed route still holds its parser with the body unread.
        HttpResponse answer;
        if (route && route->body == BodyMode::streamed)
            answer = co_await receive_upload(s, cp, hp, req, version, *upload, body_unread);
        else
            answer = error_response(internal_error("an upload answer came from a route that reads its body whole"));
        outcome = std::move(answer);
    }
    keep = keep && !body_unread && !s.stopping.load();

    bool ok = true;
    if (auto* res = std::get_if<HttpResponse>(&outcome)) {
        ok = co_await write_answer(s, c, req, version, *res, keep);
    } else if (auto* st = std::get_if<EventStreamStart>(&outcome)) {
        ok = co_await run_event_stream(s, cp, req, version, *st);
        if (!req.head) keep = false;
    } else if (auto* file = std::get_if<FileAnswer>(&outcome)) {
        ok = co_await stream_stored_file(s, c, req, version, *file, keep);
    }
    if (!ok) co_return false;
    if (!keep) {
        if (body_unread) co_await linger(s, c);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer> s, std::shared_ptr<Connection> c) {
    bool first = true;
    for (;;) {
        c->state = Connection::State::idle;
        if (s->stopping.load()) break;
        if (c->buffer.size() == 0) {
            // The first request's head has the head time; a kept connection waits idle for the next.
            c->stream.expires_after(first ? s->options.head_timeout : s->options.idle_timeout);
            auto [ec, n] = co_await c->stream.async_read_some(c->buffer.prepare(8192), use_tuple);
            if (ec) break;
            c->buffer.commit(n);
        }
        first = false;
        c->state = Connection::State::busy;
        bool again = co_await serve_one(s, c);
        if (!again) break;
    }
    c->close();
}

}  // namespace vuo
