// Answers whose body is produced while it is sent: the event stream and stored files.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "surfaces/http/compression.h"
#include "surfaces/http/download.h"
#include "surfaces/http/event_filter.h"
#include "surfaces/http/security_headers.h"
#include "surfaces/http/server_state.h"
#include "surfaces/http/stream_routes.h"

namespace vuo {

using namespace net;

// Sends events until the server stops, the channel closes, the rights end or a write fails. Each
// round drains the receiver first and sleeps only when nothing is queued. The result is true only
// for a HEAD request whose head was written; a stream that was opened gives false however it ends.
asio::awaitable<bool> run_event_stream(HttpServer& s, const std::shared_ptr<Connection>& c, const HttpRequest& request,
                                       unsigned version, const EventStreamStart& start) {
    HttpResponse head;
    head.status = 200;
    head.headers.emplace_back("content-type", "text/event-stream");
    head.headers.emplace_back("cache-control", "no-cache");
    security_headers(head, request.path);
    // Versions are written as 11 for HTTP/1.1. HTTP/1.0 knows no chunks, so there the end of the
    // connection marks the end of the body.
    bool chunked = version >= 11;
    Framing framing = chunked ? Framing::chunked : Framing::until_close;
    const std::string head_bytes = head_text(head, version, chunked, framing, 0);
    if (request.head) {
        bool ok = co_await write_bytes(s, *c, head_bytes);
        co_return ok;
    }

    const EventChannel& channel = s.app.engine->events;
    // Subscribed before the head is written, so the receiver already exists when the client learns
    // that the stream is open.
    EventReceiver receiver = channel.subscribe();
    // The sender wakes this stream through its strand; the stream never holds a thread while it waits.
    std::weak_ptr<Connection> weak = c;
    auto ex = c->ex;
    std::uint64_t waker = channel.add_waker([weak, ex] {
        // The weak pointer keeps the channel from holding a closed connection alive. The cancel is
        // posted because a timer must not be touched from the sender's thread while the strand
        // uses it.
        if (auto cc = weak.lock()) asio::post(ex, [cc] { cc->wake.cancel(); });
    });
    // Guards rather than calls at the end, since the coroutine has several exits. They unwind in
    // reverse order: the stream leaves the server's list, then the waker goes, then the receiver.
    struct Unwake {
        const EventChannel& channel;
        std::uint64_t id;
        ~Unwake() { channel.remove_waker(id); }
    } unwake{channel, waker};

    // User id and token id together are the key by which the rights check finds the streams to
    // end.
    HttpServer::StreamOwner owner{start.actor.user_id.value_or(""), start.actor.token_id};
    s.add_stream(c, std::move(owner));
    struct Unlist {
        HttpServer& s;
        Connection* c;
        ~Unlist() { s.remove_stream(c); }
    } unlist{s, c.get()};

    c->state = Connection::State::streaming;
    bool ok = co_await write_bytes(s, *c, head_bytes);
    if (!ok) co_return false;
    auto frame = [&](std::string_view text) { return chunked ? chunk_frame(text) : std::string(text); };
    auto quiet_until = std::chrono::steady_clock::now() + s.options.keep_alive;
    for (;;) {
        // Looked at before each read, so a stream that lost its rights stops even with events
        // still queued. rights_ended is set on this connection's strand, together with a cancel of
        // the wait below.
        if (s.stopping.load() || c->rights_ended) break;
        EventRead r = receiver.try_read();
        if (r.kind == EventRead::Kind::closed) break;
        if (r.kind == EventRead::Kind::missed) continue;  // lost to a slow reader; the client is not told
        if (r.kind == EventRead::Kind::event) {
            // Asked before the visibility filter: a change to an account or token must trigger the
            // check even when this client may not see the event.
            if (event_may_end_streams(r.event.name)) s.request_stream_check();
            if (!event_visible_to(r.event, start.actor, start.prefix)) continue;
            auto message = event_message(r.event);
            if (!message) continue;
            std::string bytes = frame(*message);
            ok = co_await write_bytes(s, *c, bytes);
            if (!ok) co_return false;
            // Only written bytes move the deadline; filtered events do not. With a keep_alive of
            // 15 s, an event sent at second 10 puts the next keep-alive at second 25.
            quiet_until = std::chrono::steady_clock::now() + s.options.keep_alive;
            continue;
        }
        if (std::chrono::steady_clock::now() >= quiet_until) {
            std::string bytes = frame(kStreamKeepAlive);
            ok = co_await write_bytes(s, *c, bytes);
            if (!ok) co_return false;
            quiet_until = std::chrono::steady_clock::now() + s.options.keep_alive;
            continue;
        }
        // The wait ends at the deadline or through a cancel, and the loop looks at everything
        // again either way, so the result is dropped. Nothing may suspend between try_read and
        // this wait: a cancel posted in between then runs after the wait has begun and still ends
        // it.
        c->wake.expires_at(quiet_until);
        co_await c->wake.async_wait(use_tuple);
    }
    // Tells a chunked client that the body ended properly; a failed write changes nothing, as the
    // stream is over.
    if (chunked) co_await write_bytes(s, *c, kLastChunk);
    co_return false;
}

namespace {

// An fd of -1 means the file could not be opened or is not a regular file.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits until the socket takes more bytes; false when nothing moved within the progress time-out.
asio::awaitable<bool> wait_writable(HttpServer& s, Connection& c) {
    auto& socket = c.stream.socket();
    asio::steady_timer limit(c.ex);
    // Both handlers run on the connection's strand; `state` tells a late time-out that the wait is over.
    struct WaitState {
        bool timed_out = false;
        bool over = false;
    };
    auto state = std::make_shared<WaitState>();
    limit.expires_after(s.options.progress_timeout);
    limit.async_wait([&socket, state](beast::error_code ec) {
        // A time-out handler already queued when the wait finished must not cancel, or it would
        // abort whatever the socket does next. The state is shared because this handler can run
        // after the coroutine's locals are gone.
        if (ec || state->over) return;
        state->timed_out = true;
        beast::error_code ignored;
        socket.cancel(ignored);
    });
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    state->over = true;
    limit.cancel();
    // Both are checked, since the time-out may have fired just as the socket became writable.
    co_return !ec && !state->timed_out;
}

// The bytes go from the page cache to the socket without passing through this process. The socket is
// non-blocking, so a full send buffer hands the thread back until it drains.
asio::awaitable<bool> send_file_range(HttpServer& s, Connection& c, int fd, std::uint64_t start, std::uint64_t length) {
    auto& socket = c.stream.socket();
    beast::error_code nb;
    socket.native_non_blocking(true, nb);
    if (nb) co_return false;
    off_t offset = static_cast<off_t>(start);
    std::uint64_t left = length;
    while (left > 0) {
        // Caps one call at 1 GiB, so 2.5 GiB needs at least three calls. sendfile may take less
        // than asked; it advances offset itself, and only left is adjusted here.
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30));
        ssize_t n = ::sendfile(socket.native_handle(), fd, &offset, step);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            bool writable = co_await wait_writable(s, c);
            if (!writable) co_return false;
            continue;
        }
        co_return false;  // a failed read, or the file shrank under us: the transfer breaks off
    }
    co_return true;
}

}  // namespace

// Opens the file on the pool, settles the head, then sends the body by one of two ways: straight
// from the file, or read in steps and compressed into chunks. False means that a write or the
// transfer failed, possibly after part of the answer went out.
asio::awaitable<bool> stream_stored_file(HttpServer& s, Connection& c, const HttpRequest& request, unsigned version,
                                         const FileAnswer& answer, bool keep_alive) {
    std::function<OpenedFile()> open_file = [path = answer.path] {
        OpenedFile f;
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f.fd < 0) return f;
        struct stat st{};
        // Checked on the open descriptor, so type and size belong to the very file that is read
        // later. A directory also opens read-only, hence the regular-file test.
        if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(f.fd);
            f.fd = -1;
            return f;
        }
        f.size = static_cast<std::uint64_t>(st.st_size);
        return f;
    };
    std::optional<OpenedFile> opened = co_await run_on_pool<OpenedFile>(s.pool, std::move(open_file));
    if (!opened || opened->fd < 0) {
        HttpResponse missing = error_response(not_found("the file's data is missing"));
        bool ok = co_await write_answer(s, c, request, version, missing, keep_alive);
        co_return ok;
    }
    // Owns the descriptor from here on, through every return below; fd is a borrowed copy.
    FdCloser closer{opened->fd};
    int fd = opened->fd;

    FileHead fh = file_answer_head(answer.name, answer.content_type, opened->size, request.header("range"));
    HttpResponse head = std::move(fh.head);
    security_headers(head, request.path);
    if (head.status == 416) {
        HttpResponse refused = error_response(416, invalid("The range asked for is outside the file."));
        // The error answer has a head of its own, so the range information is carried over from
        // the prepared one.
        refused.set_header("content-range", head.header("content-range").value_or(""));
        bool ok = co_await write_answer(s, c, request, version, refused, keep_alive);
        co_return ok;
    }

    Coding coding = Coding::none;
    // Compression is limited to whole files over HTTP/1.1: the packed length is unknown when the
    // head goes out, so chunks are needed, and a partial answer counts bytes of the stored file.
    if (!request.head && head.status == 200 && version >= 11 && worth_compressing(head, fh.length))
        coding = choose_coding(request.header("accept-encoding").value_or(""));
    auto packer = make_compressor(coding, true);
    Framing framing = Framing::length;
    if (packer) {
        head.set_header("content-encoding", coding_name(coding));
        add_vary_accept_encoding(head);
        // Ranges address the stored bytes, not the compressed body sent here.
        head.remove_header("accept-ranges");
        framing = Framing::chunked;
    }
    std::string head_bytes = head_text(head, version, keep_alive, framing, fh.length);
    bool ok = co_await write_bytes(s, c, head_bytes);
    if (!ok) co_return false;
    if (request.head) co_return true;

    if (!packer) {
        ok = co_await send_file_range(s, c, fd, fh.start, fh.length);
        co_return ok;
    }
    std::uint64_t offset = fh.start;
    std::uint64_t left = fh.length;
    while (left > 0) {
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kFileReadStep, left));
        std::function<std::string()> read_step = [fd, offset, step] {
            std::string bytes(step, '\0');
            // pread takes its own offset and leaves the file position alone, so the steps may run
            // on different pool threads.
            ssize_t n = ::pread(fd, bytes.data(), step, static_cast<off_t>(offset));
            if (n < 0) throw std::runtime_error("read failed");
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        };
        std::optional<std::string> piece = co_await run_on_pool<std::string>(s.pool, std::move(read_step));
        // A failed or short read after the head is out can only break the transfer off.
        if (!piece || piece->empty()) co_return false;
        offset += piece->size();
        left -= piece->size();
        std::string out = chunk_frame(packer->push(*piece));
        // The compressor may hold input back and return nothing, and an empty chunk would end the
        // body early. The closing chunk takes 5 bytes and a one-byte chunk 6, so the size tells
        // them apart.
        if (out.size() > kLastChunk.size()) ok = co_await write_bytes(s, c, out);
        if (!ok) co_return false;
    }
    // Flushes what the compressor still held; the closing chunk travels in the same write.
    std::string out = chunk_frame(packer->finish());
    out += kLastChunk;
    ok = co_await write_bytes(s, c, out);
    if (!ok) co_return false;
    co_return true;
}

}  // namespace vuo
