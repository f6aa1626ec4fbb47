#pragma once
// A stand-in for a remote server on 127.0.0.1 that answers every connection on a thread of its own, so
// one slow answer does not hold up the others.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vuo::testing {

struct StandinAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
};

class McpStandin {
public:
    // Given the request's path (query included), answers it.
    using Handler = std::function<StandinAnswer(const std::string& path)>;
    explicit McpStandin(Handler handler);
    ~McpStandin();
    McpStandin(const McpStandin&) = delete;
    McpStandin& operator=(const McpStandin&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> paths();

private:
    void accept_loop();
    void answer(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vuo::testing
