#pragma once
// A loopback HTTP peer that writes raw bytes on a script: pieces with pauses, stalls, bodies cut short.
// It records each request's first line and whether the client closed the connection while it still wrote.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vuo::testing {

struct ScriptedPeerLog;

struct ScriptedConnection {
    int fd = -1;
    ScriptedPeerLog* log = nullptr;
    // Writes all bytes; false once the client has gone (never raises SIGPIPE).
    bool send(const std::string& bytes);
    void pause(std::chrono::milliseconds ms);
};

// Called once per request with the request's head (request line and headers).
using PeerScript = std::function<void(ScriptedConnection& connection, const std::string& head)>;

struct ScriptedPeerLog {
    std::mutex mutex;
    std::vector<std::string> request_lines;
    bool write_refused = false;  // a send found the connection closed by the client
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(PeerScript script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> request_lines() const;
    bool write_refused() const;

private:
    void serve();
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    PeerScript script_;
    std::shared_ptr<ScriptedPeerLog> log_ = std::make_shared<ScriptedPeerLog>();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "HTTP/1.1 <status> X\r\n" with the headers and a blank line.
std::string scripted_head(int status, const std::vector<std::string>& headers);

}  // namespace vuo::testing
