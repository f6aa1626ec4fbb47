/*
 * Listens on a loopback port and answers connections one at a time on a single background thread:
 * accept, read the request's head, log its first line, run the script, close. The log is shared
 * between that thread and the test's, so its fields are touched only under its mutex. The
 * destructor ends the loop and waits for the thread.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vuo::testing {

bool ScriptedConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, so the loop goes on from where it stopped.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            std::lock_guard<std::mutex> g(log->mutex);
            log->write_refused = true;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void ScriptedConnection::pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::string scripted_head(int status, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    // Each connection serves one request, so a body without a stated length ends when the peer
    // closes.
    return out + "Connection: close\r\n\r\n";
}

ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("scripted peer: cannot listen");
    // The port was left at 0, which lets the kernel pick a free one; this call finds out which.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    // The flag is looked at only between connections, so a running script delays the join until it
    // returns. The socket is closed after the join because the thread still polls it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> ScriptedPeer::request_lines() const {
    std::lock_guard<std::mutex> g(log_->mutex);
    return log_->request_lines;
}

bool ScriptedPeer::write_refused() const {
    std::lock_guard<std::mutex> g(log_->mutex);
    return log_->write_refused;
}

void ScriptedPeer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice the stop flag when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buf[4096];
        // The head only, within five seconds: bounded whatever the client does.
        for (int waits = 0; head.find("\r\n\r\n") == std::string::npos && waits < 100; ++waits) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            // Whatever arrived in the same read is kept, so the head may carry the first bytes of
            // a body.
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> g(log_->mutex);
            // Without a line end the whole text is logged, so a client that sends nothing leaves
            // an empty entry, and the script still runs.
            log_->request_lines.push_back(head.substr(0, head.find("\r\n")));
        }
        ScriptedConnection connection{fd, log_.get()};
        script_(connection, head);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

}  // namespace vuo::testing
