/*
 * Runs a small HTTP/1.1 server on loopback for tests. The serve functions bind a socket and start
 * one accepting thread, which hands each connection to a detached thread; that thread reads one
 * request, logs it, calls the responder, answers and closes. The log is held by shared pointer, so
 * it outlives the FakePeer while a connection thread still runs, and its mutex guards both the
 * requests and the count of cut answers. Setting the stop flag ends the accepting loop, which then
 * closes the listener.
 */
#include "kernel/testkit/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kernel/net/private_urls.h"
#include "kernel/numbers.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Aborts instead of throwing because it is also called on the accepting thread, where an exception
// would have no caller to reach.
[[noreturn]] void fail_step(const char* step) {
    std::fprintf(stderr, "fake peer: %s failed\n", step);
    std::fflush(stderr);
    std::abort();
}

// Invalid UTF-8 becomes U+FFFD, one for each maximal broken piece.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        if (next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
            continue;
        }
        // The position is set again from start, so it does not matter where the failed read left
        // it. A lead byte takes its continuation bytes along, four bytes at most; a stray
        // continuation byte stands alone. E2 82 41 gives one U+FFFD, then "A".
        pos = start + 1;
        while (pos < bytes.size() && pos < start + 4 && (static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0xC0)
            ++pos;
        out.append("\xEF\xBF\xBD");
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_header_lines(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& line : lines) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        headers.emplace_back(std::string(trim_white(std::string_view(line).substr(0, colon))),
                             std::string(trim_white(std::string_view(line).substr(colon + 1))));
    }
    return headers;
}

// The first Content-Length decides, in whatever letter case; one that is missing or does not parse
// counts as no body.
std::uint64_t expected_body_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (ascii_lower(name) != "content-length") continue;
        auto n = parse_uint64_text(value);
        return n ? *n : 0;
    }
    return 0;
}

std::vector<std::string> split_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With <=, an empty head still gives one empty line, which the connection handler needs when
    // it calls lines.front().
    while (start <= head.size()) {
        auto nl = head.find('\n', start);
        std::string line = head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::string current;
    while (pos < line.size()) {
        std::size_t start = pos;
        auto cp = next_code_point(line, pos);
        // A byte that does not decode is stepped over singly and kept as part of the word.
        if (!cp) pos = start + 1;
        if (cp && is_white_space(*cp)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.append(line, start, pos - start);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; a SIGPIPE would end the whole test program.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void handle_fake_connection(int fd, std::shared_ptr<RequestLog> log, FakeResponder responder) {
    // Makes recv wait for data, whatever mode the accepted socket came with.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The five seconds apply to each recv, not to the whole request; a client that falls silent
    // cannot hold the thread for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::string buffer;
    char piece[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        // A client that closes or times out before its head is complete is dropped without being
        // logged.
        if (n <= 0) {
            ::close(fd);
            return;
        }
        // The four-byte end mark may be split between two reads, so the search starts three bytes
        // before the new piece: with 10 bytes held it starts at 7.
        std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(piece, static_cast<std::size_t>(n));
        head_end = buffer.find("\r\n\r\n", from);
    }

    RecordedRequest request;
    auto lines = split_lines(lossy_utf8(std::string_view(buffer).substr(0, head_end)));
    auto first = words(lines.front());
    if (first.size() > 0) request.method = first[0];
    if (first.size() > 1) request.path = first[1];
    lines.erase(lines.begin());
    request.headers = parse_header_lines(lines);

    std::uint64_t expected = expected_body_length(request.headers);
    // The last read may already have brought part of the body. Lengths are compared on the raw
    // bytes, before lossy_utf8 can change the size; a body that breaks off early is logged as far
    // as it came.
    std::string body = buffer.substr(head_end + 4);
    while (body.size() < expected) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        body.append(piece, static_cast<std::size_t>(n));
    }
    request.body = lossy_utf8(body);

    {
        // Logged before the responder runs, so a test can see a request whose answer is still
        // pending. The lock ends with this block, since a responder may sleep.
        std::lock_guard<std::mutex> g(log->mutex);
        log->requests.push_back(request);
    }
    FakeResponse response = responder(request);
    bool whole = write_all(fd, "HTTP/1.1 " + std::to_string(response.status) + " OK\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + response.body);
    if (!whole) {
        std::lock_guard<std::mutex> g(log->mutex);
        ++log->answers_cut;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void accept_fake_connections(int listener, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RequestLog> log,
                             FakeResponder responder) {
    while (!stop->load()) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The listener does not block, so an idle accept returns at once; this pause spares
            // the processor and sets how soon the stop flag is noticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        try {
            // The thread gets its own copies of the log pointer and the responder, so it can go on
            // after the accepting loop has ended.
            std::thread(handle_fake_connection, fd, log, responder).detach();
        } catch (const std::system_error&) {
            fail_step("start a connection thread");
        }
    }
    ::close(listener);
}

}  // namespace

FakePeer::~FakePeer() {
    // A default-built or moved-from peer has no stop flag and no thread. Otherwise the join
    // returns only after the listener is closed.
    if (stop) stop->store(true);
    if (thread.joinable()) thread.join();
}

namespace {

FakePeer serve_on(int fd, FakeResponder responder) {
    int flags = ::fcntl(fd, F_GETFL);
    // Without this the accepting thread could sit in accept4 and never see the stop flag, and the
    // destructor's join would hang.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail_step("non-blocking listener");
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // With port 0 the system picks the port at bind, so the real one must be asked for.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_step("local address");
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);

    FakePeer peer;
    peer.base = std::string("http://") + host + ":" + std::to_string(ntohs(addr.sin_port));
    peer.requests = std::make_shared<RequestLog>();
    peer.stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // From here the accepting thread owns the listener and closes it.
        peer.thread = std::thread(accept_fake_connections, fd, peer.stop, peer.requests, std::move(responder));
    } catch (const std::system_error&) {
        fail_step("start the serving thread");
    }
    return peer;
}

// A listening socket on 127.0.0.1 and that port (0: any free one); -1 when it cannot be had.
int loopback_listener(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A fixed port is bound again by the next test while the last one's connections wait out their close.
    int on = 1;
    if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listen succeeds, connections queue in the backlog, so a client may connect before the
    // accepting thread has started.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FakePeer serve_fake_peer(FakeResponder responder) {
    set_private_urls_override(true);
    int fd = loopback_listener(0);
    if (fd < 0) fail_step("bind a local port");
    return serve_on(fd, std::move(responder));
}

std::optional<FakePeer> serve_fake_peer_on(std::uint16_t port, FakeResponder responder) {
    // The override stays on even when the port turns out to be taken.
    set_private_urls_override(true);
    int fd = loopback_listener(port);
    if (fd < 0) return std::nullopt;
    return serve_on(fd, std::move(responder));
}

FakeResponder json_response(Json value) {
    // The text is made once and shared by all copies of the responder. Invalid UTF-8 in the value
    // is replaced, where the default handler would throw.
    auto body = std::make_shared<const std::string>(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    return [body](const RecordedRequest&) { return FakeResponse{"application/json", *body, 200}; };
}

FakeResponder sleeping_response(std::chrono::milliseconds wait, FakeResponder then) {
    return [wait, then = std::move(then)](const RecordedRequest& request) {
        // Sleeps on the connection's own thread, so other connections are still accepted and
        // answered meanwhile.
        std::this_thread::sleep_for(wait);
        return then(request);
    };
}

std::vector<RecordedRequest> recorded_requests(const FakePeer& peer) {
    // Copied under the lock, because connection threads may still be appending.
    std::lock_guard<std::mutex> g(peer.requests->mutex);
    return peer.requests->requests;
}

std::size_t answers_cut_short(const FakePeer& peer) {
    std::lock_guard<std::mutex> g(peer.requests->mutex);
    return peer.requests->answers_cut;
}

std::optional<RecordedRequest> last_recorded_request(const FakePeer& peer) {
    auto all = recorded_requests(peer);
    if (all.empty()) return std::nullopt;
    return all.back();
}

}  // namespace vuo
