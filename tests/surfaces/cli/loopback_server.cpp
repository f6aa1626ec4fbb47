/*
 * Serves canned HTTP answers to the CLI tests over plain POSIX sockets and one background thread.
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as the object exists. The thread parses each request, stores a copy under the mutex, calls the
 * handler and writes its answer. Tests read the stored requests through a locked copy. The
 * destructor raises a flag and joins the thread before it closes the listening socket.
 */
#include "tests/surfaces/cli/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vuo::testing {
namespace {

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads until `buffer` holds `needed` bytes from `from`; false when the peer closed first.
bool fill(int fd, std::string& buffer, std::size_t needed) {
    char chunk[65536];
    while (buffer.size() < needed) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool read_line(int fd, std::string& buffer, std::size_t& pos, std::string& line) {
    while (true) {
        auto end = buffer.find("\r\n", pos);
        if (end != std::string::npos) {
            line = buffer.substr(pos, end - pos);
            pos = end + 2;
            return true;
        }
        // Asking for one byte more than is held waits for whatever arrives next. The search then
        // restarts from the unchanged `pos`, so a CRLF split over two reads is still found.
        if (!fill(fd, buffer, buffer.size() + 1)) return false;
    }
}

bool read_request(int fd, SeenRequest& req) {
    std::string buffer;
    std::size_t pos = 0;
    std::string line;
    if (!read_line(fd, buffer, pos, line)) return false;
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (read_line(fd, buffer, pos, line) && !line.empty()) {
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[lower(line.substr(0, colon))] = value;
    }
    if (lower(req.headers["transfer-encoding"]) == "chunked") {
        req.chunked = true;
        while (true) {
            if (!read_line(fd, buffer, pos, line)) return false;
            std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0) {
                read_line(fd, buffer, pos, line);
                break;
            }
            // The 2 covers the CRLF after the data. With "5\r\nhello\r\n" at the start of the
            // buffer, the size line leaves `pos` at 3, so 3 + 5 + 2 = 10 bytes are needed; "hello"
            // goes to the body and those 10 bytes are dropped.
            if (!fill(fd, buffer, pos + size + 2)) return false;
            req.body.append(buffer, pos, size);
            pos += size + 2;
            // Keep memory small for large uploads.
            buffer.erase(0, pos);
            pos = 0;
        }
    } else if (req.headers.count("content-length")) {
        std::size_t size = std::strtoul(req.headers["content-length"].c_str(), nullptr, 10);
        if (!fill(fd, buffer, pos + size)) return false;
        req.body = buffer.substr(pos, size);
    }
    return true;
}

void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A client that has hung up gives an error here instead of a SIGPIPE, which by default
        // would end the test process.
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 301: return "Moved Permanently";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 502: return "Bad Gateway";
        default: return "Status";
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = listen_loopback(port_);
    ::listen(listen_fd_, 16);
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<SeenRequest> LoopbackServer::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
}

void LoopbackServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout brings the loop back to `stop_` when no client connects, so the
        // destructor's join does not hang on an idle server.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        SeenRequest req;
        if (read_request(fd, req)) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Stored before the answer goes out, so a test whose client has its reply finds
                // the request in requests(). The lock ends before the handler runs, so a slow
                // handler does not block that call.
                seen_.push_back(req);
            }
            CannedAnswer a = handler_(req);
            std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
            head += "Content-Type: " + a.content_type + "\r\n";
            // With `cut_short`, a 20-byte body is announced as 1020 bytes, and the client sees the
            // connection close 1000 bytes early.
            std::size_t announced = a.cut_short ? a.body.size() + 1000 : a.body.size();
            head += "Content-Length: " + std::to_string(announced) + "\r\n";
            for (const auto& h : a.headers) head += h + "\r\n";
            head += "Connection: close\r\n\r\n";
            send_all(fd, head + a.body);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

std::uint16_t closed_port() {
    std::uint16_t port = 0;
    // The socket is bound but never listens, and closing it gives the port back, so a connection
    // is refused unless another process takes the port meanwhile.
    int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

}  // namespace vuo::testing
