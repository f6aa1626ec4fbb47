// A streamed request body handed chunk by chunk to the route's writer on the pool.
#include "surfaces/http/download.h"
#include "surfaces/http/server_state.h"
#include "surfaces/http/upload_channel.h"

#include <boost/beast/http/buffer_body.hpp>

namespace vuo {

using namespace net;

namespace {

constexpr std::size_t kUploadPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kUploadPiecesWaiting = 4;

// What the writer ended with; set on the connection's strand.
struct WriterOutcome {
    bool finished = false;
    bool reading = false;  // the reader waits for body bytes
    std::optional<Result<Json>> result;  // none when the writer threw
};

}  // namespace

static void start_writer(HttpServer& s, const std::shared_ptr<Connection>& c, UploadStart& start,
                         const std::shared_ptr<UploadChannel>& channel, const std::shared_ptr<WriterOutcome>& outcome) {
    // Tracked: the runtime does not finish while the writer is out.
    auto tracked = asio::prefer(c->ex, asio::execution::outstanding_work.tracked);
    std::weak_ptr<Connection> weak = c;
    s.pool.submit([write = std::move(start.write), channel, outcome, tracked, weak]() mutable {
        std::optional<Result<Json>> result;
        try {
            result.emplace(write(*channel));
        } catch (...) {
        }
        write = nullptr;
        channel->writer_finished();
        asio::post(tracked, [outcome, result = std::move(result), weak]() mutable {
            outcome->finished = true;
            outcome->result = std::move(result);
            if (auto cc = weak.lock()) {
                cc->wake.cancel();
                // A writer that ended early is answered at once: the reader may be waiting for body bytes
                // the client holds back until it sees an answer.
                if (outcome->reading) {
                    beast::error_code ec;
                    cc->stream.socket().cancel(ec);
                }
            }
        });
    });
}

static asio::awaitable<void> wait_for_wake(Connection& c) {
    c.wake.expires_at(asio::steady_timer::time_point::max());
    co_await c.wake.async_wait(use_tuple);
}

asio::awaitable<HttpResponse> receive_upload(HttpServer& s, const std::shared_ptr<Connection>& cp,
                                             http::request_parser<http::empty_body>& parser,
                                             const HttpRequest& request, unsigned version, UploadStart& start,
                                             bool& body_unread) {
    Connection& c = *cp;
    auto channel = std::make_shared<UploadChannel>(kUploadPiecesWaiting);
    auto outcome = std::make_shared<WriterOutcome>();
    std::weak_ptr<Connection> weak = cp;
    auto ex = c.ex;
    channel->set_on_change([weak, ex] {
        if (auto cc = weak.lock()) asio::post(ex, [cc] { cc->wake.cancel(); });
    });
    unsigned success = start.success_status;
    start_writer(s, cp, start, channel, outcome);

    http::request_parser<http::buffer_body> bp{std::move(parser)};
    bp.body_limit(boost::none);
    auto expect = request.header("expect");
    if (!bp.is_done() && expect && version >= 11 && ascii_lower(*expect) == "100-continue") {
        bool sent = co_await write_bytes(s, c, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) channel->interrupt();
    }
    // The body is gathered into pieces of up to a MiB, so a fast upload wakes the writer once a MiB rather
    // than once a socket read; with a few pieces in the channel an upload holds a few MiB whatever its size.
    std::string piece;
    bool broken = false;
    while (!bp.is_done() && !broken && !outcome->finished) {
        if (piece.capacity() < kUploadPieceBytes) piece = channel->spare();
        piece.resize(kUploadPieceBytes);
        std::size_t filled = 0;
        while (filled < piece.size() && !bp.is_done() && !outcome->finished) {
            bp.get().body().data = piece.data() + filled;
            bp.get().body().size = piece.size() - filled;
            c.stream.expires_after(s.options.progress_timeout);
            outcome->reading = true;
            auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, bp, use_tuple);
            outcome->reading = false;
            filled = piece.size() - bp.get().body().size;
            // A full piece is answered with need_buffer. It is told by the full piece and the code's value:
            // comparing the code with the enum failed in optimised builds here, and every upload past one
            // piece then read as broken.
            bool piece_full = bp.get().body().size == 0 &&
                              ec.value() == static_cast<int>(http::error::need_buffer);
            if (ec && !piece_full) {
                broken = true;
                break;
            }
            // Only bytes already here are gathered: a writer may decide on the first of them while the
            // client holds back the rest.
            beast::error_code aec;
            if (c.buffer.size() == 0 && c.stream.socket().available(aec) == 0) break;
        }
        if (filled == 0) continue;
        piece.resize(filled);
        for (;;) {
            auto pushed = channel->try_push(piece);
            if (pushed != UploadChannel::Push::full) break;
            c.stream.expires_never();  // the writer sets the pace
            co_await wait_for_wake(c);
            if (!c.stream.socket().is_open()) {
                broken = true;
                break;
            }
        }
        piece = std::string();  // moved into the channel, or dropped with a writer that is gone
    }
    c.stream.expires_never();
    if (bp.is_done()) {
        body_unread = false;
        channel->close();
    } else {
        channel->interrupt();
    }
    // The writer runs to its end, even when the client is gone.
    while (!outcome->finished) co_await wait_for_wake(c);
    if (!outcome->result) co_return error_response(internal_error("the upload stopped unexpectedly"));
    if (!*outcome->result) co_return error_response(outcome->result->error());
    co_return json_answer(success, **outcome->result);
}

}  // namespace vuo
