/*
 * Listens on a free loopback port, answers each request with what the handler returns and closes
 * the connection. The constructor starts an accepting thread, which polls for clients and gives
 * each connection a worker thread of its own. The worker reads the request head, records the path,
 * calls the handler and sends the reply. One mutex covers the recorded paths and the adding of
 * workers, but not the handler, which may run on several threads at once.
 */
#include "tests/surfaces/mcp/mcp_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vuo::testing {

McpStandin::McpStandin(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    // The port stays 0, so the system picks a free one, which getsockname reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
}

McpStandin::~McpStandin() {
    stop_ = true;
    // Only the acceptor adds to workers_, so once it has ended the list can be walked without the
    // lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
}

std::vector<std::string> McpStandin::paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

void McpStandin::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see stop_ when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] { answer(fd); });
    }
}

// Reads the head of one request (the client sends no body to these paths), answers, and closes.
void McpStandin::answer(int fd) {
    std::string head;
    char chunk[4096];
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    // "GET /a?b=1 HTTP/1.1" gives "/a?b=1"; a head without two spaces gives an empty path.
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
        // Recorded before the handler and the delay, so paths() shows a request whose answer is
        // still pending.
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    StandinAnswer a = handler_(path);
    std::this_thread::sleep_for(a.delay);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nContent-Type: " + a.content_type +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace vuo::testing
